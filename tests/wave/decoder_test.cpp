// The three sample decoders: hand-computed fixtures, round trips against a
// test-side packer at every width, and streams cut inside words and groups.
#include "collector.hpp"

#include <gtest/gtest.h>

#include <random>

using scanlib::sample_cursor;
using samples = std::vector<std::uint16_t>;
using wave_test::bit_writer;

namespace {

samples packed(const std::vector<std::uint32_t>& w, std::uint64_t bits, unsigned width)
{
    samples out;
    scanlib::decode_packed_samples(sample_cursor(w.data()), w.data() + w.size(), bits, width, out);
    return out;
}

samples compressed(const std::vector<std::uint32_t>& w, std::uint64_t bits)
{
    samples out;
    scanlib::decode_compressed_samples(sample_cursor(w.data()), w.data() + w.size(), bits, out);
    return out;
}

// Groups of `width`-bit deltas, the last one cut after `last` deltas; the
// expected samples are the running sums.
struct group_stream {
    bit_writer bits;
    samples expected;
    std::uint16_t value = 0;
    void group(unsigned width, unsigned deltas, std::mt19937& rng)
    {
        bits.put(width, 4);
        const std::int32_t lo = -(1 << (width - 1));
        const std::int32_t hi = (1 << (width - 1)) - 1;
        std::uniform_int_distribution<std::int32_t> d(lo, hi);
        for (unsigned k = 0; k < deltas; ++k) {
            const std::int32_t v = d(rng);
            bits.put(static_cast<std::uint32_t>(v) & ((1u << width) - 1u), width);
            value = static_cast<std::uint16_t>(value + v);
            expected.push_back(value);
        }
    }
};

} // namespace

TEST(WaveDecoders, HandComputedFixtures)
{
    // Two words, 8 valid bits in the last, 10 bits per sample: bits 0-9,
    // 10-19, 20-29 and 30-39.
    EXPECT_EQ(packed({0x12345678u, 0xABu}, 40, 10), (samples{0x278, 0x115, 0x123, 0x2AC}));
    // Code 3, then +1, +1, -1, 0, 0, 0, 3, -4, then the zero code.
    bit_writer b;
    b.put(3, 4);
    for (const std::uint32_t d : {1u, 1u, 7u, 0u, 0u, 0u, 3u, 4u}) b.put(d, 3);
    b.put(0, 4);
    b.put(0xFFFFu, 16);  // not read: the zero code ends the samples
    EXPECT_EQ(compressed(b.words, b.bits), (samples{1, 2, 1, 1, 1, 1, 4, 0}));
    // The same stream cut after the fifth delta.
    EXPECT_EQ(compressed(b.words, 4 + 5 * 3), (samples{1, 2, 1, 1, 1}));
}

TEST(WaveDecoders, PackedRoundTripAtEveryWidth)
{
    std::mt19937 rng(16);
    for (unsigned width = 1; width <= 16; ++width) {
        for (int round = 0; round < 4; ++round) {
            const std::size_t n = std::uniform_int_distribution<std::size_t>(1, 300)(rng);
            bit_writer b;
            samples expected;
            for (std::size_t i = 0; i < n; ++i) {
                const auto v = static_cast<std::uint16_t>(rng() & ((1u << width) - 1u));
                b.put(v, width);
                expected.push_back(v);
            }
            EXPECT_EQ(packed(b.words, b.bits, width), expected) << width << " " << n;
        }
    }
}

TEST(WaveDecoders, CompressedRoundTripAtEveryWidthAlsoAsLegacyRecords)
{
    std::mt19937 rng(78);
    for (unsigned width = 1; width <= 15; ++width) {
        for (int round = 0; round < 4; ++round) {
            group_stream s;
            const int groups = std::uniform_int_distribution<int>(1, 20)(rng);
            for (int g = 0; g < groups; ++g) {
                const unsigned w = g % 2 ? width : std::uniform_int_distribution<unsigned>(1, 15)(rng);
                // The last group may end after any of its deltas.
                const unsigned k = g + 1 < groups ? 8 : std::uniform_int_distribution<unsigned>(1, 8)(rng);
                s.group(w, k, rng);
            }
            // Cut exactly after the last delta, inside a word and a group.
            EXPECT_EQ(compressed(s.bits.words, s.bits.bits), s.expected) << width;

            // As 16-bit records: whole groups, ended by a zero code.
            group_stream l;
            for (int g = 0; g < groups; ++g) l.group(g % 2 ? width : 15 - g % 15, 8, rng);
            bit_writer legacy = l.bits;
            legacy.put(0, 4);
            const std::size_t records = (legacy.bits + 15) / 16;
            samples out;
            scanlib::decode_legacy_samples(sample_cursor(legacy.words.data()),
                                           legacy.words.data() + legacy.words.size(), records, out);
            EXPECT_EQ(out, l.expected) << width;
        }
    }
}

TEST(WaveDecoders, NeverReadPastTheWords)
{
    // One word, all 32 bits valid, 10 bits per sample: the fourth sample runs
    // past the word and takes the missing bits as 0.
    EXPECT_EQ(packed({0xFFFFFFFFu}, 32, 10), (samples{0x3FF, 0x3FF, 0x3FF, 0x3}));
    // Widths of 0 and above 16 give nothing.
    EXPECT_TRUE(packed({0xFFFFFFFFu}, 32, 0).empty());
    EXPECT_TRUE(packed({0xFFFFFFFFu}, 32, 17).empty());
    // A bit count beyond the words is held to the words.
    EXPECT_EQ(packed({0xFFFFFFFFu}, 1000, 16).size(), 2u);
    // A delta that runs past the last word: code 15 at bit 24, a 15-bit
    // delta from bit 28 whose bits 32-42 are missing and read as 0.
    const std::vector<std::uint32_t> w{0xFu << 24 | 0x5u << 28};
    samples out;
    scanlib::decode_compressed_samples(sample_cursor(w.data(), 24), w.data() + 1, 100, out);
    EXPECT_EQ(out, (samples{5}));
}
