#include "scanlib/tvkframe.hpp"

#include "scanlib/arraysink.hpp"
#include "scanlib/faultbase.hpp"

#include "../support/byte_source.hpp"
#include "../support/frames.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

using scanlib::basic_buffer;
using scanlib::decoder_tvkframe;
using scanlib::encoder_tvkframe;
using testsupport::byte_source;
using testsupport::bytes_of;
using words = std::vector<std::uint32_t>;

namespace {

const words preamble = {0x00000010u, 0x0B000000u, 0x746E6156u, 0x586C6572u};

// Expects a library fault of the frame coders with this message and line.
void expect_fault(const std::function<void()>& f, const std::string& msg, unsigned line)
{
    try {
        f();
        ADD_FAILURE() << "no exception, expected " << msg;
    } catch (const scanlib::scanlib_exception& e) {
        EXPECT_TRUE(testsupport::is_fault(e.what(), "scanlib/src/tvkframe", line, msg)) << e.what();
    }
}

std::vector<char> encode(const std::vector<words>& packets, bool with_preamble,
                         std::uint64_t size = 0x20000, std::uint64_t headroom = 0x10000)
{
    return testsupport::frame_packets(packets, with_preamble, size, headroom);
}

std::shared_ptr<byte_source> source(const words& w, std::vector<std::size_t> pattern = {})
{
    return std::make_shared<byte_source>(bytes_of(w), std::move(pattern));
}

words concat(std::initializer_list<words> parts)
{
    words all;
    for (auto const& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

words window(const basic_buffer<unsigned int*>& b) { return words(b.begin, b.end); }

// Reads every packet until the empty window that follows the end of input.
std::vector<words> decode_all(decoder_tvkframe& dec)
{
    std::vector<words> out;
    basic_buffer<unsigned int*> b;
    for (;;) {
        dec.get(b);
        if (b.empty()) {
            if (dec.ended()) break;
            continue;  // the input ended between packets
        }
        out.push_back(window(b));
    }
    return out;
}

} // namespace

TEST(FrameEncoder, WritesPreambleEscapesAndStartWordsByteExact)
{
    const std::vector<words> packets = {
        {0xFFFFFF05u, 1u, 0xFFFFFF00u, 0xFFFFFFFFu, 0xFFFFFEFFu, 0xFFFFFF01u},
        {0xFFFFFFFFu, 0x002A0003u},
        {0xFFFFFFFEu}};
    const words expected = concat(
        {preamble,
         {0xFFFFFF05u, 1u, 0xFFFFFF00u, 0xFFu, 0xFFFFFF00u, 0u, 0xFFFFFEFFu, 0xFFFFFF00u, 0xFEu},
         {0xFFFFFFFFu, 0x002A0003u},
         {0xFFFFFFFEu}});
    const auto out = encode(packets, true);
    ASSERT_EQ(out.size(), expected.size() * 4);
    EXPECT_EQ(testsupport::words_of(out), expected);
    // The bytes on the wire are little-endian.
    EXPECT_EQ(std::string(out.begin(), out.begin() + 16),
              std::string("\x10\0\0\0\0\0\0\x0B" "VantrelX", 16));

    decoder_tvkframe dec(source(expected), 0x400, 0x154, true);
    EXPECT_EQ(decode_all(dec), packets);
}

// Two- to eight-word packets take the encoder's short-packet path unless a
// body word needs an escape: such a word at several places, byte exact.
TEST(FrameEncoder, ShortPacketsWithAWordToEscape)
{
    struct row {
        words packet;
        words framed;
    };
    const row rows[] = {
        {{0xFFFFFF07u, 0xFFFFFF00u}, {0xFFFFFF07u, 0xFFFFFF00u, 0xFFu}},
        {{0xFFFFFF07u, 0xFFFFFFFFu, 5u}, {0xFFFFFF07u, 0xFFFFFF00u, 0u, 5u}},
        {{0xFFFFFF07u, 5u, 0xFFFFFF01u}, {0xFFFFFF07u, 5u, 0xFFFFFF00u, 0xFEu}},
        {{0xFFFFFF07u, 1u, 2u, 0xFFFFFF80u}, {0xFFFFFF07u, 1u, 2u, 0xFFFFFF00u, 0x7Fu}},
        {{0xFFFFFF07u, 0xFFFFFFFEu, 2u, 3u}, {0xFFFFFF07u, 0xFFFFFF00u, 1u, 2u, 3u}},
        {{0xFFFFFF07u, 1u, 2u, 0xFFFFFEFFu}, {0xFFFFFF07u, 1u, 2u, 0xFFFFFEFFu}},
        {{0xFFFFFF07u, 1u, 2u, 3u, 4u, 5u, 6u, 0xFFFFFF00u},
         {0xFFFFFF07u, 1u, 2u, 3u, 4u, 5u, 6u, 0xFFFFFF00u, 0xFFu}},
        {{0xFFFFFF07u, 1u, 2u, 3u, 0xFFFFFFFFu}, {0xFFFFFF07u, 1u, 2u, 3u, 0xFFFFFF00u, 0u}},
        {{0xFFFFFF07u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 0xFFFFFFFFu},
         {0xFFFFFF07u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 0xFFFFFF00u, 0u}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(::testing::PrintToString(r.packet));
        // Behind another packet, so the ring is not empty when it is framed.
        const words expected = concat({{0xFFFFFF01u, 9u}, r.framed, {0xFFFFFF02u}});
        EXPECT_EQ(testsupport::words_of(encode({{0xFFFFFF01u, 9u}, r.packet, {0xFFFFFF02u}}, false)),
                  expected);
    }
}

TEST(FrameEncoder, WritesLazilyAndClosesAtEndOfTransmission)
{
    struct counting : scanlib::basic_wconnection {
        std::vector<char> bytes;
        int writes = 0, closes = 0;
        std::uint64_t write(const void* s, std::uint64_t n) override
        {
            ++writes;
            bytes.insert(bytes.end(), static_cast<const char*>(s), static_cast<const char*>(s) + n);
            return n;
        }
        void close() override { ++closes; }
    };
    auto con = std::make_shared<counting>();
    {
        encoder_tvkframe enc(con, 64, 16, true);
        basic_buffer<unsigned int*> area;
        enc.put(area);
        EXPECT_EQ(area.size(), 16u);
        for (unsigned i = 0; i < 5; ++i) {
            area.resize(4);
            area.begin[0] = 0xFFFFFF01u + i;
            enc.put(area);
        }
        EXPECT_EQ(con->writes, 0);  // nothing leaves before the ring fills
        // 47 ring words: the 13th packet of 4 words needs a flush first.
        for (unsigned i = 0; i < 8; ++i) {
            area.resize(4);
            area.begin[0] = 0xFFFFFF10u;
            enc.put(area);
        }
        EXPECT_GT(con->writes, 0);
        EXPECT_EQ(con->closes, 0);
    }  // the destructor flushes the rest and closes
    EXPECT_EQ(con->closes, 1);
    EXPECT_EQ(con->bytes.size(), 16u + 13u * 16u);
}

TEST(FrameEncoder, Faults)
{
    std::vector<char> out;
    auto con = std::make_shared<scanlib::vector_wconnection>(out);
    encoder_tvkframe enc(con, 0x20000, 0x10000, false);
    basic_buffer<unsigned int*> area;
    enc.put(area);

    area.resize(2);
    area.begin[0] = 0xFFFFFF00u;  // not a start word
    expect_fault([&] { enc.put(area); }, "Start escape missing!", 321);

    // 0x10000 words fit the window but not the ring of 0xFFFF usable words.
    area.resize(0x10000);
    std::fill(area.begin, area.end, 7u);
    area.begin[0] = 0xFFFFFF01u;
    expect_fault([&] { enc.put(area); }, "Buffer overflow.", 311);
    EXPECT_THROW(area.resize(0x10001), std::out_of_range);

    // The failed packets left nothing behind; the next one is framed normally.
    area.resize(2);
    area.begin[0] = 0xFFFFFF02u;
    area.begin[1] = 9u;
    enc.put(area);
    enc.eot();
    enc.flush();
    EXPECT_EQ(testsupport::words_of(out), (words{0xFFFFFF02u, 9u}));
}

TEST(FrameEncoder, NullConnectionDiscardsAndNeverHangs)
{
    encoder_tvkframe enc(std::shared_ptr<scanlib::basic_wconnection>(), 32, 8, true);
    basic_buffer<unsigned int*> area;
    enc.put(area);
    for (int i = 0; i < 100; ++i) {
        area.resize(6);
        area.begin[0] = 0xFFFFFF01u;
        enc.put(area);
    }
    SUCCEED();
}

TEST(BasicBuffer, ResizeZeroFillsAndStopsAtLimit)
{
    unsigned int w[4] = {1, 2, 3, 4};
    basic_buffer<unsigned int*> b(w, w + 1, w + 4);
    b.resize(3);
    EXPECT_EQ(w[1], 0u);
    EXPECT_EQ(w[2], 0u);
    EXPECT_EQ(w[3], 4u);
    b.resize(1);
    EXPECT_EQ(b.size(), 1u);
    EXPECT_EQ(w[1], 0u);  // shrinking only moves the end
    try {
        b.resize(5);
        FAIL();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "basic_buffer::resize");
    }
}

TEST(FrameDecoder, EndOfInputSequence)
{
    struct row {
        const char* name;
        words input;
        bool with_preamble;
        std::vector<words> packets;  // before the empty windows
        bool last_by_input;
    };
    const std::vector<row> rows = {
        {"empty", {}, false, {}, false},
        {"cut packet", {0xFFFFFF01u, 1u, 0xFFFFFF02u, 2u, 3u}, false,
         {{0xFFFFFF01u, 1u}, {0xFFFFFF02u, 2u, 3u}}, true},
        {"preamble and packet", concat({preamble, {0xFFFFFF03u}}), true, {{0xFFFFFF03u}}, true},
        {"trailing escape", {0xFFFFFF01u, 5u, 0xFFFFFF00u}, false, {{0xFFFFFF01u, 5u}}, true},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        decoder_tvkframe dec(source(r.input), 0x400, 0x154, r.with_preamble);
        basic_buffer<unsigned int*> b;
        for (auto const& p : r.packets) {
            dec.get(b);
            EXPECT_EQ(window(b), p);
        }
        EXPECT_EQ(dec.ended_by_input(), r.last_by_input);
        if (r.packets.empty()) {
            dec.get(b);  // the input ended before any packet
            EXPECT_TRUE(b.empty());
            EXPECT_TRUE(dec.ended_by_input());
        }
        dec.get(b);
        EXPECT_TRUE(b.empty());
        EXPECT_TRUE(dec.ended());
        expect_fault([&] { dec.get(b); }, "Attempt to read beyond end of input.", 520);
    }
}

TEST(FrameDecoder, PartialLastWordDropsOnlyThatWord)
{
    auto bytes = bytes_of({0xFFFFFF01u, 1u, 2u});
    bytes.push_back(0xAA);
    bytes.push_back(0xBB);
    // One delivery holds the whole words and the partial one.
    decoder_tvkframe dec(std::make_shared<byte_source>(bytes), 0x400, 0x154, false);
    basic_buffer<unsigned int*> b;
    dec.get(b);
    EXPECT_EQ(window(b), (words{0xFFFFFF01u, 1u, 2u}));
    dec.get(b);
    EXPECT_TRUE(b.empty());
}

TEST(FrameDecoder, Faults)
{
    basic_buffer<unsigned int*> b;
    {
        decoder_tvkframe dec(source({}), 0x400, 0x154, true);
        expect_fault([&] { dec.get(b); }, "Bad preamble.", 513);
    }
    {
        words bad = preamble;
        bad[1] = 0x0C000000u;
        decoder_tvkframe dec(source(concat({bad, {0xFFFFFF01u}})), 0x400, 0x154, true);
        expect_fault([&] { dec.get(b); }, "Bad preamble.", 513);
    }
    {
        decoder_tvkframe dec(source({5u, 0xFFFFFF01u}), 0x400, 0x154, false);
        expect_fault([&] { dec.get(b); }, "Start escape missing!", 593);
    }
    {
        // A stream handed over without preamble must not start with one.
        decoder_tvkframe dec(source(concat({preamble, {0xFFFFFF01u}})), 0x400, 0x154, false);
        expect_fault([&] { dec.get(b); }, "Start escape missing!", 593);
    }
    {
        decoder_tvkframe dec(source({0xFFFFFF01u}), 0x400, 0x154, false);
        expect_fault([&] { dec.seekg(6); }, "Invalid seek position.", 371);
        expect_fault([&] { dec.attempt_to_resize(0x100001, 0x154); },
                     "basic_tvkframe::attempt_to_resize: excess packet size", 120);
    }
    {
        decoder_tvkframe dec(nullptr, 0x400, 0x154, false);
        expect_fault([&] { dec.seekg(0); }, "Cannot seek.", 373);
    }
    {
        // Without a connection the ring cannot grow: words handed in through
        // put fill it, and the packet needs more.
        decoder_tvkframe dec(nullptr, 8, 4, false);
        basic_buffer<unsigned int*> chunk;
        dec.put(chunk);
        ASSERT_EQ(chunk.size(), 3u);
        chunk.begin[0] = 0xFFFFFF01u;
        chunk.begin[1] = 1u;
        chunk.begin[2] = 2u;
        dec.put(chunk);
        expect_fault([&] { dec.get(b); }, "Buffer overflow!", 573);
    }
    {
        // Without a connection the headroom cannot grow: a packet that wraps
        // around the ring end runs past the end of the headroom.
        decoder_tvkframe dec(nullptr, 10, 2, false);
        basic_buffer<unsigned int*> chunk;
        dec.put(chunk);
        ASSERT_EQ(chunk.size(), 7u);
        const words first = {0xFFFFFF01u, 1u, 0xFFFFFF02u, 2u, 2u, 2u, 2u};
        std::copy(first.begin(), first.end(), chunk.begin);
        dec.put(chunk);
        dec.get(b);
        EXPECT_EQ(window(b), (words{0xFFFFFF01u, 1u}));
        dec.get(b);
        EXPECT_EQ(window(b), (words{0xFFFFFF02u, 2u, 2u, 2u, 2u}));
        dec.get(b);  // nothing buffered: tail moves to the ring's last word
        EXPECT_TRUE(b.empty());
        dec.put(chunk);
        ASSERT_EQ(chunk.size(), 1u);
        chunk.begin[0] = 0xFFFFFF03u;
        dec.put(chunk);
        ASSERT_EQ(chunk.size(), 6u);
        std::fill(chunk.begin, chunk.end, 3u);
        dec.put(chunk);
        expect_fault([&] { dec.get(b); }, "Max headroom exhausted!", 646);
    }
}

TEST(FrameDecoder, ExcessPacketSize)
{
    words big(0x100001, 1u);
    big[0] = 0xFFFFFF01u;
    decoder_tvkframe dec(source(big), 0x400, 0x154, false);
    basic_buffer<unsigned int*> b;
    expect_fault([&] { dec.get(b); }, "basic_tvkframe::attempt_to_resize: excess packet size",
                 120);
}

TEST(FrameDecoder, SeekTellAndDrain)
{
    const words stream = concat({preamble,
                                 {0xFFFFFF01u, 1u, 2u},
                                 {0xFFFFFF02u, 0xFFFFFF00u, 0u},
                                 {0xFFFFFF03u, 4u}});
    decoder_tvkframe dec(source(stream), 0x400, 0x154, true);
    basic_buffer<unsigned int*> b;
    EXPECT_EQ(dec.tellg(), 0u);
    dec.get(b);
    EXPECT_EQ(dec.tellg(), 16u + 4u * 3u);
    dec.get(b);
    EXPECT_EQ(window(b), (words{0xFFFFFF02u, 0xFFFFFFFFu}));
    EXPECT_EQ(dec.tellg(), 16u + 4u * 6u);

    // drain takes whole words only, then nothing is left.
    unsigned int out[4] = {};
    EXPECT_EQ(dec.drain(out, 7), 4u);
    EXPECT_EQ(out[0], 0xFFFFFF03u);
    EXPECT_EQ(dec.drain(out, 64), 4u);
    EXPECT_EQ(out[0], 4u);
    EXPECT_EQ(dec.drain(out, 64), 0u);

    // Read to the end, then seek back: the ended state is gone and position
    // 0 compares the preamble again.
    while (!dec.ended()) dec.get(b);
    dec.seekg(0);
    dec.get(b);
    EXPECT_EQ(window(b), (words{0xFFFFFF01u, 1u, 2u}));
    EXPECT_EQ(dec.tellg(), 28u);

    // A packet start further on.
    dec.seekg(16 + 4 * 6);
    dec.get(b);
    EXPECT_EQ(window(b), (words{0xFFFFFF03u, 4u}));
    dec.get(b);
    EXPECT_TRUE(b.empty());
    EXPECT_TRUE(dec.ended());
}

// Random packet sequences framed and read back, with the reader's small ring,
// whole-file and 1-to-3-byte deliveries, and long packets that start near the
// ring's end and wrap.
TEST(FrameRoundTrip, RandomPacketsSurviveFramingAndRingGrowth)
{
    std::mt19937 rng(20261217);
    for (int round = 0; round < 6; ++round) {
        std::vector<words> packets;
        auto add = [&](std::size_t len) {
            words p(len);
            p[0] = 0xFFFFFF01u + rng() % 0xFF;
            for (std::size_t i = 1; i < len; ++i) {
                const unsigned kind = rng() % 8;
                p[i] = kind == 0 ? 0xFFFFFF00u + rng() % 0x100 : rng() % 0xFFFFFF00u;
            }
            packets.push_back(std::move(p));
        };
        // Fill the reader's ring (684 words) to just short of its end.
        std::size_t used = 0;
        while (used < 640) {
            add(1 + rng() % 12);
            used += packets.back().size() * 9 / 8;
        }
        add(10000);
        for (int i = 0; i < 200; ++i) add(1 + rng() % 40);
        if (round % 2) add(3000);

        const auto bytes = encode(packets, true);
        std::vector<std::uint8_t> b(bytes.begin(), bytes.end());
        std::vector<std::size_t> pattern;
        if (round % 3 == 1) pattern = {1, 2, 3};
        if (round % 3 == 2) pattern = {4093, 3, 17};
        decoder_tvkframe dec(std::make_shared<byte_source>(b, pattern), 0x400, 0x154, true);
        const auto got = decode_all(dec);
        ASSERT_EQ(got.size(), packets.size());
        for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], packets[i]) << i;
        EXPECT_EQ(dec.tellg(), bytes.size());
    }
}

TEST(FrameRoundTrip, SmallEncoderRingFlushesAcrossTheWrap)
{
    std::mt19937 rng(7);
    std::vector<words> packets;
    for (int i = 0; i < 300; ++i) {
        words p(1 + rng() % 20);
        p[0] = 0xFFFFFF10u;
        for (std::size_t k = 1; k < p.size(); ++k) p[k] = (rng() % 3 == 0) ? 0xFFFFFFFFu : rng();
        packets.push_back(p);
    }
    const auto bytes = encode(packets, false, 64 + 24, 24);
    decoder_tvkframe dec(source(testsupport::words_of(bytes)), 16, 4, false);
    EXPECT_EQ(decode_all(dec), packets);
}

// Counts how often the decoder's words are reallocated.
class counting_decoder : public decoder_tvkframe {
public:
    using decoder_tvkframe::decoder_tvkframe;
    int resizes = 0;
    std::uint64_t words_allocated() const { return size; }

protected:
    void relocate(unsigned int* new_words, std::uint64_t old_ring, std::uint64_t new_ring,
                  std::uint64_t tail_off) override
    {
        ++resizes;
        decoder_tvkframe::relocate(new_words, old_ring, new_ring, tail_off);
    }
};

TEST(FrameDecoder, LongPacketGrowsTheBufferGeometrically)
{
    words first(680, 1u);
    first[0] = 0xFFFFFF01u;
    words big(10000, 2u);
    big[0] = 0xFFFFFF02u;
    // A packet that starts near the ring's end and wraps around it.
    counting_decoder dec(source(concat({first, big, {0xFFFFFF03u}})), 0x400, 0x154, false);
    basic_buffer<unsigned int*> b;
    dec.get(b);
    dec.get(b);
    EXPECT_EQ(window(b), big);
    EXPECT_LE(dec.resizes, 16);
    EXPECT_LE(dec.words_allocated(), 4u * 10000u);
}

namespace {

// Runs of short packets (one to five words), a few with escapes: the decoder
// hands these out from blocks of start words found ahead.
std::vector<words> short_packets(std::size_t count, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<words> packets;
    for (std::size_t i = 0; i < count; ++i) {
        words p(1 + rng() % 5);
        p[0] = 0xFFFFFF01u + rng() % 0xFF;
        for (std::size_t k = 1; k < p.size(); ++k)
            p[k] = rng() % 40 == 0 ? 0xFFFFFF00u + rng() % 0x100 : rng() % 0xFFFFFF00u;
        packets.push_back(std::move(p));
    }
    return packets;
}

// Bytes a packet takes in the framed stream.
std::uint64_t framed_bytes(const words& p)
{
    std::uint64_t n = 4;
    for (std::size_t k = 1; k < p.size(); ++k) n += p[k] >= 0xFFFFFF00u ? 8 : 4;
    return n;
}

} // namespace

TEST(FrameRoundTrip, ShortPacketRunsPacketByPacket)
{
    const auto packets = short_packets(5000, 11);
    const auto bytes = encode(packets, false);
    const std::vector<std::uint8_t> b(bytes.begin(), bytes.end());
    const std::vector<std::vector<std::size_t>> patterns = {{}, {1, 2, 3}, {4093, 3, 17}, {256}};
    for (auto const& pattern : patterns) {
        decoder_tvkframe dec(std::make_shared<byte_source>(b, pattern), 0x400, 0x154, false);
        basic_buffer<unsigned int*> buf;
        std::uint64_t at = 0;
        for (std::size_t i = 0; i < packets.size(); ++i) {
            do dec.get(buf);
            while (buf.empty() && !dec.ended());
            ASSERT_EQ(window(buf), packets[i]) << i;
            at += framed_bytes(packets[i]);
            ASSERT_EQ(dec.tellg(), at) << i;
            ASSERT_EQ(dec.ended_by_input(), i + 1 == packets.size()) << i;
        }
        dec.get(buf);
        EXPECT_TRUE(buf.empty());
        EXPECT_TRUE(dec.ended());
    }
}

TEST(FrameDecoder, DrainAndSeekInsideARunOfShortPackets)
{
    std::vector<words> packets;
    for (unsigned i = 0; i < 100; ++i) packets.push_back({0xFFFFFF01u + i, i, 2 * i});
    const words stream = testsupport::words_of(encode(packets, false));
    decoder_tvkframe dec(source(stream), 0x400, 0x154, false);
    basic_buffer<unsigned int*> b;
    for (int i = 0; i < 5; ++i) dec.get(b);
    EXPECT_EQ(window(b), packets[4]);

    // drain takes the buffered words after the last packet: the next one.
    unsigned int out[3] = {};
    EXPECT_EQ(dec.drain(out, sizeof out), sizeof out);
    EXPECT_EQ(words(out, out + 3), packets[5]);
    dec.get(b);
    EXPECT_EQ(window(b), packets[6]);

    // Draining part of a packet leaves a word that is no start word.
    EXPECT_EQ(dec.drain(out, 4), 4u);
    expect_fault([&] { dec.get(b); }, "Start escape missing!", 593);

    dec.seekg(12 * 50);
    dec.get(b);
    EXPECT_EQ(window(b), packets[50]);
    dec.get(b);
    EXPECT_EQ(window(b), packets[51]);
    EXPECT_EQ(dec.tellg(), 12u * 52);
}
