// Shot timing on paper: the priming of the shot clock, the sync clock and its
// threshold, the PPS hooks, the pulse repetition rate at the gap clock, the
// echo-gap times under PPS, the width of the high-resolution counter and the
// shots that enter the ring of recent shots.
#include "recorder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

using testsupport::echo_packet;
using testsupport::scan_builder;
using testsupport::shot_hr_packet;
using testsupport::shot_packet;
using xyzset_test::recorder;

namespace {

// 2^-20 s per 32-bit tick and 2^-39 s per high-resolution tick on a 51-bit
// counter: the 32-bit counter is the high-resolution one without its low 19
// bits, full 32 bits wide, and both ranges last 2^32 * 2^-20 = 4096 s. Every
// time below is a sum of powers of two and exact.
constexpr float tick = 0x1p-20f;
constexpr double second = 1048576.0;          // 32-bit ticks
constexpr double hr_second = 549755813888.0;  // high-resolution ticks, 2^39
constexpr double range32 = 4096.0;

scanlib::units_3<void> units(std::uint32_t hr_bits = 51)
{
    scanlib::units_3<void> u{};
    u.f1 = 1.0f;  // metres per range count
    u.f2 = 360;
    u.f3 = 360;
    u.f4 = tick;
    u.f5 = 0.01f;
    u.f6 = 0x1p-39f;
    u.f7 = hr_bits;
    return u;
}

std::uint32_t at(double seconds) { return static_cast<std::uint32_t>(seconds * second); }
std::uint64_t hr_at(double seconds) { return static_cast<std::uint64_t>(seconds * hr_second); }

scanlib::pps_sync<void> pps(double seconds, std::uint32_t ms)
{
    scanlib::pps_sync<void> p{};
    p.f1 = at(seconds);
    p.f2 = ms;
    return p;
}

scanlib::pps_sync_hr<void> pps_hr(double seconds, std::uint64_t us)
{
    scanlib::pps_sync_hr<void> p{};
    p.f1 = hr_at(seconds);
    p.f2 = us;
    return p;
}

scanlib::counter_sync<void> counter_sync(std::uint32_t counter)
{
    scanlib::counter_sync<void> c{};
    c.f1 = counter;
    return c;
}

scanlib::pwm_sync<void> pwm_sync(std::uint32_t counter)
{
    scanlib::pwm_sync<void> c{};
    c.f1 = counter;
    return c;
}

scanlib::counter_sync_2angles_hr<void> counter_sync_hr(std::uint64_t counter)
{
    scanlib::counter_sync_2angles_hr<void> c{};
    c.f1 = counter;
    return c;
}

// An echo gap from `from` to `to` seconds in N intervals with one run.
scanlib::echo_gap_data<void> gap(double from, double to, std::uint32_t intervals, std::uint32_t first,
                                 std::uint32_t count)
{
    scanlib::echo_gap_data<void> g{};
    g.f1 = hr_at(from);
    g.f4 = hr_at(to);
    g.f7 = intervals;
    scanlib::echo_gap_data_record<void> run{};
    run.r1 = first;
    run.r2 = count;
    g.seq.push_back(run);
    return g;
}

} // namespace

// The first counter_sync after construction or after a units packet is the
// first counter the shot clock sees; later ones are not. A shot at 0x10
// after the clock has seen 0xF0000000 has stepped back by more than a quarter
// of the range: a wrap, so its time is 0x10 ticks + 4096 s.
TEST(XyzsetTiming, CounterSyncPrimesTheShotClockOnce)
{
    const double wrapped = 0x10 / second + range32;
    const double plain = 0x10 / second;
    const struct {
        const char* name;
        scan_builder packets;
        double time;
    } cases[] = {
        {"primed", scan_builder().add(units()).add(counter_sync(0xF0000000u)), wrapped},
        {"not primed", scan_builder().add(units()), plain},
        {"only the first primes",
         scan_builder().add(units()).add(counter_sync(0x100)).add(counter_sync(0xF0000000u)), plain},
        {"a units packet arms it again",
         scan_builder().add(units()).add(counter_sync(0x100)).add(units()).add(counter_sync(0xF0000000u)), wrapped},
    };
    for (const auto& c : cases) {
        recorder r;
        scan_builder s = c.packets;
        s.add(shot_packet(0x10, 0, 0)).dispatch(r);
        EXPECT_EQ(r.shot_time, c.time) << c.name;
        EXPECT_EQ(r.shot_time_internal, c.time) << c.name;
    }
}

// Two PPS pulses lock the clocks: at 1 s (5000 ms: rate 5, recorded) and at
// 2 s (6000 ms: rate 1, locked), so from 2 s on the synchronised time is
// the internal time + 4 s. A sync packet at 2.5 s gives 2.5 s internal and
// 6.5 s synchronised, NaN before the lock.
TEST(XyzsetTiming, SyncTimeFromEachSyncPacket)
{
    const scan_builder lock32 = scan_builder().add(pps(1, 5000)).add(pps(2, 6000));
    const scan_builder lock64 = scan_builder().add(pps_hr(1, 5000000)).add(pps_hr(2, 6000000));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char* name;
        scan_builder lock;
        scan_builder packet;
    } kinds[] = {
        {"counter_sync", lock32, scan_builder().add(counter_sync(at(2.5)))},
        {"pwm_sync", lock32, scan_builder().add(pwm_sync(at(2.5)))},
        {"counter_sync_2angles_hr", lock64, scan_builder().add(counter_sync_hr(hr_at(2.5)))},
    };
    const struct {
        bool sync_to_pps;
        bool locked;
        double sync_time;
    } modes[] = {{false, false, 2.5}, {false, true, 2.5}, {true, true, 6.5}, {true, false, nan}};
    for (const auto& k : kinds) {
        for (const auto& m : modes) {
            recorder r(m.sync_to_pps);
            scan_builder s;
            s.add(units());
            if (m.locked) s.append(k.lock);
            s.append(k.packet).dispatch(r);
            if (std::isnan(m.sync_time)) {
                EXPECT_TRUE(std::isnan(r.sync_time)) << k.name;
            } else {
                EXPECT_NEAR(r.sync_time, m.sync_time, 1e-12) << k.name << " " << m.sync_to_pps << m.locked;
            }
        }
    }
}

// The sync clock takes every step back by more than one tick for a wrap
// (4096 s more); one tick back is jitter. Its three packet kinds share it.
TEST(XyzsetTiming, SyncClockWrapsAtTwoTicksBack)
{
    const struct {
        const char* name;
        scan_builder packets;
        double sync_time;
    } cases[] = {
        {"two back", scan_builder().add(counter_sync(1000)).add(counter_sync(998)), 998 / second + range32},
        {"one back", scan_builder().add(counter_sync(1000)).add(counter_sync(999)), 999 / second},
        {"pwm after counter", scan_builder().add(counter_sync(1000)).add(pwm_sync(998)), 998 / second + range32},
        {"pwm after pwm", scan_builder().add(pwm_sync(1000)).add(pwm_sync(999)), 999 / second},
    };
    for (const auto& c : cases) {
        recorder r;
        scan_builder s;
        s.add(units()).append(c.packets).dispatch(r);
        EXPECT_EQ(r.sync_time, c.sync_time) << c.name;
    }
}

// Locked at 2 s (pulses at 1 s and 2 s, 1000 and 2000 ms), a shot 1.375 s
// after the last pulse keeps the lock, one 1.625 s after it is past the
// limit of 1.5 s: on_pps_sync_lost before its on_shot, and its target is
// not locked. Both widths.
TEST(XyzsetTiming, PpsHooksFollowTheShotClock)
{
    const struct {
        const char* name;
        scan_builder packets;
    } cases[] = {
        {"32-bit",
         scan_builder()
             .add(pps(1, 1000))
             .add(pps(2, 2000))
             .add(shot_packet(at(3.375), 0, 0))
             .add(echo_packet(10))
             .add(shot_packet(at(3.625), 0, 0))
             .add(echo_packet(10))},
        {"high resolution",
         scan_builder()
             .add(pps_hr(1, 1000000))
             .add(pps_hr(2, 2000000))
             .add(shot_hr_packet(hr_at(3.375), 0, 0))
             .add(echo_packet(10))
             .add(shot_hr_packet(hr_at(3.625), 0, 0))
             .add(echo_packet(10))},
    };
    for (const auto& c : cases) {
        recorder r;
        scan_builder s;
        s.add(units()).append(c.packets).add<scanlib::meas_stop>().dispatch(r);
        EXPECT_EQ(r.trace(), "sync shot single end lost shot single end") << c.name;
        ASSERT_EQ(r.emitted.size(), 2u) << c.name;
        EXPECT_TRUE(r.emitted[0].pps_locked) << c.name;
        EXPECT_FALSE(r.emitted[1].pps_locked) << c.name;
        EXPECT_EQ(r.emitted[0].time, 3.375) << c.name;
    }
}

// The repetition rate 2^19 Hz makes the gap clock's sync-loss limit
// 0.5 / (2^19 * 2^-20) = 1 s. Locked at 2 s with rate 1, a gap at 3.25 s
// (1.25 s on) then loses the lock. The pulse at 4 s (4001 ms, rate 1.0005)
// is then taken as it is, where a still-locked clock would smooth it to
// 0.5 * 1.0005 + 0.5 = 1.00025. A gap at 4.75 s shows the rate:
// 4.001 + 0.75 * 1.0005 = 4.751375 s, or 4.001 + 0.75 * 1.00025 =
// 4.7511875 s without the rate.
TEST(XyzsetTiming, RepetitionRateReachesTheGapClock)
{
    scanlib::range_finder_settings<void> settings{};
    settings.f3 = 524288.0f;
    scanlib::range_finder_debug_laser<void> laser{};
    laser.f3 = 524288.0f;
    scanlib::range_finder_program_2<void> program{};
    program.f3 = 524288.0;
    const struct {
        const char* name;
        scan_builder packets;
        double second_gap;
    } cases[] = {
        {"no rate", scan_builder(), 4.7511875},
        {"range_finder_settings", scan_builder().add(settings), 4.751375},
        {"range_finder_debug_laser", scan_builder().add(laser), 4.751375},
        {"range_finder_program_2", scan_builder().add(program), 4.751375},
    };
    for (const auto& c : cases) {
        recorder r(true);
        scan_builder s;
        s.add(units()).append(c.packets).add(pps(1, 1000)).add(pps(2, 2000));
        s.add(gap(3.25, 3.25, 1, 0, 1)).add(pps(4, 4001)).add(gap(4.75, 4.75, 1, 0, 1)).dispatch(r);
        ASSERT_EQ(r.gap_times.size(), 2u) << c.name;
        EXPECT_NEAR(r.gap_times[0], 3.25, 1e-12) << c.name;
        EXPECT_NEAR(r.gap_times[1], c.second_gap, 1e-12) << c.name;
    }
}

// Under sync_to_pps a gap takes synchronised times: locked by the pulses at
// 1 s (5000 ms) and 3 s (7001 ms, rate 1.0005), a gap from 3.25 s to 4.25 s
// spans 7.251125 to 8.251625 s, so N = 4 and the run {1, 2} give
// 7.251125 + 1.0005 / 4 = 7.50125 and 7.251125 + 1.0005 / 2 = 7.751375. A
// gap before the lock is dropped. Without sync_to_pps: internal times.
TEST(XyzsetTiming, EchoGapTimesUnderPps)
{
    for (const bool sync : {true, false}) {
        recorder r(sync);
        scan_builder s;
        s.add(units()).add(gap(0.5, 0.5, 1, 0, 1)).add(pps(1, 5000)).add(pps(3, 7001));
        s.add(gap(3.25, 4.25, 4, 1, 2)).dispatch(r);
        const std::vector<double> expected =
            sync ? std::vector<double>{7.50125, 7.751375} : std::vector<double>{0.5, 3.5, 3.75};
        ASSERT_EQ(r.gap_times.size(), expected.size()) << sync;
        for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(r.gap_times[i], expected[i], 1e-12) << sync;
    }
}

// units_3 sets the width of the high-resolution counter: with 40 bits
// (2^40 ticks of 2^-39 s, 2 s a range) the counter 2^41 + 2^40 - 2^38 is
// 1.5 s, and 2^37 after it (0.25 s) has wrapped: 2.25 s. With 51 bits the
// first is 5.5 s and the step back to 0.25 s is no wrap.
TEST(XyzsetTiming, Units3SetsTheCounterWidth)
{
    const std::uint64_t big = (std::uint64_t{1} << 41) + (std::uint64_t{1} << 40) - (std::uint64_t{1} << 38);
    const struct {
        std::uint32_t bits;
        double first, second;
    } cases[] = {{40, 1.5, 2.25}, {51, 5.5, 0.25}};
    for (const auto& c : cases) {
        recorder r;
        scan_builder().add(units(c.bits)).add(shot_hr_packet(big, 0, 0)).dispatch(r);
        EXPECT_EQ(r.shot_time, c.first) << c.bits;
        scan_builder().add(shot_hr_packet(std::uint64_t{1} << 37, 0, 0)).dispatch(r);
        EXPECT_EQ(r.shot_time, c.second) << c.bits;
        EXPECT_EQ(r.systime_hr_bits, c.bits);
    }
}

namespace {

// units_4: 1 m per range count, high-resolution ticks of 2^-32 s and UTC
// times in units of 2^-20 s, so a UTC time u is the counter u * 2^12.
scanlib::units_4<void> utc_units()
{
    scanlib::units_4<void> u{};
    u.f1 = 1.0f;
    u.f2 = 360;
    u.f3 = 360;
    u.f4 = tick;
    u.f5 = 0.01f;
    u.f6 = 0x1p-32f;
    u.f7 = 49;
    u.f8 = 0x1p-20f;
    return u;
}

// A UTC-timed shot at 1 s + k * 2^-10 s along +z.
scanlib::laser_shot_utctime_origin_direction<void> utc_shot(unsigned k)
{
    scanlib::laser_shot_utctime_origin_direction<void> s{};
    s.f1 = 1048576 + 1024 * k;
    s.f4 = {0, 0, 4194304};
    return s;
}

scanlib::mta_settings<void> zone_2()
{
    scanlib::mta_settings<void> m{};
    m.f1 = 2;
    m.f4 = 600.0f;
    return m;
}

} // namespace

// With zone 2 fixed, an echo at 30 m takes the shot one back. UTC-timed
// shots 2^-10 s apart enter the ring: 2^22 ticks of 2^-32 s, an offset of
// 0.5 * 3e8 * 2^-10 = 146484.375 m, and the time 1 + 2^-10 s of the shot one
// back. 32-bit shots never enter it, and line_stop invalidates it: NaN.
TEST(XyzsetTiming, ShotsThatEnterTheRing)
{
    scan_builder utc3 = scan_builder().add(utc_units()).add(zone_2());
    for (unsigned k = 0; k < 3; ++k) utc3.add(utc_shot(k));
    scan_builder stop = utc3;
    stop.add<scanlib::line_stop>().add(utc_shot(3));
    scan_builder counter3 = scan_builder().add(utc_units()).add(zone_2());
    for (unsigned k = 0; k < 3; ++k) counter3.add(shot_packet(1000 + k, 0, 0));

    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char* name;
        scan_builder packets;
        double range, time;
    } cases[] = {
        {"UTC shots", utc3, 30 + 146484.375, 1 + 0x1p-10},
        {"UTC shots after line_stop", stop, nan, nan},
        {"32-bit shots", counter3, nan, nan},
    };
    for (const auto& c : cases) {
        recorder r;
        scan_builder s = c.packets;
        s.add(echo_packet(30)).add<scanlib::meas_stop>().dispatch(r);
        ASSERT_EQ(r.emitted.size(), 1u) << c.name;
        const auto& t = r.emitted[0];
        EXPECT_EQ(t.mta_zone, 1u) << c.name;
        if (std::isnan(c.range)) {
            EXPECT_TRUE(std::isnan(t.echo_range) && std::isnan(t.vertex[2]) && std::isnan(t.time)) << c.name;
        } else {
            EXPECT_EQ(t.echo_range, c.range) << c.name;
            EXPECT_EQ(t.time, c.time) << c.name;
            EXPECT_FLOAT_EQ(t.vertex[2], static_cast<float>(c.range)) << c.name;
        }
    }
}
