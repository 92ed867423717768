// Order and kinds of the hooks for sequences of shot, echo, stop, PPS and
// echo-gap packets.
#include "recorder.hpp"

#include <gtest/gtest.h>

#include <cmath>

using testsupport::echo_packet;
using testsupport::scan_builder;
using testsupport::shot_packet;
using xyzset_test::recorder;

namespace {

// Builds a radian-angle shot with fixed f2 and f3 and `value` in f4. The cases pass 7, and such a
// shot with no echo closes with a pseudo hook.
scanlib::laser_shot_2angles_rad<void> rad_shot(std::uint32_t counter, std::uint16_t value)
{
    scanlib::laser_shot_2angles_rad<void> s;
    s.f1 = counter;
    s.f2 = 10;
    s.f3 = 20;
    s.f4 = value;
    return s;
}

// The braces zero every field, so only the counter differs between shots.
scanlib::laser_shot_6angles<void> six_angles_shot(std::uint32_t counter)
{
    scanlib::laser_shot_6angles<void> s{};
    s.f1 = counter;
    return s;
}

// One scenario: `name` is the failure message, `packets` is dispatched into a fresh recorder, and
// `trace` is the expected space-separated list of hooks.
struct trace_case {
    const char* name;
    scan_builder packets;
    const char* trace;
};

} // namespace

TEST(XyzsetTrace, SequencesGiveTheirHooksInOrder)
{
    // The expected traces show that a shot's hooks close at the next shot or at any stop. Only the
    // first stop after a shot adds `end`. In the six-angle case the rad shot closes as `single`
    // when the next shot arrives, while the six-angle shot itself closes with no pseudo echo. In
    // the UTC case the middle packet neither opens a shot nor splits the echoes.
    const trace_case cases[] = {
        {"one echo, closed by the measurement stop",
         scan_builder().add(shot_packet(1, 0, 0)).add(echo_packet(100)).add<scanlib::meas_stop>(),
         "shot single end"},
        {"three echoes: first and interior during the shot, last at the next shot",
         scan_builder()
             .add(shot_packet(1, 0, 0))
             .add(echo_packet(100))
             .add(echo_packet(200))
             .add(echo_packet(300))
             .add(shot_packet(2, 0, 0)),
         "shot first interior last end shot"},
        {"no echo and no shot value: nothing at the close",
         scan_builder().add(shot_packet(1, 0, 0)).add<scanlib::line_stop>(), "shot end"},
        {"no echo after a rad shot: pseudo echo",
         scan_builder().add(rad_shot(1, 7)).add<scanlib::line_stop>(), "shot pseudo end"},
        {"no echo after a six-angle shot: nothing",
         scan_builder().add(rad_shot(1, 7)).add(echo_packet(5)).add(six_angles_shot(2)).add<scanlib::frame_stop>(),
         "shot single end shot end"},
        {"a second stop closes nothing",
         scan_builder()
             .add(rad_shot(1, 7))
             .add<scanlib::line_stop>()
             .add<scanlib::frame_stop>()
             .add<scanlib::meas_stop>()
             .add(shot_packet(2, 0, 0)),
         "shot pseudo end shot"},
        {"frame stop closes with last",
         scan_builder().add(shot_packet(1, 0, 0)).add(echo_packet(1)).add(echo_packet(2)).add<scanlib::frame_stop>(),
         "shot first last end"},
        {"echoes outside a shot are dropped",
         scan_builder().add(echo_packet(1)).add(shot_packet(1, 0, 0)).add<scanlib::line_stop>().add(echo_packet(2)),
         "shot end"},
        {"a UTC-timed shot with field 2 set changes nothing",
         scan_builder()
             .add(shot_packet(1, 0, 0))
             .add(echo_packet(1))
             .add([] {
                 // An immediately called lambda gives a zeroed UTC shot with only f2 set.
                 scanlib::laser_shot_utctime_origin_direction<void> u{};
                 u.f2 = 1;
                 return u;
             }())
             .add(echo_packet(2))
             .add<scanlib::meas_stop>(),
         "shot first last end"},
    };
    for (const auto& c : cases) {
        // A new recorder per case, so no trace or open shot carries over from the case before.
        recorder r;
        c.packets.dispatch(r);
        EXPECT_EQ(r.trace(), c.trace) << c.name;
    }
}

// The end of the input closes the shot in progress as a stop would; a second
// call, or one with no shot open, does nothing.
TEST(XyzsetTrace, EndOfInputClosesTheShotInProgress)
{
    // In the `void_data` case the echoes on both sides of that packet still pair as `first` and
    // `last` of the one shot.
    const trace_case cases[] = {
        {"the last echo of the input", scan_builder().add(shot_packet(1, 0, 0)).add(echo_packet(100)),
         "shot single end"},
        {"two echoes: the held one goes out as the last",
         scan_builder().add(shot_packet(1, 0, 0)).add(echo_packet(100)).add(echo_packet(200)),
         "shot first last end"},
        {"no echo after a rad shot: pseudo echo", scan_builder().add(rad_shot(1, 7)), "shot pseudo end"},
        {"no shot", scan_builder().add(echo_packet(100)), ""},
        {"the shot already closed by a stop",
         scan_builder().add(shot_packet(1, 0, 0)).add(echo_packet(100)).add<scanlib::frame_stop>(),
         "shot single end"},
        {"a void_data packet leaves the shot open",
         scan_builder()
             .add(shot_packet(1, 0, 0))
             .add(echo_packet(100))
             .add<scanlib::void_data>()
             .add(echo_packet(200)),
         "shot first last end"},
    };
    for (const auto& c : cases) {
        recorder r;
        c.packets.dispatch(r);
        // Closes whatever the packets left open, exactly as a stop packet would.
        r.end_of_input();
        EXPECT_EQ(r.trace(), c.trace) << c.name;
        // After the close, the recorder's `target_count` must be back to 0.
        EXPECT_EQ(r.target_count, 0u) << c.name;
        // A second call must leave the trace unchanged.
        r.end_of_input();
        EXPECT_EQ(r.trace(), c.trace) << c.name;
    }
}

TEST(XyzsetTrace, ShotRevisionsCollectTheirFieldsBeforeTheShotIsEvaluated)
{
    recorder r;
    // The second and third arguments of `shot_packet` come back as the line and frame counts. The
    // trace has no `end` because nothing closes the shot yet.
    scan_builder().add(testsupport::units_packet(0.001f, 360000, 360000)).add(shot_packet(5, 1234, 5678)).dispatch(r);
    EXPECT_EQ(r.trace(), "shot");
    EXPECT_EQ(r.line_count, 1234u);
    EXPECT_EQ(r.frame_count, 5678u);
    EXPECT_TRUE(r.measurement_started);

    // A plain shot keeps the counts of the one before.
    scanlib::laser_shot<void> plain;
    plain.f1 = 6;
    // Dispatching into the same recorder extends its trace: the plain shot closes the earlier one
    // and opens its own.
    scan_builder().add(plain).dispatch(r);
    EXPECT_EQ(r.trace(), "shot end shot");
    EXPECT_EQ(r.line_count, 1234u);
    EXPECT_EQ(r.frame_count, 5678u);
    // The base mechanism turned the counts into angles.
    EXPECT_DOUBLE_EQ(r.line_angle, 1234 * r.base_mechanism.line_angle_step);
}

namespace {

// units, a counter sync, and high-resolution PPS pulses at the given seconds.
scan_builder pps_at(std::initializer_list<double> seconds)
{
    scan_builder s;
    for (const double t : seconds) {
        scanlib::pps_sync_hr<void> p;
        // f1 is the tick count at time t, and f2 is t in microseconds plus 1000000. A pulse at t =
        // 2.0 gives 2 × `hr_ticks_per_second` ticks and f2 = 3000000.
        p.f1 = static_cast<std::uint64_t>(t * testsupport::hr_ticks_per_second);
        p.f2 = static_cast<std::uint64_t>(1000000 + t * 1e6);
        s.add(p);
    }
    return s;
}

scanlib::laser_shot_2angles_hr<void> hr_shot(double t)
{
    // An HR shot at time t with both other fields 0.
    return testsupport::shot_hr_packet(static_cast<std::uint64_t>(t * testsupport::hr_ticks_per_second), 0, 0);
}

} // namespace

TEST(XyzsetTrace, SyncToPpsWithholdsTargetsBeforeTheLockAndAtTheFirstShotAfter)
{
    // The argument turns `sync_to_pps` on.
    recorder r(true);
    scan_builder()
        .add(testsupport::units_packet(0.001f, 1000, 1000))
        .add(hr_shot(0.5))
        .add(echo_packet(1))
        .add(echo_packet(2))
        .dispatch(r);
    // Before a rate is accepted: no time, no targets.
    EXPECT_TRUE(std::isnan(r.shot_time));
    // The pulse at 1 s does not lock yet. The shot at 1.2 s closes the 0.5 s shot with `end`
    // alone, so no echo of it is emitted.
    scan_builder().append(pps_at({1.0})).add(hr_shot(1.2)).add(echo_packet(3)).dispatch(r);
    EXPECT_EQ(r.trace(), "shot end shot");
    scan_builder()
        .append(pps_at({2.0}))
        .add(hr_shot(2.1))
        .add(echo_packet(4))
        .add(echo_packet(5))
        .add(hr_shot(2.2))
        .add(echo_packet(6))
        .add<scanlib::meas_stop>()
        .dispatch(r);
    // The pulse at 2 s locks the clock; the shot of 1.2 s is closed without
    // targets, the shot of 2.1 s gives its two echoes.
    EXPECT_EQ(r.trace(), "shot end shot sync end shot first last end shot single end");
    // Two echoes of the 2.1 s shot and one of the 2.2 s shot. The 1.2 s shot is the first after
    // the lock and yields none.
    ASSERT_EQ(r.emitted.size(), 3u);
    EXPECT_TRUE(r.emitted[0].pps_locked);
    EXPECT_NEAR(r.emitted[0].time, 1.0 + 2.1, 1e-9); // pulse times start at 1 s of day
    EXPECT_NEAR(r.emitted[0].time_internal, 2.1, 1e-9);
    EXPECT_NEAR(r.emitted[2].time, 1.0 + 2.2, 1e-9);

    // Without sync_to_pps the times are internal and nothing is withheld.
    recorder plain(false);
    scan_builder()
        .add(testsupport::units_packet(0.001f, 1000, 1000))
        .add(hr_shot(0.5))
        .add(echo_packet(1))
        .add<scanlib::meas_stop>()
        .dispatch(plain);
    EXPECT_EQ(plain.trace(), "shot single end");
    // Without sync the reported time and the internal time are the same value.
    EXPECT_EQ(plain.shot_time, plain.shot_time_internal);
    EXPECT_NEAR(plain.emitted[0].time, 0.5, 1e-9);
}

TEST(XyzsetTrace, EchoGapRecreatesTheBeamsOfItsRunsAndRestoresTheShot)
{
    recorder r;
    scan_builder()
        .add(testsupport::units_packet(0.001f, 1000, 1000))
        .add(hr_shot(0.25))
        .dispatch(r);
    // Set by hand, then snapshotted with the beam state, so the checks after the gap show these
    // values were put back.
    r.line_count = 7;
    r.frame_count = 9;
    const double time = r.shot_time;
    const double origin[3] = {r.beam_origin[0], r.beam_origin[1], r.beam_origin[2]};
    const double direction[3] = {r.beam_direction[0], r.beam_direction[1], r.beam_direction[2]};
    const double la = r.line_angle;

    scanlib::echo_gap_data<void> g;
    g.f1 = static_cast<std::uint64_t>(1.0 * testsupport::hr_ticks_per_second);
    g.f2 = 100;
    g.f3 = 1000;
    g.f4 = static_cast<std::uint64_t>(2.0 * testsupport::hr_ticks_per_second);
    g.f5 = 500;
    g.f6 = 1000;
    g.f7 = 4;
    scanlib::echo_gap_data_record<void> run;
    run.r1 = 1;
    run.r2 = 2;
    g.seq.push_back(run);
    scan_builder().add(g).dispatch(r);

    // One `gap` hook per recreated beam, and the shot stays open.
    EXPECT_EQ(r.trace(), "shot gap gap");
    ASSERT_EQ(r.gap_times.size(), 2u);
    EXPECT_NEAR(r.gap_times[0], 1.25, 1e-9);
    EXPECT_NEAR(r.gap_times[1], 1.5, 1e-9);
    EXPECT_EQ(r.gap_lines, (std::vector<std::uint32_t>{200, 300}));
    EXPECT_EQ(r.shot_time, time);
    EXPECT_EQ(r.line_count, 7u);
    EXPECT_EQ(r.frame_count, 9u);
    EXPECT_EQ(r.line_angle, la);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(r.beam_origin[i], origin[i]);
        EXPECT_EQ(r.beam_direction[i], direction[i]);
    }

    // Counts run backwards modulo 2^32; N = 0 is ignored.
    g.f2 = 10;
    g.f5 = 0; // difference 2^32 - 10
    g.seq[0].r2 = 1;
    scan_builder().add(g).dispatch(r);
    // The difference is 2^32 − 10 = 4294967286. A quarter of it from 10 gives the line of index 1,
    // and r2 = 1 makes it the only beam.
    EXPECT_EQ(r.gap_lines.back(), 10u + static_cast<std::uint32_t>(0.25 * 4294967286.0));
    g.f7 = 0;
    scan_builder().add(g).dispatch(r);
    // With f7 = 0 no hook is added.
    EXPECT_EQ(r.trace(), "shot gap gap gap");
}
