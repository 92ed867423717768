// Targets computed on paper: beams of the base mechanism and of a one-facet
// wheel, the range offset, the correction tables, legacy echoes, UTC-timed
// shots and the default text output.
#include "recorder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <sstream>

using testsupport::echo_packet;
using testsupport::scan_builder;
using testsupport::shot_packet;
using xyzset_test::recorder;

namespace {

// 1/1024 m per range count: ranges in whole counts are exact.
constexpr float unit = 0.0009765625f;
// 2^-20 s per tick: 1048576 ticks are one second.
constexpr float tick = 9.5367431640625e-07f;

// Units with 360 counts per circle: line and frame counts are degrees.
scan_builder degrees() { return scan_builder().add(testsupport::units_packet(unit, 360, 360, tick)); }

scanlib::tvk_parameters<void> parameters(const std::string& json)
{
    scanlib::tvk_parameters<void> p;
    p.f1 = static_cast<std::uint32_t>(json.size());
    for (const char c : json) {
        scanlib::tvk_parameters_record<void> r;
        r.r1 = c;
        p.seq.push_back(r);
    }
    return p;
}

void expect_vertex(const scanlib::target& t, double x, double y, double z)
{
    EXPECT_NEAR(t.vertex[0], x, 2e-6);
    EXPECT_NEAR(t.vertex[1], y, 2e-6);
    EXPECT_NEAR(t.vertex[2], z, 2e-6);
}

// One shot at line 60, frame 30 degrees with the given echoes, closed.
std::unique_ptr<recorder> one_shot(const scan_builder& setup, std::initializer_list<scanlib::echo<void>> echoes)
{
    auto r = std::make_unique<recorder>();
    scan_builder s = degrees();
    s.append(setup);
    s.add(shot_packet(1048576, 60, 30));
    for (const auto& e : echoes) s.add(e);
    s.add<scanlib::meas_stop>();
    s.dispatch(*r);
    return r;
}

const double s3 = std::sqrt(3.0);

} // namespace

TEST(XyzsetTargets, BaseMechanismPlacesAnEchoAlongItsBeam)
{
    const auto r = one_shot({}, {echo_packet(4096, 250, -50, 5, 3)});
    ASSERT_EQ(r->emitted.size(), 1u);
    const scanlib::target& t = r->emitted[0];
    // Direction (3/4, sqrt(3)/4, 1/2) at 4 m.
    expect_vertex(t, 3.0, s3, 2.0);
    EXPECT_EQ(t.echo_range, 4.0);
    EXPECT_EQ(t.mta_zone, 0u);
    EXPECT_EQ(t.time, 1.0);
    EXPECT_EQ(t.time_internal, 1.0);
    EXPECT_FLOAT_EQ(t.amplitude, 2.5f);
    EXPECT_FLOAT_EQ(t.reflectance, -0.5f);
    EXPECT_EQ(t.deviation, 3.0f);
    EXPECT_TRUE(t.qual_flag0);
    EXPECT_TRUE(t.qual_flag2);
    EXPECT_FALSE(t.sw_echo);
    EXPECT_FALSE(t.pps_locked);
    EXPECT_TRUE(std::isnan(t.shot_value));
    EXPECT_EQ(t.facet, 0u);
    EXPECT_EQ(t.segment, 0u);
}

TEST(XyzsetTargets, OneFacetWheelReflectsTheLaser)
{
    // Laser along +z from the axis, a facet facing -z through the axis: at
    // line angle l the beam leaves along (-sin 2l, 0, -cos 2l), then the
    // frame turns it about z.
    auto g = testsupport::wheel_packet();
    g.f1 = {0, 0, 0};
    g.f5 = 0;
    g.seq.resize(1);
    g.seq[0].r1 = 0;
    g.seq[0].r3 = -1;
    g.seq[0].r4 = 0;
    recorder r;
    scan_builder s = degrees();
    s.add(g).add(shot_packet(1048576, 30, 90)).add(echo_packet(4096)).add<scanlib::meas_stop>();
    s.dispatch(r);
    ASSERT_EQ(r.emitted.size(), 1u);
    expect_vertex(r.emitted[0], 0.0, -2 * s3, -2.0);
    EXPECT_EQ(r.emitted[0].facet, 0u);
    EXPECT_NEAR(r.line_angle, M_PI / 6, 1e-12);
    EXPECT_NEAR(r.frame_angle, M_PI / 2, 1e-12);
}

TEST(XyzsetTargets, RangeOffsetFromTheParameters)
{
    const auto r = one_shot(scan_builder().add(parameters(R"({"xyzset":{"delta_rg":0.5}})")),
                                {echo_packet(4096)});
    EXPECT_EQ(r->delta_rg, 0.5);
    ASSERT_EQ(r->emitted.size(), 1u);
    EXPECT_EQ(r->emitted[0].echo_range, 4.5);
    expect_vertex(r->emitted[0], 4.5 * 0.75, 4.5 * s3 / 4, 2.25);
}

TEST(XyzsetTargets, AmplitudeTableCorrectsInWholeSteps)
{
    // Step 1 dB = 100 counts; entries 10, 20, 30, 40 range counts.
    scanlib::arange_table<void> a;
    a.f1 = 1.0f;
    for (const short v : {10, 20, 30, 40}) {
        scanlib::arange_table_record<void> x;
        x.r1 = v;
        a.seq.push_back(x);
    }
    const auto r = one_shot(scan_builder().add(a), {echo_packet(4096, 150), echo_packet(4096, 350),
                                                        echo_packet(4096, 0), echo_packet(4096, 50)});
    ASSERT_EQ(r->emitted.size(), 4u);
    EXPECT_EQ(r->emitted[0].echo_range, (4096 + 20) * double(unit));
    EXPECT_EQ(r->emitted[1].echo_range, 4.0); // at or beyond the table's end
    EXPECT_EQ(r->emitted[2].echo_range, 4.0); // amplitude 0
    EXPECT_EQ(r->emitted[3].echo_range, (4096 + 10) * double(unit));
}

TEST(XyzsetTargets, RangeTableInterpolatesBetweenEntries)
{
    // Step 2048 counts = 2 m; entries 0, 1, 2, 3 m.
    scanlib::nrange_table<void> n{};
    for (const short v : {0, 1024, 2048, 3072}) {
        scanlib::nrange_table_record<void> x;
        x.r1 = v;
        n.seq.push_back(x);
    }
    const auto r = one_shot(scan_builder().add(n), {echo_packet(3072), echo_packet(6144), echo_packet(-100)});
    EXPECT_EQ(r->nrange_delta, 2.0f);
    EXPECT_EQ(r->nrange, (std::vector<float>{0, 1, 2, 3}));
    ASSERT_EQ(r->emitted.size(), 3u);
    EXPECT_EQ(r->emitted[0].echo_range, 3.0 + 0.5 * 1 + 0.5 * 2);
    EXPECT_EQ(r->emitted[1].echo_range, 6.0);  // (4 - 1) * 2 is not beyond 6
    EXPECT_EQ(r->emitted[2].echo_range, -100 * double(unit));
}

TEST(XyzsetTargets, RangeTableIndexStaysInsideWhenTheFloatProductRoundsUp)
{
    // 3 * 0.0411f rounds up in single precision, so the limit test passes
    // for a range whose index is the last entry; there is nothing to its
    // right to interpolate with, and the range stays uncorrected.
    const auto r = one_shot(
        scan_builder().add(parameters(
            R"({"xyzset":{"nrange":[1,1,1,1],"nrange_delta":0.0411,"delta_rg":0.12329999916255474}})")),
        {echo_packet(0)});
    ASSERT_EQ(r->emitted.size(), 1u);
    EXPECT_EQ(r->emitted[0].echo_range, 0.12329999916255474);
}

TEST(XyzsetTargets, ReflectanceTableInterpolatesAndExtrapolatesLogarithmically)
{
    const auto table = R"({"xyzset":{"refltab":[1,2,3,4,5],"refltab_delta":10}})";
    const auto r = one_shot(scan_builder().add(parameters(table)),
                                {echo_packet(45 * 1024, 100, -50), echo_packet(15 * 1024, 100, -50)});
    ASSERT_EQ(r->emitted.size(), 2u);
    EXPECT_FLOAT_EQ(r->emitted[0].reflectance, static_cast<float>(-0.5 + 5 + 20 * std::log10(45.0 / 40.0)));
    EXPECT_FLOAT_EQ(r->emitted[1].reflectance, -0.5f + 2.5f);

    // Attenuation adds 8.68589 dB per unit and metre, over the absolute range.
    scanlib::atmosphere_3<void> atm{};
    atm.f8 = 2.0f; // 0.002
    const auto a = one_shot(scan_builder().add(parameters(table)).add(atm), {echo_packet(-15 * 1024, 100, -50)});
    ASSERT_EQ(a->emitted.size(), 1u);
    EXPECT_FLOAT_EQ(a->emitted[0].reflectance, static_cast<float>(-0.5 + 2.5 + 8.68589 * 0.002 * 15));

    // The packet form: step 2^24 range units / field 1, entries negated, the
    // last element dropped.
    scanlib::reftab_table<void> t;
    t.f1 = 1024;
    for (const short v : {100, 200, 300, 400, 999}) {
        scanlib::reftab_table_record<void> x;
        x.r1 = v;
        t.seq.push_back(x);
    }
    const auto p = one_shot(scan_builder().add(t), {echo_packet(8 * 1024, 100, 0)});
    EXPECT_EQ(p->refltab_delta, 16.0f);
    EXPECT_EQ(p->refltab, (std::vector<float>{-1, -2, -3, -4}));
    EXPECT_FLOAT_EQ(p->emitted[0].reflectance, -1.5f);

    // A table without a usable step or with one entry gives no reflectance.
    t.f1 = 0;
    EXPECT_TRUE(std::isnan(one_shot(scan_builder().add(t), {echo_packet(1024)})->emitted[0].reflectance));
    const auto one = R"({"xyzset":{"refltab":[5],"refltab_delta":10}})";
    EXPECT_TRUE(std::isnan(one_shot(scan_builder().add(parameters(one)), {echo_packet(1024)})->emitted[0].reflectance));
}

TEST(XyzsetTargets, EchoOneAddsAmplitudeToReflectanceWrapping)
{
    scanlib::echo_1<void> e;
    e.f1 = 1024;
    e.f2 = 30000;
    e.f3 = 10000;
    e.f4 = 0;
    e.f5 = 0;
    recorder r;
    degrees().add(shot_packet(1, 60, 30)).add(e).add<scanlib::meas_stop>().dispatch(r);
    ASSERT_EQ(r.emitted.size(), 1u);
    EXPECT_FLOAT_EQ(r.emitted[0].reflectance, -25536 * 0.01f);
}

TEST(XyzsetTargets, RangeCountPlusCorrectionWrapsWithoutOverflow)
{
    scanlib::arange_table<void> a;
    a.f1 = 1.0f;
    for (const short v : {100, 100}) {
        scanlib::arange_table_record<void> x;
        x.r1 = v;
        a.seq.push_back(x);
    }
    const auto r = one_shot(scan_builder().add(a), {echo_packet(2147483647, 50)});
    ASSERT_EQ(r->emitted.size(), 1u);
    EXPECT_EQ(r->emitted[0].echo_range, (-2147483647.0 - 1 + 99) * double(unit));
}

TEST(XyzsetTargets, LegacyEchoesKeepTheirQualityForTheShot)
{
    scanlib::laser_echo_qual<void> q;
    q.f1 = 4096;
    q.f2 = 250;
    q.f3 = 5;
    q.f4 = 7;
    scanlib::laser_echo<void> plain;
    plain.f1 = 2048;
    plain.f2 = 100;
    scanlib::laser_echo_sw<void> sw;
    sw.f1 = 1024;
    sw.f2 = 33;
    recorder r;
    degrees()
        .add(shot_packet(1048576, 60, 30))
        .add(echo_packet(1024))
        .add(shot_packet(2 * 1048576, 60, 30))
        .add(q)
        .add(plain)
        .add(shot_packet(3 * 1048576, 60, 30))
        .add(plain)
        .add(sw)
        .add<scanlib::meas_stop>()
        .dispatch(r);
    ASSERT_EQ(r.emitted.size(), 5u);
    const auto& a = r.emitted[1];
    expect_vertex(a, 3.0, s3, 2.0);
    EXPECT_EQ(a.echo_range, 4.0);
    EXPECT_FLOAT_EQ(a.amplitude, 2.5f);
    EXPECT_TRUE(std::isnan(a.reflectance));
    EXPECT_EQ(a.deviation, 7.0f);
    EXPECT_TRUE(a.qual_flag0 && a.qual_flag2);
    EXPECT_EQ(a.time, 2.0);
    // Written fresh: nothing of the earlier shot's echo in the same slot.
    EXPECT_EQ(a.time_internal, 0.0);
    const auto& b = r.emitted[2];
    EXPECT_EQ(b.echo_range, 2.0);
    EXPECT_EQ(b.deviation, 7.0f);
    EXPECT_TRUE(b.qual_flag0 && b.qual_flag2);
    // The close cleared the quality.
    const auto& c = r.emitted[3];
    EXPECT_EQ(c.deviation, 0.0f);
    EXPECT_FALSE(c.qual_flag0 || c.qual_flag2);
    const auto& d = r.emitted[4];
    EXPECT_TRUE(d.sw_echo);
    EXPECT_EQ(d.amplitude, 33.0f);
    EXPECT_EQ(d.reflectance, 0.0f);
    EXPECT_EQ(d.echo_range, 1.0);
    EXPECT_EQ(r.kinds, (std::vector<scanlib::xyzset::echo_type>{scanlib::xyzset::single, scanlib::xyzset::first,
                                                                 scanlib::xyzset::last, scanlib::xyzset::first,
                                                                 scanlib::xyzset::last}));
}

TEST(XyzsetTargets, PseudoEchoLiesOnTheBeam)
{
    scanlib::laser_shot_2angles_rad<void> s;
    s.f1 = 1048576;
    s.f2 = 60;
    s.f3 = 30;
    s.f4 = 12;
    recorder r;
    degrees().add(s).add<scanlib::line_stop>().dispatch(r);
    ASSERT_EQ(r.emitted.size(), 1u);
    const auto& t = r.emitted[0];
    EXPECT_EQ(t.echo_range, 0.35);
    expect_vertex(t, 0.35 * 0.75, 0.35 * s3 / 4, 0.175);
    EXPECT_FLOAT_EQ(t.amplitude, 0.01f);
    EXPECT_TRUE(std::isnan(t.reflectance));
    EXPECT_EQ(t.shot_value, 12.0f);
    EXPECT_EQ(t.time, 1.0);
}

TEST(XyzsetTargets, UtcTimedShotTakesItsBeamFromThePacket)
{
    scanlib::units_4<void> u{};
    u.f1 = unit;
    u.f2 = 360;
    u.f3 = 360;
    u.f4 = tick;
    u.f5 = 0.01f;
    u.f6 = 1.9073486328125e-13f;
    u.f7 = 49;
    u.f8 = 0.5f;
    scanlib::laser_shot_utctime_origin_direction<void> shot{};
    shot.f1 = 7;
    shot.f2 = 0;
    shot.f3 = {16384, 0, -8192};
    shot.f4 = {0, 4194304, 0};
    recorder r;
    scan_builder().add(u).add(shot).add(echo_packet(4096)).add<scanlib::meas_stop>().dispatch(r);
    ASSERT_EQ(r.emitted.size(), 1u);
    expect_vertex(r.emitted[0], 1.0, 4.0, -0.5);
    EXPECT_EQ(r.emitted[0].time, 3.5);
    EXPECT_EQ(r.emitted[0].time_internal, 3.5);
    EXPECT_EQ(r.utc_origin_unit, 6.103515625e-05);
    EXPECT_EQ(r.utc_direction_unit, 2.384185791015625e-07);

    // Before units_4 the UTC units are unknown: NaN time and beam.
    recorder early;
    scan_builder().add(shot).add(echo_packet(4096)).add<scanlib::meas_stop>().dispatch(early);
    ASSERT_EQ(early.emitted.size(), 1u);
    EXPECT_TRUE(std::isnan(early.emitted[0].time));
    EXPECT_TRUE(std::isnan(early.emitted[0].vertex[0]));
}

TEST(XyzsetTargets, DefaultHookWritesAHeaderAndOneLinePerTarget)
{
    std::ostringstream text;
    scanlib::xyzset x(text, false);
    degrees()
        .add(shot_packet(1048576, 60, 30))
        .add(echo_packet(4096, 250, -50, 0, 3))
        .add(echo_packet(8192, 1234, 0, 0, -1))
        .add<scanlib::meas_stop>()
        .dispatch(x);
    EXPECT_EQ(text.str(),
              "X, Y, Z, targetcount, time, echo_range, amplitude, reflectance, deviation, red, green, blue, "
              "temperature\n"
              "         3, 1.7320508,         2,0,1,4,2.5,-0.5,3\n"
              "         6, 3.4641016,         4,1,1,8,12.34,0,-1\n");

    // Without a stream: no text, no failure.
    scanlib::xyzset quiet(false);
    degrees().add(shot_packet(1, 60, 30)).add(echo_packet(4096)).add<scanlib::meas_stop>().dispatch(quiet);
    EXPECT_TRUE(quiet.header_written);
}
