/*
 * Tests decoder_kqsframe, which reads either a plain TVK substream or a container of declared jobs
 * whose payload arrives in blocks. Each get hands out one packet of words together with the index
 * of the job it belongs to. Inputs are built in memory with the kqs helper and read through
 * byte_source; only the last test cuts a real file at every byte and reads it through a file
 * connection. read_all drains a decoder and checks its end state: finished, with a null buffer.
 * Faults are matched by their message and by the line in scanlib/src/kqsframe that they report.
 */
#include "scanlib/kqsframe.hpp"

#include "scanlib/faultbase.hpp"

#include "../support/byte_source.hpp"
#include "../support/frames.hpp"
#include "../support/kqs.hpp"

#include <gtest/gtest.h>

#include "scanlib/connection.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

using scanlib::basic_buffer;
using scanlib::decoder_kqsframe;
using testsupport::byte_source;
using testsupport::bytes_of;
using words = std::vector<std::uint32_t>;
using bytes = std::vector<std::uint8_t>;

namespace {

// The two preambles differ only in their second word: tvk_preamble opens every substream, and
// kqs_preamble opens a container.
const words tvk_preamble = {0x00000010u, 0x0B000000u, 0x746E6156u, 0x586C6572u};
const words kqs_preamble = {0x00000010u, 0x0C000000u, 0x746E6156u, 0x586C6572u};

// Passes only when f throws a scanlib_exception whose text names scanlib/src/kqsframe, the given
// line and the message; an exception of any other type leaves this function.
void expect_fault(const std::function<void()>& f, const std::string& msg, unsigned line)
{
    try {
        f();
        ADD_FAILURE() << "no exception, expected " << msg;
    } catch (const scanlib::scanlib_exception& e) {
        EXPECT_TRUE(testsupport::is_fault(e.what(), "scanlib/src/kqsframe", line, msg)) << e.what();
    }
}

using testsupport::kqs;

// The end is clamped to the size, so slice(a, 27, 99) takes the rest of a.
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

// A job's end marker is this one-word packet; a void_data packet in a stream looks the same, so
// only job_ended tells them apart.
const words end_marker = {0xFFFFFFFEu};

// Every (job, packet) until the first empty window. Which packets the decoder
// calls its end markers goes to `ended`; without it, every 0xFFFFFFFE packet
// has to be one. Which packets the end of the input ended goes to `cut_short`.
std::vector<item> read_all(decoder_kqsframe& dec, std::vector<bool>* ended = nullptr,
                           std::vector<bool>* cut_short = nullptr)
{
    std::vector<item> out;
    basic_buffer<unsigned int*> b;
    // The guard turns a decoder that never ends into a test failure instead of a hang.
    for (int guard = 0; guard < 100000; ++guard) {
        const std::uint16_t job = dec.get(b);
        // A null begin means all input is done: the decoder must be finished, the job index must
        // be 0 and job_ended must be false.
        if (b.begin == nullptr) {
            EXPECT_TRUE(dec.finished);
            EXPECT_FALSE(dec.job_ended());
            EXPECT_EQ(job, 0u);
            return out;
        }
        out.push_back({job, words(b.begin, b.end)});
        // Without a vector to collect into, job_ended must be true exactly for the marker word,
        // which holds only when the input has no void_data packet.
        if (ended)
            ended->push_back(dec.job_ended());
        else
            EXPECT_EQ(dec.job_ended(), out.back().second == end_marker);
        if (cut_short) cut_short->push_back(dec.ended_by_input());
    }
    ADD_FAILURE() << "no end";
    return out;
}

std::shared_ptr<byte_source> src(const bytes& b, std::vector<std::size_t> pattern = {})
{
    return std::make_shared<byte_source>(b, std::move(pattern));
}

} // namespace

TEST(KqsPlainStream, IsJobTvkWithEndMarker)
{
    // Escapes, and words before the first start word are dropped. A void_data
    // packet of the stream is the same word as the end marker, but is no end.
    const bytes s = substream({7u, 0xFFFFFFFEu, 0xFFFFFF01u, 1u, 0xFFFFFF00u, 0u, 0xFFFFFF02u, 2u});
    decoder_kqsframe dec(src(s), 0, {});
    // tellg already reports 16, the size of the preamble.
    EXPECT_EQ(dec.tellg(), 16u);
    EXPECT_FALSE(dec.job_ended());
    const std::vector<item> expected = {
        {0, end_marker}, {0, {0xFFFFFF01u, 1u, 0xFFFFFFFFu}}, {0, {0xFFFFFF02u, 2u}}, {0, end_marker}};
    std::vector<bool> ended, cut_short;
    EXPECT_EQ(read_all(dec, &ended, &cut_short), expected);
    EXPECT_EQ(ended, (std::vector<bool>{false, false, false, true}));
    // The last packet has no start word after it.
    EXPECT_EQ(cut_short, (std::vector<bool>{false, false, true, false}));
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
    // The first packet is known to end only at the start word that follows it, so tellg stands at
    // that word: 16 preamble bytes plus 3 words of 4 bytes each.
    EXPECT_EQ(dec.tellg(), 16u + 12u);
}

TEST(KqsPlainStream, NameListDecidesWhetherItIsRead)
{
    const bytes s = substream({0xFFFFFF01u, 1u});
    {
        // With a nonzero count only listed names are read; the plain stream's job is named tvk, so
        // "other" reads nothing.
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
    // Job 7 is declared as A with detail "device 1", and job 3 as B with no comma; the empty block
    // of undeclared job 9 at the end changes neither row.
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
        // Listed names come first: B gets index 0 in both rows and A gets index 1, though A was
        // declared first.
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
    std::vector<bool> cut_short;
    EXPECT_EQ(read_all(dec, nullptr, &cut_short), expected);
    // Only the packet ended by the following start word 0xFFFFFF02 is not cut short; a's last
    // packet and b's only packet end with the input, and the markers are false too.
    EXPECT_EQ(cut_short, (std::vector<bool>{false, true, false, true, false}));
}

TEST(KqsMultiJob, EndBeforeAnyPayloadGivesNoMarkers)
{
    kqs m;
    m.declare(4, "x,y");
    decoder_kqsframe dec(src(m.b), 0, {});
    // A job that never got payload hands out no end marker.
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
    // One byte, too few for a block header, ends the input like a clean end: there is no fault,
    // and job x still gets its packet and its marker.
    m.b.push_back(3);  // a cut block header
    decoder_kqsframe dec(src(m.b), 0, {});
    const std::vector<item> expected = {{0, {0xFFFFFF01u, 9u}}, {0, end_marker}};
    EXPECT_EQ(read_all(dec), expected);
}

TEST(KqsFaults, TextsAndLines)
{
    basic_buffer<unsigned int*> b;
    {
        // Three bytes are too few for a preamble; the fault comes from get, not from the
        // constructor.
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
        // A block whose payload starts with the container preamble instead of a substream
        // preamble.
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
        // A packet of one start word and 0x100000 body words is more than the decoder accepts.
        words big(0x100001, 1u);
        big[0] = 0xFFFFFF01u;
        decoder_kqsframe dec(src(substream(big)), 0, {});
        expect_fault([&] { dec.get(b); }, "decoder_kqsframe::get: excess packet size", 247);
    }
}

namespace {

// A file in a scratch folder of its own, removed afterwards.
struct scratch_file {
    // The folder name carries the process id, so test processes running at the same time write
    // different files.
    std::filesystem::path dir;
    std::string name;
    scratch_file()
        : dir(std::filesystem::temp_directory_path() /
              ("kqs_cut_" + std::to_string(::getpid()))),
          name((dir / "cut.kqs").string())
    {
        std::filesystem::create_directories(dir);
    }
    ~scratch_file() { std::filesystem::remove_all(dir); }
    void write(const bytes& b, std::size_t n) const
    {
        // trunc makes each write replace the whole file with the first n bytes.
        std::ofstream out(name, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(n));
    }
};

bool is_prefix(const words& part, const words& whole)
{
    return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

} // namespace

// A two-job measurement stream (and blocks of a third, unwanted job) cut at
// every byte of a file: each job gets exactly its packets that lie wholly
// before the cut, then at most a prefix of the packet the cut shortened and
// its end marker; a cut block is reported only after all of them, and the
// decoder is finished afterwards.
TEST(KqsDamagedInput, FileCutAtEveryByte)
{
    // A fixed seed makes the packets, the block sizes and so every cut the same on each run.
    std::mt19937 rng(99);
    const std::uint32_t specials[] = {0xFFFFFF00u, 0xFFFFFFFFu, 0xFFFFFF02u};
    auto make_job = [&](std::uint32_t code, int count) {
        std::vector<words> packets;
        for (int i = 0; i < count; ++i) {
            // Start words cycle through code, code+1 and code+2 (for job A, 0xFFFFFF10 to
            // 0xFFFFFF12), so no packet is ever the end-marker word alone.
            words p = {0xFFFFFF00u | (code + static_cast<std::uint32_t>(i % 3))};
            const std::size_t n = rng() % 5;
            // Each packet gets up to 4 body words. About one in four is one of the special words,
            // and it must still read back as a plain body word.
            for (std::size_t k = 0; k < n; ++k) p.push_back(rng() % 4 ? rng() : specials[rng() % 3]);
            packets.push_back(std::move(p));
        }
        return packets;
    };
    const std::vector<std::vector<words>> jobs = {make_job(0x10, 25), make_job(0x20, 25)};
    std::vector<bytes> sub;
    // ends[j][k] is the substream offset just past packet k, counted from the substream's start
    // with the preamble included.
    std::vector<std::vector<std::size_t>> ends(2);  // packet end offsets in each substream
    for (std::size_t j = 0; j < 2; ++j) {
        sub.push_back(bytes_of(tvk_preamble));
        std::size_t at = 16;
        for (const words& p : jobs[j]) {
            const std::vector<char> f = testsupport::frame_packets({p}, false);
            sub[j].insert(sub[j].end(), f.begin(), f.end());
            at += f.size();
            ends[j].push_back(at);
        }
    }

    // Declarations, then the substreams in blocks of 1 to 13 bytes,
    // interleaved with blocks of the unwanted job C.
    const std::uint16_t stream_job[] = {3, 5};
    kqs m;
    // C is declared between A and B and is never asked for, so its blocks are only skipped.
    m.declare(3, "A,first").declare(8, "C,skipped").declare(5, "B,second");
    struct piece {
        int job;            // 0, 1 or -1 for C
        std::size_t start;  // file offset of the payload
        std::size_t length;
    };
    std::vector<piece> pieces;
    std::size_t taken[2] = {0, 0};
    while (taken[0] < sub[0].size() || taken[1] < sub[1].size()) {
        // Picks A while it still has bytes and either B is done or a coin toss picks it; otherwise
        // picks B.
        const int j = taken[0] < sub[0].size() && (taken[1] >= sub[1].size() || rng() % 2) ? 0 : 1;
        const std::size_t n = std::min<std::size_t>(1 + rng() % 13, sub[j].size() - taken[j]);
        // The payload follows the block header, which this offset puts at 4 bytes.
        pieces.push_back({j, m.b.size() + 4, n});
        m.block(stream_job[j], slice(sub[j], taken[j], taken[j] + n));
        taken[j] += n;
        if (rng() % 4 == 0) {
            pieces.push_back({-1, m.b.size() + 4, 5});
            m.block(8, bytes(5, 0xAB));
        }
    }

    scratch_file file;
    std::size_t lost = 0;
    // cut runs up to and including the full size, so the uncut file is tested too.
    for (std::size_t cut = 0; cut <= m.b.size(); ++cut) {
        SCOPED_TRACE("cut at byte " + std::to_string(cut));
        file.write(m.b, cut);
        std::shared_ptr<scanlib::basic_rconnection> con(
            scanlib::basic_rconnection::create_impl("file:" + file.name, "", ""));
        con->open();
        // A and B are both wanted, as indices 0 and 1, which matches how got and jobs are indexed.
        decoder_kqsframe dec(con, 2, {"A", "B"});

        std::vector<std::vector<words>> got(2);
        std::vector<std::string> errors;
        basic_buffer<unsigned int*> b;
        for (int guard = 0; guard < 10000; ++guard) {
            std::uint16_t job = 0;
            try {
                // After a fault the loop keeps calling get to show that no packet follows and that
                // the decoder is already finished; below 16 bytes the preamble fault comes first.
                job = dec.get(b);
            } catch (const scanlib::scanlib_exception& e) {
                errors.push_back(e.what());
                EXPECT_TRUE(dec.finished || cut < 16);
                continue;
            }
            if (b.begin == nullptr) break;
            ASSERT_LT(job, 2u);
            EXPECT_TRUE(errors.empty()) << "a packet after the fault";
            got[job].emplace_back(b.begin, b.end);
        }
        EXPECT_TRUE(dec.finished);
        dec.get(b);
        EXPECT_EQ(b.begin, nullptr);
        // A cut gives at most one fault: either a short preamble, or a block cut inside a skipped
        // or a wanted block.
        EXPECT_LE(errors.size(), 1u);
        for (const auto& e : errors) {
            const bool preamble = cut < 16 && testsupport::is_fault(
                e, "scanlib/src/kqsframe", 199, "decoder_kqsframe::get: bad preamble");
            const bool cut_block =
                testsupport::is_fault(e, "scanlib/src/kqsframe", 162,
                                      "decoder_kqsframe::underflow: unexpected end of input") ||
                testsupport::is_fault(e, "scanlib/src/kqsframe", 91,
                                      "decoder_kqsframe::underflow: unexpected end of input");
            EXPECT_TRUE(preamble || cut_block) << e;
        }

        for (std::size_t j = 0; j < 2; ++j) {
            // Adds up each of job j's pieces up to the cut: a piece starting at 100 with length 5
            // gives 3 bytes for a cut at 103.
            std::size_t delivered = 0;  // substream bytes before the cut
            for (const piece& p : pieces)
                if (p.job == static_cast<int>(j) && cut > p.start)
                    delivered += std::min(p.length, cut - p.start);
            // Counts packet ends at or before delivered: with ends {28, 40}, a delivered count of
            // 40 gives 2 and 39 gives 1.
            const std::size_t complete = static_cast<std::size_t>(
                std::upper_bound(ends[j].begin(), ends[j].end(), delivered) - ends[j].begin());
            std::vector<words> out = got[j];
            // The marker can be dropped without checking further, because no generated packet is
            // that word alone.
            if (!out.empty() && out.back() == end_marker) out.pop_back();
            std::size_t same = 0;
            while (same < std::min(complete, out.size()) && out[same] == jobs[j][same]) ++same;
            // Every fully delivered packet that is missing or changed counts as lost, summed over
            // all cuts.
            lost += complete - same;
            EXPECT_EQ(same, complete) << "job " << j;
            // After the complete packets only one more may come, and it must be a prefix of the
            // packet the cut shortened.
            EXPECT_LE(out.size(), complete + 1) << "job " << j;
            if (out.size() == complete + 1) {
                EXPECT_TRUE(is_prefix(out.back(), jobs[j][complete])) << "job " << j;
            }
        }
        // Stops at the first failing cut so that one fault is not repeated for every byte after
        // it.
        if (HasFailure()) break;
    }
    EXPECT_EQ(lost, 0u);
}
