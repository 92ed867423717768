/*
 * Checks a bit-field accessor that reads and writes values of a chosen width and signedness at any
 * bit position in an array of 32-bit words, low bit first. Each test stores through a writable
 * field, reads back through a read-only one over the same words, and compares with bit-by-bit
 * reference helpers or with hand-worked word contents. Guard words around the field's range catch
 * any store that spills past its bits. The random test draws every value from one seeded
 * generator, so each run repeats the same cases.
 */
#include "scanlib/bitfield.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>

namespace {

using binary::base_type;
using binary::field;
using binary::little;

constexpr std::uint32_t guard = 0xA5C3F00Fu;

// Reference: bit by bit.
std::uint64_t ref_get(const std::uint32_t* w, unsigned pos, unsigned bits)
{
    std::uint64_t v = 0;
    for (unsigned j = 0; j < bits; ++j) {
        unsigned p = pos + j;
        v |= std::uint64_t((w[p / 32] >> (p % 32)) & 1u) << j;
    }
    return v;
}

// Writes the low bits of v one by one, clearing and then setting each target bit so its neighbours
// keep their values; every field store is compared against this result.
void ref_set(std::uint32_t* w, unsigned pos, unsigned bits, std::uint64_t v)
{
    for (unsigned j = 0; j < bits; ++j) {
        unsigned p = pos + j;
        std::uint32_t bit = std::uint32_t((v >> j) & 1u) << (p % 32);
        w[p / 32] = (w[p / 32] & ~(1u << (p % 32))) | bit;
    }
}

template <class V, unsigned BITS, class T>
void check_width(std::mt19937_64& rng)
{
    using B = base_type<T, BITS, little>;
    // The positions cover word starts, bytes inside a word, and fields crossing one or two word
    // borders; 64u - BITS % 32 ends a narrow field exactly at bit 64 and starts a 32- or 64-bit
    // field there. Words 1..6 hold 192 bits, and 95 + 64 ends at 159, so every case fits.
    for (unsigned pos : {0u, 1u, 7u, 12u, 24u, 31u, 32u, 33u, 63u, 64u - BITS % 32, 95u}) {
        for (int round = 0; round < 20; ++round) {
            // words[0] and words[7] are guards the field must never touch.
            std::array<std::uint32_t, 8> words{};
            for (auto& w : words) w = static_cast<std::uint32_t>(rng());
            words[0] = guard;
            words[7] = guard;
            std::array<std::uint32_t, 8> expect = words;

            const std::uint64_t raw = rng();
            ref_set(expect.data() + 1, pos, BITS, raw);
            field<V, B, 0, unsigned int*> f(words.data() + 1, pos);
            if constexpr (std::is_floating_point_v<V>) {
                using U = std::conditional_t<BITS == 32, std::uint32_t, std::uint64_t>;
                // Floats are stored by bit pattern, with raw first cut to the float's width, so
                // random patterns, NaNs included, can be compared exactly.
                f = std::bit_cast<V>(static_cast<U>(raw));
            } else {
                f = static_cast<V>(raw);
            }
            ASSERT_EQ(words, expect) << "store width " << BITS << " at " << pos;

            field<V, B, 0, unsigned int const*> r(words.data() + 1, pos);
            const std::uint64_t bits = ref_get(words.data() + 1, pos, BITS);
            if constexpr (std::is_floating_point_v<V>) {
                using U = std::conditional_t<BITS == 32, std::uint32_t, std::uint64_t>;
                EXPECT_EQ(std::bit_cast<U>(static_cast<V>(r)), static_cast<U>(bits));
            } else if constexpr (std::is_signed_v<V>) {
                std::int64_t expected = static_cast<std::int64_t>(bits);
                // Sign extension by hand: for BITS 5 and bits 0b10110 (22) the top bit is set, so
                // expected is 22 - 32 = -10; the % 64 keeps the shift count below 64 in the 64-bit
                // instantiation, where this branch is never taken.
                if (BITS < 64 && (bits >> (BITS - 1)) & 1u) expected -= std::int64_t(1) << (BITS % 64);
                EXPECT_EQ(static_cast<std::int64_t>(static_cast<V>(r)), expected) << BITS << "@" << pos;
            } else {
                EXPECT_EQ(static_cast<std::uint64_t>(static_cast<V>(r)), bits) << BITS << "@" << pos;
            }
            // Static offset and run-time offset are interchangeable.
            if (pos >= 5) {
                // A static offset of 5 plus a run-time offset of pos - 5 must address the same
                // bits as pos alone, and position() is expected to report that sum.
                field<V, B, 5, unsigned int const*> shifted(words.data() + 1, pos - 5);
                EXPECT_EQ(ref_get(words.data() + 1, shifted.position(), BITS), bits);
                // Float values are not compared here because random bits can form a NaN, which
                // never equals itself.
                if constexpr (!std::is_floating_point_v<V>) {
                    EXPECT_EQ(static_cast<V>(shifted), static_cast<V>(r)) << "static+runtime offset";
                }
            }
        }
    }
}

TEST(BitField, EveryWidthAtStraddlingOffsetsTouchesOnlyItsBits)
{
    std::mt19937_64 rng(42);
    check_width<unsigned char, 1, unsigned>(rng);
    check_width<unsigned char, 2, unsigned>(rng);
    check_width<unsigned char, 5, unsigned>(rng);
    check_width<unsigned char, 8, unsigned>(rng);
    check_width<unsigned short, 9, unsigned>(rng);
    check_width<unsigned short, 12, unsigned>(rng);
    check_width<unsigned short, 16, unsigned>(rng);
    check_width<unsigned int, 18, unsigned>(rng);
    check_width<unsigned int, 24, unsigned>(rng);
    check_width<unsigned int, 31, unsigned>(rng);
    check_width<unsigned int, 32, unsigned>(rng);
    check_width<unsigned long, 64, unsigned>(rng);
    check_width<signed char, 2, int>(rng);
    check_width<signed char, 5, int>(rng);
    check_width<signed char, 8, int>(rng);
    check_width<short, 9, int>(rng);
    check_width<short, 11, int>(rng);
    check_width<short, 16, int>(rng);
    check_width<int, 23, int>(rng);
    check_width<int, 24, int>(rng);
    check_width<int, 32, int>(rng);
    check_width<long, 64, int>(rng);
    check_width<float, 32, float>(rng);
    check_width<double, 64, float>(rng);
}

TEST(BitField, HandComputedValues)
{
    // 16-bit field at bit 24: low byte in bits 24..31 of word 0, high byte in word 1.
    unsigned int w[3] = {0x00FFFFFFu, 0xFFFFFF00u, guard};
    field<unsigned short, base_type<unsigned, 16>, 24, unsigned int*> f(w);
    // 0xBEEF splits into 0xEF, written to bits 24..31 of w[0], and 0xBE, written to bits 0..7 of
    // w[1]; every other bit stays 1.
    f = 0xBEEF;
    EXPECT_EQ(w[0], 0xEFFFFFFFu);
    EXPECT_EQ(w[1], 0xFFFFFFBEu);
    EXPECT_EQ(w[2], guard);
    EXPECT_EQ(static_cast<unsigned short>(f), 0xBEEF);

    // 64-bit field at bit 12 keeps bits 0..11 of word 0 and 12..31 of word 2.
    unsigned int v[4] = {0xFFFFFFFFu, 0x12345678u, 0xFFFFFFFFu, guard};
    field<unsigned long, base_type<unsigned, 64>, 12, unsigned int*> g(v);
    // Zero stored over all-ones words shows the field's exact extent: bits 12..31 of word 0, all
    // of word 1, and bits 0..11 of word 2.
    g = 0;
    EXPECT_EQ(v[0], 0x00000FFFu);
    EXPECT_EQ(v[1], 0u);
    EXPECT_EQ(v[2], 0xFFFFF000u);
    EXPECT_EQ(v[3], guard);
    g = 0x0123456789ABCDEFul;
    EXPECT_EQ(static_cast<unsigned long>(g), 0x0123456789ABCDEFul);

    // 64-bit at bit 0: low half first.
    unsigned int x[2] = {};
    field<unsigned long, base_type<unsigned, 64>, 0, unsigned int*> h(x);
    h = 0x1122334455667788ul;
    EXPECT_EQ(x[0], 0x55667788u);
    EXPECT_EQ(x[1], 0x11223344u);
}

TEST(BitField, SignExtensionAndCutting)
{
    unsigned int w[2] = {0x00FFFFFFu, 0};
    // 0x00FFFFFF is all ones in 24 bits, so the signed read gives -1 and the unsigned one 2^24 -
    // 1; 0x00800000 sets only the top bit, giving -2^23 and 2^23.
    EXPECT_EQ((binary::read_little_end<int, 24>(w, 0)), -1);
    EXPECT_EQ((binary::read_little_end<unsigned int, 24>(w, 0)), 16777215u);
    w[0] = 0x00800000u;
    EXPECT_EQ((binary::read_little_end<int, 24>(w, 0)), -8388608);
    EXPECT_EQ((binary::read_little_end<unsigned int, 24>(w, 0)), 8388608u);
    w[0] = 0b10;
    EXPECT_EQ((binary::read_little_end<signed char, 2>(w, 0)), -2);
    w[0] = 0xF;
    EXPECT_EQ((binary::read_little_end<unsigned char, 4>(w, 0)), 15);

    unsigned int z[1] = {0};
    field<unsigned short, base_type<unsigned, 9>, 3, unsigned int*> nine(z);
    // 1023 has ten one bits; the 9-bit field keeps the low nine, 511, at bits 3..11.
    nine = 1023;
    EXPECT_EQ(static_cast<unsigned short>(nine), 511);
    EXPECT_EQ(z[0], 511u << 3);
    field<signed char, base_type<int, 2>, 30, unsigned int*> two(z);
    // -1 cut to two bits is 0b11 at bits 30..31, leaving the 9-bit field below untouched.
    two = -1;
    EXPECT_EQ(static_cast<signed char>(two), -1);
    EXPECT_EQ(z[0] >> 30, 3u);
}

TEST(BitField, FloatBitPatternsIncludingNaN)
{
    unsigned int w[4] = {};
    // Offset 7 makes the float straddle words 0 and 1; the double at bit 40 covers bits 40..103,
    // so the two do not overlap.
    field<float, base_type<float, 32>, 7, unsigned int*> f(w);
    const std::uint32_t nan_bits = 0x7FA00001u;  // signalling NaN payload
    f = std::bit_cast<float>(nan_bits);
    EXPECT_TRUE(std::isnan(static_cast<float>(f)));
    EXPECT_EQ(std::bit_cast<std::uint32_t>(static_cast<float>(f)), nan_bits);
    field<double, base_type<float, 64>, 40, unsigned int*> d(w);
    const std::uint64_t dnan = 0xFFF8000000000123ull;
    d = std::bit_cast<double>(dnan);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(static_cast<double>(d)), dnan);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(static_cast<float>(f)), nan_bits) << "neighbour untouched";
    // -0.1 has no exact binary form, so exact equality holds only if all 64 bits survive the store
    // and the load.
    d = -0.1;
    EXPECT_EQ(static_cast<double>(d), -0.1);
}

TEST(BitField, ArraysAndFieldCopies)
{
    // 32 bytes from bit 4: every element spans two words.
    std::array<unsigned int, 10> w{};
    w[9] = guard;
    // Element i sits at bits 4 + 8i, so the 32 bytes cover bits 4..259 and end in word 8; the low
    // four bits of word 0, the bits of word 8 above bit 3, and guard word 9 must stay as they
    // were.
    binary::array<unsigned char, 32, base_type<unsigned, 8>, 4, unsigned int*> a(w.data());
    // i * 7 + 1 gives distinct nonzero values from 1 to 218, so a missed or misplaced store shows
    // as a mismatch.
    for (unsigned i = 0; i < 32; ++i) a[i] = static_cast<unsigned char>(i * 7 + 1);
    binary::array<unsigned char, 32, base_type<unsigned, 8>, 4, unsigned int const*> r(w.data());
    for (unsigned i = 0; i < 32; ++i) EXPECT_EQ(r[i].get(), static_cast<unsigned char>(i * 7 + 1));
    EXPECT_EQ(w[0] & 0xFu, 0u);
    EXPECT_EQ(w[9], guard);
    EXPECT_EQ(w[8] >> 4, 0u);

    // Assigning a field to a field copies the value.
    unsigned int x[2] = {};
    field<unsigned short, base_type<unsigned, 16>, 0, unsigned int*> lo(x), hi(x + 1);
    lo = 1234;
    // Only the value is copied into hi's bits; hi still points at x + 1.
    hi = lo;
    EXPECT_EQ(x[1], 1234u);
    EXPECT_EQ(hi.words(), x + 1);
}

} // namespace
