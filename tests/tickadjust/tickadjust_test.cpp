#include "scanlib/tickadjust.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <random>
#include <vector>

using scanlib::detail::clock_compensator;

namespace {

constexpr double eps = 1e-9;

// Default units: one 32-bit tick is 1e-7 s, so a counter range lasts
// (2^32 - 1) * 1e-7 + 1e-7 s; the 49-bit high-resolution counter of 1e-12 s
// ticks lasts 2^49 * 1e-12 s.
constexpr double range32 = 429.4967296;
constexpr double range49 = 562.949953421312;

// A clock with 1 s ticks, sync times in seconds and a 4-bit counter in both
// widths: the range is 16 s and the wrap threshold 3 ticks, so every value
// below is exact.
clock_compensator tiny_clock()
{
    clock_compensator c;
    c.init(1.0, 1.0, 1.0, 1.0, 4, 0);
    return c;
}

// Locks a default clock with PPS pairs one second apart at counters 1e6 and
// 11e6 (internal times 0.1 s and 1.1 s, external 1 s and 2 s).
void lock_default(clock_compensator& c)
{
    c.sync(1'000'000u, 1000u);
    c.sync(11'000'000u, 2000u);
    ASSERT_TRUE(c.locked);
}

} // namespace

TEST(ClockCompensator, FreshClockGivesInternalTimeOnly)
{
    clock_compensator c;
    EXPECT_FALSE(c.locked);
    EXPECT_FALSE(c.valid());
    EXPECT_TRUE(std::isnan(c.pulse_repetition_rate));

    auto [t, e] = c.unwrap(12'345u);
    EXPECT_DOUBLE_EQ(t, 12'345 * 1e-7);
    EXPECT_TRUE(std::isnan(e));

    auto [th, eh] = c.unwrap_hr(5'000'000ul);
    EXPECT_DOUBLE_EQ(th, 5e-6);
    EXPECT_TRUE(std::isnan(eh));
}

TEST(ClockCompensator, LockSequenceThenExternalTimes)
{
    clock_compensator c;
    auto [si, se] = c.sync(1'000'000u, 1000u);
    EXPECT_NEAR(si, 0.1, eps);
    EXPECT_NEAR(se, 1.0, eps);
    EXPECT_FALSE(c.locked);
    EXPECT_FALSE(c.valid());
    EXPECT_TRUE(std::isnan(c.unwrap(6'000'000u).second));

    c.sync(11'000'000u, 2000u);
    EXPECT_TRUE(c.locked);
    EXPECT_TRUE(c.valid());

    auto [t, e] = c.unwrap(16'000'000u);
    EXPECT_NEAR(t, 1.6, eps);
    EXPECT_NEAR(e, 2.5, eps);

    // Re-initialising returns to the fresh state from any state.
    c.pulse_repetition_rate = 1e6;
    c.init(1e-7, 1e-3);
    EXPECT_FALSE(c.locked);
    EXPECT_FALSE(c.valid());
    EXPECT_TRUE(std::isnan(c.pulse_repetition_rate));
    EXPECT_TRUE(std::isnan(c.unwrap(16'000'000u).second));
}

TEST(ClockCompensator, HighResolutionLockSequence)
{
    clock_compensator c;
    c.sync_hr(100'000'000'000ul, 1'000'000ul);
    EXPECT_FALSE(c.locked);
    c.sync_hr(1'100'000'000'000ul, 2'000'000ul);
    EXPECT_TRUE(c.locked);
    auto [t, e] = c.unwrap_hr(1'600'000'000'000ul);
    EXPECT_NEAR(t, 1.6, eps);
    EXPECT_NEAR(e, 2.5, eps);
}

// The rate of the second sync point decides whether the clock locks; the
// 32-bit path accepts |1 - r| < 1e-3, the high-resolution path < 1e-5.
TEST(ClockCompensator, RateToleranceAtLocking)
{
    struct Case {
        bool hr;
        std::uint64_t dt; // ms or us
        std::uint64_t ticks;
        bool locks;
    };
    const std::vector<Case> cases = {
        {false, 1000, 10'000'000, true},       // r = 1
        {false, 1000, 9'991'000, true},        // r = 1.0009
        {false, 1002, 10'000'000, false},      // r = 1.002
        {false, 1000, 10'020'000, false},      // r = 0.998
        {true, 1'000'000, 1'000'000'000'000, true},
        {true, 1'000'009, 1'000'000'000'000, true},  // r = 1.000009
        {true, 1'000'020, 1'000'000'000'000, false}, // r = 1.00002
        {true, 999'980, 1'000'000'000'000, false},   // r = 0.99998
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "hr " << k.hr << " dt " << k.dt << " ticks " << k.ticks);
        clock_compensator c;
        if (k.hr) {
            c.sync_hr(100'000'000'000ul, 1'000'000ul);
            c.sync_hr(100'000'000'000ul + k.ticks, 1'000'000ul + k.dt);
        } else {
            c.sync(1'000'000u, 1000u);
            c.sync(static_cast<unsigned>(1'000'000u + k.ticks), static_cast<unsigned>(1000u + k.dt));
        }
        EXPECT_EQ(c.locked, k.locks);
        EXPECT_EQ(c.valid(), k.locks);
    }
}

// A sync point rejected at locking is still recorded: the next one is
// measured from it, and locks.
TEST(ClockCompensator, RejectedRateAtLockingIsStillRecorded)
{
    clock_compensator c;
    c.sync(1'000'000u, 1000u);
    c.sync(10'980'000u, 2000u); // r = 1.002: recorded, not locked
    EXPECT_FALSE(c.locked);
    // Against the rejected point the rate is 1; against the first it would
    // be 2000 ms / 1.998 s = 1.001, which does not lock.
    c.sync(20'980'000u, 3000u);
    EXPECT_TRUE(c.locked);
    EXPECT_NEAR(c.unwrap(25'980'000u).second, 3.5, eps);

    clock_compensator h;
    h.sync_hr(100'000'000'000ul, 1'000'000ul);
    h.sync_hr(1'100'000'000'000ul, 2'000'050ul); // r = 1.00005
    EXPECT_FALSE(h.locked);
    h.sync_hr(2'100'000'000'000ul, 3'000'050ul); // 1.000025 against the first
    EXPECT_TRUE(h.locked);
}

// While locked, the 32-bit rate is smoothed with the previous one; a sync
// point whose smoothed rate is out of tolerance leaves no trace.
TEST(ClockCompensator, LockedRateIsSmoothedAndOutliersDropped)
{
    clock_compensator c;
    c.unwrap(500'000u); // start unwrapping first, so the history keeps every sync point
    lock_default(c);

    // r = 1e3 ms / 0.997 s = 1.003; smoothed 1.0015: dropped.
    c.sync(20'970'000u, 3000u);
    EXPECT_TRUE(c.locked);
    EXPECT_NEAR(c.unwrap(16'000'000u).second, 2.5, eps);

    // Measured from the point at 11e6 (2 s): r = 2.001 / 2 = 1.0005,
    // smoothed with 1.0 to 1.00025.
    c.sync(31'000'000u, 4001u);
    auto [t, e] = c.unwrap(36'000'000u);
    EXPECT_NEAR(t, 3.6, eps);
    EXPECT_NEAR(e, 4.001 + 0.5 * 1.00025, eps);

    // The high-resolution path takes the rate unsmoothed.
    clock_compensator h;
    h.sync_hr(100'000'000'000ul, 1'000'000ul);
    h.sync_hr(1'100'000'000'000ul, 2'000'000ul);
    h.sync_hr(2'100'000'000'000ul, 3'000'008ul); // r = 1.000008
    EXPECT_NEAR(h.unwrap_hr(2'600'000'000'000ul).second, 3.000008 + 0.5 * 1.000008, eps);
}

// Sync points that arrive ahead of the shots are kept until unwrapping has
// passed them; each shot is governed by the newest point at or before it.
TEST(ClockCompensator, HistoryGovernsShotsBetweenSyncPoints)
{
    clock_compensator c;
    c.unwrap(500'000u);
    lock_default(c);
    c.sync(21'000'000u, 3001u); // r = 1.001, smoothed 1.0005
    c.sync(31'000'000u, 4001u); // r = 1, smoothed 1.00025

    // Locking dropped the points of the synced phase: a shot before the
    // locking point is extrapolated back from it.
    EXPECT_NEAR(c.unwrap(6'000'000u).second, 1.5, eps);
    EXPECT_NEAR(c.unwrap(16'000'000u).second, 2.5, eps);
    EXPECT_NEAR(c.unwrap(26'000'000u).second, 3.001 + 0.5 * 1.0005, eps);
    EXPECT_NEAR(c.unwrap(36'000'000u).second, 4.001 + 0.5 * 1.00025, eps);

    // The first unwrap keeps only the newest sync point, which then governs
    // even a shot before it.
    clock_compensator f;
    lock_default(f);
    f.sync(21'000'000u, 3001u);
    f.sync(31'000'000u, 4001u);
    EXPECT_NEAR(f.unwrap(26'000'000u).second, 4.001 - 0.5 * 1.00025, eps);
}

TEST(ClockCompensator, RepeatedTimeOrCounterIsIgnored)
{
    clock_compensator c;
    // Time 0 and counter 0 equal the fresh tracking values.
    auto [i0, e0] = c.sync(5u, 0u);
    EXPECT_EQ(i0, 0.0);
    EXPECT_EQ(e0, 0.0);
    c.sync(0u, 1000u);
    // Neither counted as the first sync point: these two still lock.
    lock_default(c);

    auto [i1, e1] = c.sync(21'000'000u, 2000u); // same time
    EXPECT_NEAR(i1, 1.1, eps);
    EXPECT_NEAR(e1, 2.0, eps);
    c.sync(11'000'000u, 3000u); // same counter
    EXPECT_NEAR(c.unwrap(16'000'000u).second, 2.5, eps);
}

// A sync time below the previous one has rolled over a day when the
// previous one was below a day, else a week; the external time keeps growing.
TEST(ClockCompensator, DayAndWeekRollover)
{
    struct Case {
        bool hr;
        std::uint64_t before, after;
        double external; // of the second sync point, in seconds
    };
    const std::vector<Case> cases = {
        {false, 86'399'500, 500, 86'400.5},
        {false, 604'799'500, 500, 604'800.5},
        {true, 86'399'500'000, 500'000, 86'400.5},
        {true, 604'799'500'000, 500'000, 604'800.5},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "hr " << k.hr << " before " << k.before);
        clock_compensator c;
        std::pair<double, double> second;
        if (k.hr) {
            c.sync_hr(100'000'000'000ul, k.before);
            second = c.sync_hr(1'100'000'000'000ul, k.after);
        } else {
            c.sync(1'000'000u, static_cast<unsigned>(k.before));
            second = c.sync(11'000'000u, static_cast<unsigned>(k.after));
        }
        EXPECT_TRUE(c.locked);
        EXPECT_NEAR(second.second, k.external, eps);
        const double e = k.hr ? c.unwrap_hr(1'600'000'000'000ul).second
                              : c.unwrap(16'000'000u).second;
        EXPECT_NEAR(e, k.external + 0.5, eps);
    }
}

// A step backwards by no more than the wrap threshold is jitter; a larger
// one is a wrap and adds one counter range.
TEST(ClockCompensator, WrapThresholds)
{
    struct Case {
        const char* name;
        unsigned bits;
        unsigned long threshold;
        bool hr;
        std::uint64_t first, second;
        double expected;
    };
    const std::uint64_t t47 = (std::uint64_t{1} << 47) - 1;
    const std::uint64_t start = std::uint64_t{1} << 48;
    const std::vector<Case> cases = {
        {"32 jitter", 49, 0, false, 0x50000000, 0x10000001, 0x10000001 * 1e-7},
        {"32 wrap", 49, 0, false, 0x50000000, 0x10000000, 0x10000000 * 1e-7 + range32},
        {"hr jitter", 49, 0, true, start, start - t47, (start - t47) * 1e-12},
        {"hr wrap", 49, 0, true, start, start - t47 - 1, (start - t47 - 1) * 1e-12 + range49},
        {"32 threshold 1 jitter", 49, 1, false, 100, 99, 99e-7},
        {"32 threshold 1 wrap", 49, 1, false, 100, 98, 98e-7 + range32},
        {"hr threshold 1 jitter", 49, 1, true, 100, 99, 99e-12},
        {"hr threshold 1 wrap", 49, 1, true, 100, 98, 98e-12 + range49},
        // 40 bits: the 32-bit counter keeps bits 16..39 (24 bits) and its
        // threshold is a quarter of that range.
        {"40 bits jitter", 40, 0, false, 0x800000, 0x400001, 0x400001 * 1e-7},
        {"40 bits wrap", 40, 0, false, 0x800000, 0x400000, 0x400000 * 1e-7 + 0x1000000 * 1e-7},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        clock_compensator c;
        c.init(1e-7, 1e-3, 1e-12, 1e-6, k.bits, k.threshold);
        double t = 0.0;
        if (k.hr) {
            c.unwrap_hr(k.first);
            t = c.unwrap_hr(k.second).first;
        } else {
            c.unwrap(static_cast<unsigned>(k.first));
            t = c.unwrap(static_cast<unsigned>(k.second)).first;
        }
        EXPECT_NEAR(t, k.expected, eps);
    }
}

TEST(ClockCompensator, CounterMasks)
{
    clock_compensator c; // 49 bits: the 32-bit counter uses all 32 bits
    EXPECT_NEAR(c.unwrap(0xFFFFFFFFu).first, 0xFFFFFFFFu * 1e-7, eps);
    EXPECT_NEAR(c.unwrap_hr((1ul << 49) + 7).first, 7e-12, 1e-20);

    c.init(1e-7, 1e-3, 1e-12, 1e-6, 40, 0);
    EXPECT_NEAR(c.unwrap(0x01000005u).first, 5e-7, 1e-15);
}

// Widths outside 1..63 bits and unit ratios below 1 or not finite are
// clamped into the word rather than shifting out of it.
TEST(ClockCompensator, OutOfRangeWidthsAreClamped)
{
    clock_compensator c;
    c.init(1.0, 1.0, 1.0, 1.0, 0, 0); // one bit
    EXPECT_EQ(c.unwrap_hr(3).first, 1.0);
    EXPECT_EQ(c.unwrap(3).first, 1.0);

    for (unsigned bits : {64u, 200u}) {
        c.init(1.0, 1.0, 1.0, 1.0, bits, 0); // 63 bits
        EXPECT_EQ(c.unwrap_hr((1ul << 63) + 5).first, 5.0);
    }

    // Ratio 1e-5: no bits dropped, the low 32 bits of the 49-bit mask.
    c.init(1e-12, 1e-3, 1e-7, 1e-6, 49, 0);
    EXPECT_NEAR(c.unwrap(0xFFFFFFFFu).first, 0xFFFFFFFFu * 1e-12, 1e-20);

    // A huge ratio drops every bit of a 63-bit counter.
    c.init(1.0, 1e-3, 1e-30, 1e-6, 63, 0);
    EXPECT_EQ(c.unwrap(12345u).first, 0.0);

    const double nan = std::numeric_limits<double>::quiet_NaN();
    c.init(nan, 1e-3, 0.0, 1e-6, 49, 0);
    EXPECT_TRUE(std::isnan(c.unwrap(12345u).first));
}

// When sync points lock before the first unwrap, that unwrap picks the wrap
// count putting it nearest the newest sync point (ties to the larger count).
TEST(ClockCompensator, FirstUnwrapRealignsWithSyncPoints)
{
    struct Case {
        unsigned c1, c2; // sync counters = sync times (1 s ticks)
        unsigned counter;
        double expected;
    };
    const std::vector<Case> cases = {
        {2, 4, 12, 12.0},  // 8 s after the point at 4: tie, larger count 0
        {2, 4, 13, -3.0},  // 7 s before it, in the range before the first
        {6, 10, 2, 18.0},  // 8 s after the point at 10: tie, count 1
        {6, 10, 3, 3.0},   // 7 s before it
        {6, 10, 1, 17.0},  // 7 s after it
    };
    for (bool hr : {false, true}) {
        for (const Case& k : cases) {
            SCOPED_TRACE(testing::Message() << "hr " << hr << " counter " << k.counter
                                            << " newest sync " << k.c2);
            clock_compensator c = tiny_clock();
            std::pair<double, double> r;
            if (hr) {
                c.sync_hr(k.c1, k.c1);
                c.sync_hr(k.c2, k.c2);
                ASSERT_TRUE(c.locked);
                r = c.unwrap_hr(k.counter);
            } else {
                c.sync(k.c1, k.c1);
                c.sync(k.c2, k.c2);
                ASSERT_TRUE(c.locked);
                r = c.unwrap(k.counter);
            }
            EXPECT_EQ(r.first, k.expected);
            EXPECT_EQ(r.second, k.expected); // rate 1, external = internal
        }
    }
}

// A shot realigned into the range before the first one lies just before
// the sync point; the next counter wrap brings it back to range 0.
TEST(ClockCompensator, RealignmentBeforeFirstRangeContinuesMonotonically)
{
    for (bool hr : {false, true}) {
        SCOPED_TRACE(hr);
        clock_compensator c = tiny_clock();
        if (hr) {
            c.sync_hr(2, 2);
            c.sync_hr(4, 4);
            EXPECT_EQ(c.unwrap_hr(13).first, -3.0);
            EXPECT_EQ(c.unwrap_hr(1).first, 1.0);
            EXPECT_EQ(c.unwrap_hr(5).first, 5.0);
        } else {
            c.sync(2, 2);
            c.sync(4, 4);
            EXPECT_EQ(c.unwrap(13).first, -3.0);
            EXPECT_EQ(c.unwrap(1).first, 1.0);
            EXPECT_EQ(c.unwrap(5).first, 5.0);
        }
    }
}

// Sync points whose counter wraps between them carry the wrap into their
// internal time; the first unwrap realigns to it.
TEST(ClockCompensator, SyncAcrossCounterWrap)
{
    clock_compensator c;
    c.sync(0xFFF00000u, 1000u);
    auto [i, e] = c.sync(8'951'424u, 2000u); // 0xFFF00000 + 1e7 - 2^32
    EXPECT_TRUE(c.locked);
    EXPECT_NEAR(i, range32 + 0.8951424, eps);
    EXPECT_NEAR(e, 2.0, eps);

    auto [t, x] = c.unwrap(13'951'424u);
    EXPECT_NEAR(t, range32 + 1.3951424, eps);
    EXPECT_NEAR(x, 2.5, eps);
}

// The first sync point of a clock that already unwraps takes over the
// unwrap wrap count, so both agree on internal time.
TEST(ClockCompensator, FirstSyncTakesUnwrapWrapCount)
{
    clock_compensator c;
    c.unwrap(0xF0000000u);
    EXPECT_NEAR(c.unwrap(0x10u).first, range32 + 0x10 * 1e-7, eps);
    EXPECT_NEAR(c.sync(0x20u, 1000u).first, range32 + 0x20 * 1e-7, eps);

    clock_compensator h;
    h.unwrap_hr(0x1F00000000000ul);
    h.unwrap_hr(0x10ul);
    EXPECT_NEAR(h.sync_hr(0x20ul, 1'000'000ul).first, range49 + 0x20 * 1e-12, eps);
}

// Without a sync point for longer than the limit, unwrapping loses the lock;
// external times continue from the last point, and two new points lock again.
TEST(ClockCompensator, SyncLossAndRelock)
{
    clock_compensator c;
    lock_default(c);
    c.unwrap(25'000'000u); // 1.4 s after the last point
    EXPECT_TRUE(c.locked);
    auto [t, e] = c.unwrap(27'000'000u); // 1.6 s
    EXPECT_FALSE(c.locked);
    EXPECT_TRUE(c.valid());
    EXPECT_NEAR(t, 2.7, eps);
    EXPECT_NEAR(e, 3.6, eps);

    c.sync(31'000'000u, 4000u); // synced again, not locked
    EXPECT_FALSE(c.locked);
    EXPECT_NEAR(c.unwrap(32'000'000u).second, 4.1, eps);
    c.sync(41'000'000u, 5000u);
    EXPECT_TRUE(c.locked);
}

// A pulse repetition rate known at the first sync point sets the limit to
// 0.5 / (rate * max(5e-8, tick)): 5 s for 1e-7 s ticks at 1 MHz, 10 s for
// finer ticks.
TEST(ClockCompensator, SyncLossLimitFromPulseRepetitionRate)
{
    clock_compensator c;
    c.pulse_repetition_rate = 1e6;
    lock_default(c);
    c.unwrap(11'000'000u + 45'000'000u);
    EXPECT_TRUE(c.locked);
    c.unwrap(11'000'000u + 55'000'000u);
    EXPECT_FALSE(c.locked);

    // 1e-8 s ticks: the limit uses 5e-8 s, giving 10 s.
    clock_compensator fine;
    fine.init(1e-8, 1e-3, 1e-12, 1e-6, 49, 0);
    fine.pulse_repetition_rate = 1e6;
    fine.sync(1'000'000u, 1000u);
    fine.sync(101'000'000u, 2000u);
    ASSERT_TRUE(fine.locked);
    fine.unwrap(101'000'000u + 950'000'000u);
    EXPECT_TRUE(fine.locked);
    fine.unwrap(101'000'000u + 1'050'000'000u);
    EXPECT_FALSE(fine.locked);

    clock_compensator h;
    h.pulse_repetition_rate = 1e6;
    h.sync_hr(100'000'000'000ul, 1'000'000ul);
    h.sync_hr(1'100'000'000'000ul, 2'000'000ul);
    ASSERT_TRUE(h.locked);
    h.unwrap_hr(1'100'000'000'000ul + 9'500'000'000'000ul);
    EXPECT_TRUE(h.locked);
    h.unwrap_hr(1'100'000'000'000ul + 10'500'000'000'000ul);
    EXPECT_FALSE(h.locked);
}

// Arbitrary configurations and counter sequences: no undefined behaviour
// (checked by the sanitizer build), the history never runs empty and the
// external time is a number only once a rate was accepted.
TEST(ClockCompensator, ArbitraryInputsStayDefined)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const double units[] = {1e-7, 1e-12, 1e-3, 1e-6, 1.0, 0.0, -1.0, 1e30, 1e-300, nan, inf};
    std::mt19937_64 rng(20260101);
    auto pick = [&] { return units[rng() % std::size(units)]; };
    clock_compensator c;
    for (int i = 0; i < 20000; ++i) {
        switch (rng() % 16) {
        case 0:
            c.init(pick(), pick(), pick(), pick(), static_cast<unsigned>(rng() % 80), rng() % 3 == 0 ? 0 : rng());
            break;
        case 1:
            c.init(pick(), pick());
            break;
        case 2:
            c.init(pick(), pick(), pick(), pick());
            break;
        case 3:
            c.pulse_repetition_rate = pick();
            break;
        case 4:
        case 5:
            c.sync(static_cast<unsigned>(rng()), static_cast<unsigned>(rng()));
            break;
        case 6:
        case 7:
            c.sync_hr(rng(), rng());
            break;
        case 8:
        case 9:
        case 10: {
            auto r = c.unwrap(static_cast<unsigned>(rng()));
            if (!c.valid()) {
                EXPECT_TRUE(std::isnan(r.second));
            }
            break;
        }
        default: {
            auto r = c.unwrap_hr(rng());
            if (!c.valid()) {
                EXPECT_TRUE(std::isnan(r.second));
            }
            break;
        }
        }
    }
}
