#include "scanlib/kqsframe.hpp"

#include "scanlib/faultbase.hpp"

#include "../support/byte_source.hpp"
#include "../support/frames.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

using scanlib::basic_buffer;
using scanlib::decoder_kqsframe;
using testsupport::byte_source;
using testsupport::bytes_of;
using words = std::vector<std::uint32_t>;
using bytes = std::vector<std::uint8_t>;

namespace {

const words tvk_preamble = {0x00000010u, 0x0B000000u, 0x746E6156u, 0x586C6572u};
const words kqs_preamble = {0x00000010u, 0x0C000000u, 0x746E6156u, 0x586C6572u};

void expect_fault(const std::function<void()>& f, const std::string& msg, unsigned line)
{
    try {
        f();
        ADD_FAILURE() << "no exception, expected " << msg;
    } catch (const scanlib::scanlib_exception& e) {
        EXPECT_TRUE(testsupport::is_fault(e.what(), "scanlib/src/kqsframe", line, msg)) << e.what();
    }
}

// A measurement stream under construction.
struct kqs {
    bytes b = bytes_of(kqs_preamble);
    kqs& block(std::uint16_t job, const bytes& payload)
    {
        const auto n = static_cast<std::uint16_t>(payload.size());
        b.insert(b.end(), {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                           static_cast<std::uint8_t>(job), static_cast<std::uint8_t>(job >> 8)});
        b.insert(b.end(), payload.begin(), payload.end());
        return *this;
    }
    kqs& declare(std::uint16_t job, const std::string& text)
    {
        return block(job, bytes(text.begin(), text.end()));
    }
};

bytes slice(const bytes& b, std::size_t from, std::size_t to)
{
    return bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
                 b.begin() + static_cast<std::ptrdiff_t>(std::min(to, b.size())));
}

bytes substream(const words& w)
{
    words all = tvk_preamble;
    all.insert(all.end(), w.begin(), w.end());
    return bytes_of(all);
}

using item = std::pair<std::uint16_t, words>;

// Every (job, packet) until the first empty window.
std::vector<item> read_all(decoder_kqsframe& dec)
{
    std::vector<item> out;
    basic_buffer<unsigned int*> b;
    for (int guard = 0; guard < 100000; ++guard) {
        const std::uint16_t job = dec.get(b);
        if (b.begin == nullptr) {
            EXPECT_TRUE(dec.finished);
            EXPECT_EQ(job, 0u);
            return out;
        }
        out.push_back({job, words(b.begin, b.end)});
    }
    ADD_FAILURE() << "no end";
    return out;
}

std::shared_ptr<byte_source> src(const bytes& b, std::vector<std::size_t> pattern = {})
{
    return std::make_shared<byte_source>(b, std::move(pattern));
}

const words end_marker = {0xFFFFFFFEu};

} // namespace

TEST(KqsPlainStream, IsJobTvkWithEndMarker)
{
    // Escapes, and words before the first start word are dropped.
    const bytes s = substream({7u, 0xFFFFFF01u, 1u, 0xFFFFFF00u, 0u, 0xFFFFFF02u, 2u});
    decoder_kqsframe dec(src(s), 0, {});
    EXPECT_EQ(dec.tellg(), 16u);
    const std::vector<item> expected = {
        {0, {0xFFFFFF01u, 1u, 0xFFFFFFFFu}}, {0, {0xFFFFFF02u, 2u}}, {0, end_marker}};
    EXPECT_EQ(read_all(dec), expected);
    EXPECT_EQ(dec.job_names.at(0), "tvk");
    EXPECT_EQ(dec.job_details().at(0), "memory");
    basic_buffer<unsigned int*> b;
    dec.get(b);  // the end repeats
    EXPECT_EQ(b.begin, nullptr);
    EXPECT_TRUE(dec.finished);
    char sink[8];
    EXPECT_EQ(dec.drain(sink, 8), 0u);
}

TEST(KqsPlainStream, TellgPointsAtTheNextStartWord)
{
    const bytes s = substream({0xFFFFFF01u, 1u, 2u, 0xFFFFFF02u});
    decoder_kqsframe dec(src(s), 0, {});
    basic_buffer<unsigned int*> b;
    dec.get(b);
    EXPECT_EQ(dec.tellg(), 16u + 12u);
}

TEST(KqsPlainStream, NameListDecidesWhetherItIsRead)
{
    const bytes s = substream({0xFFFFFF01u, 1u});
    {
        decoder_kqsframe dec(src(s), 1, {"other"});
        EXPECT_TRUE(read_all(dec).empty());
    }
    {
        decoder_kqsframe dec(src(s), 1, {"tvk", "other"});
        const std::vector<item> expected = {{0, {0xFFFFFF01u, 1u}}, {0, end_marker}};
        EXPECT_EQ(read_all(dec), expected);
    }
}

TEST(KqsMultiJob, WantedJobsByNameAndSkipping)
{
    const bytes a = substream({0xFFFFFF05u, 0xA1u, 0xFFFFFF05u, 0xA2u});
    const bytes b = substream({0xFFFFFF06u, 0xB1u});
    kqs m;
    m.declare(7, "A,device 1").declare(3, "B").block(7, a).block(3, b).block(9, {});
    struct row {
        std::uint32_t wanted;
        std::vector<item> expected;
    };
    const std::vector<row> rows = {
        {1, {{0, {0xFFFFFF06u, 0xB1u}}, {0, end_marker}}},
        {0,
         {{1, {0xFFFFFF05u, 0xA1u}},
          // at the end the current job B hands out its last packet and its
          // marker first, then A (by stream job number)
          {0, {0xFFFFFF06u, 0xB1u}},
          {0, end_marker},
          {1, {0xFFFFFF05u, 0xA2u}},
          {1, end_marker}}},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.wanted);
        decoder_kqsframe dec(src(m.b, {1, 5, 3}), r.wanted, {"B"});
        EXPECT_EQ(read_all(dec), r.expected);
        EXPECT_EQ(dec.job_names.at(0), "B");
        EXPECT_EQ(dec.job_names.at(1), "A");
        EXPECT_EQ(dec.job_details().at(0), "B");  // no comma: name and detail alike
        EXPECT_EQ(dec.job_details().at(1), "device 1");
    }
}

TEST(KqsMultiJob, WordSplitAcrossBlocksWithAnotherJobBetween)
{
    const bytes a = substream({0xFFFFFF01u, 0x11223344u, 0xFFFFFF00u, 0u, 0xFFFFFF02u});
    const bytes b = substream({0xFFFFFF03u, 0x55u});
    kqs m;
    m.declare(1, "a,x").declare(2, "b,y");
    // Job a's first packet body word is cut after 2 of its bytes.
    m.block(1, slice(a, 0, 22)).block(2, b).block(1, slice(a, 22, 27)).block(1, slice(a, 27, 99));
    decoder_kqsframe dec(src(m.b), 0, {});
    // At the end of input each job hands out its packet in progress and then
    // its end marker: the current job a first, then b.
    const std::vector<item> expected = {
        {0, {0xFFFFFF01u, 0x11223344u, 0xFFFFFFFFu}},
        {0, {0xFFFFFF02u}},
        {0, end_marker},
        {1, {0xFFFFFF03u, 0x55u}},
        {1, end_marker},
    };
    EXPECT_EQ(read_all(dec), expected);
}

TEST(KqsMultiJob, EndBeforeAnyPayloadGivesNoMarkers)
{
    kqs m;
    m.declare(4, "x,y");
    decoder_kqsframe dec(src(m.b), 0, {});
    EXPECT_TRUE(read_all(dec).empty());
    EXPECT_EQ(dec.tellg(), m.b.size() - 4);

    decoder_kqsframe empty(src(bytes_of(kqs_preamble)), 0, {});
    basic_buffer<unsigned int*> b;
    empty.get(b);
    EXPECT_TRUE(empty.finished);
    EXPECT_EQ(empty.tellg(), 12u);
}

TEST(KqsMultiJob, PartialHeaderEndsNormally)
{
    kqs m;
    m.declare(4, "x").block(4, substream({0xFFFFFF01u, 9u}));
    m.b.push_back(3);  // a cut block header
    decoder_kqsframe dec(src(m.b), 0, {});
    const std::vector<item> expected = {{0, {0xFFFFFF01u, 9u}}, {0, end_marker}};
    EXPECT_EQ(read_all(dec), expected);
}

TEST(KqsFaults, TextsAndLines)
{
    basic_buffer<unsigned int*> b;
    {
        decoder_kqsframe dec(src(bytes{0x10, 0, 0}), 0, {});
        expect_fault([&] { dec.get(b); }, "decoder_kqsframe::get: bad preamble", 199);
    }
    {
        bytes p = bytes_of(tvk_preamble);
        p[8] = 'W';
        decoder_kqsframe dec(src(p), 0, {});
        expect_fault([&] { dec.get(b); }, "decoder_kqsframe::get: bad preamble", 199);
    }
    {
        kqs m;
        m.declare(1, "a").block(1, bytes_of(kqs_preamble));
        decoder_kqsframe dec(src(m.b), 0, {});
        expect_fault([&] { dec.get(b); }, "decoder_kqsframe::get: bad substream preamble", 229);
    }
    {
        kqs m;
        m.declare(1, "a").declare(2, "b").block(2, substream({0xFFFFFF01u}));
        m.b.resize(m.b.size() - 3);  // ends inside a skipped block
        decoder_kqsframe dec(src(m.b), 1, {"a"});
        expect_fault([&] { dec.get(b); }, "decoder_kqsframe::underflow: unexpected end of input",
                     91);
    }
    {
        kqs m;
        m.declare(1, "a").block(1, substream({0xFFFFFF01u, 5u, 6u}));
        m.b.resize(m.b.size() - 3);  // ends inside a wanted block
        decoder_kqsframe dec(src(m.b), 0, {});
        expect_fault([&] { read_all(dec); },
                     "decoder_kqsframe::underflow: unexpected end of input", 162);
    }
    {
        words big(0x100001, 1u);
        big[0] = 0xFFFFFF01u;
        decoder_kqsframe dec(src(substream(big)), 0, {});
        expect_fault([&] { dec.get(b); }, "decoder_kqsframe::get: excess packet size", 247);
    }
}
