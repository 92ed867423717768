// The rules of the echo filters on hand-computed cases: the dynamic trigger's
// table and two-dimensional forms and how each is selected, the notch
// modification parameters, the notch on legacy echoes, the correction tables
// at their ends and between entries, the revisions of the MTA settings, the
// pulse position modulation packet, and the beam a geometry packet computes
// at once.
#include "recorder.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <type_traits>
#include <vector>

using testsupport::echo_packet;
using testsupport::scan_builder;
using testsupport::shot_hr_packet;
using testsupport::shot_packet;
using xyzset_test::recorder;

namespace {

// 1/1024 m per range count.
constexpr float unit = 0x1p-10f;

scan_builder metres() { return scan_builder().add(testsupport::units_packet(unit, 1024, 1024)); }

scanlib::tvk_parameters<void> parameters(const std::string& json)
{
    scanlib::tvk_parameters<void> p{};
    p.f1 = static_cast<std::uint32_t>(json.size());
    for (const char c : json) {
        scanlib::tvk_parameters_record<void> r{};
        r.r1 = c;
        p.seq.push_back(r);
    }
    return p;
}

// ---------------------------------------------------------- dynamic trigger

// Rows of thra1, del1, dec1, thra2, del2, dec2.
using trigger_rows = std::vector<std::array<float, 6>>;

scanlib::dyntrig<void> trigger_packet(const trigger_rows& rows)
{
    scanlib::dyntrig<void> d{};
    d.f1 = 0.0f;
    d.f2 = 10.0f;
    for (const auto& v : rows) {
        scanlib::dyntrig_record<void> r{};
        r.r1 = v[0];
        r.r2 = v[1];
        r.r3 = v[2];
        r.r4 = v[3];
        r.r5 = v[4];
        r.r6 = v[5];
        d.seq.push_back(r);
    }
    return d;
}

scanlib::tvk_parameters<void> trigger_json(const trigger_rows& rows)
{
    static const char* const keys[] = {"thra1", "del1", "dec1", "thra2", "del2", "dec2"};
    std::string table;
    for (const auto& v : rows) {
        std::string row;
        for (int k = 0; k < 6; ++k) row += std::string(row.empty() ? "" : ",") + "\"" + keys[k] + "\":" + std::to_string(v[k]);
        table += std::string(table.empty() ? "" : ",") + "{" + row + "}";
    }
    return parameters(R"({"xyzset":{"dyntrig":{"offset":0,"scale":10,"table":[)" + table + "]}}}");
}

// One shot of echoes (range in metres, amplitude in hundredths), closed;
// true for every target the trigger marked.
std::vector<bool> marks(scan_builder s, const std::vector<std::pair<int, int>>& echoes)
{
    s.add(shot_packet(100, 0, 0));
    for (const auto& [range, amplitude] : echoes) s.add(echo_packet(range, static_cast<std::uint16_t>(amplitude)));
    s.add<scanlib::meas_stop>();
    recorder r;
    s.dispatch(r);
    std::vector<bool> m;
    for (const auto& t : r.emitted) m.push_back(std::isnan(t.echo_range) && std::isnan(t.vertex[0]));
    EXPECT_EQ(m.size(), echoes.size());
    return m;
}

// Offset 0, scale 10: amplitude a takes row floor(a / 10 + 0.5), the last
// row beyond. With thra1 20, del1 1, dec1 2 a strong echo at 50 m marks a
// later one at 52 m up to 20 - 2 * (52 - 50 - 1) = 18; with thra2 30, del2 3,
// dec2 4 an earlier one at 44 m up to 30 + 4 * (3 + 44 - 50) = 18. Between
// the weak echoes the limits are 20 - 2 * 7 = 6 and 30 + 4 * (3 - 8) = 10.
const std::array<float, 6> row{20, 1, 2, 30, 3, 4};
const std::array<float, 6> idle{0, 0, 0, 0, 0, 0};

TEST(FilterRules, DynamicTriggerTableFormFromPacketOrParameters)
{
    const struct {
        const char* name;
        trigger_rows rows;
        std::vector<std::pair<int, int>> echoes;
        std::vector<bool> marked;
    } cases[] = {
        {"earlier at its limit", {row}, {{44, 1800}, {50, 4000}, {52, 1801}}, {true, false, false}},
        {"later at its limit", {row}, {{44, 1801}, {50, 4000}, {52, 1800}}, {false, false, true}},
        {"earlier beyond the range delay", {row}, {{38, 100}, {50, 4000}}, {false, false}},
        // Amplitude 5 is index 0.5 + 0.5 = 1, amplitude 4.9 index 0.
        {"strong echo of index 1", {idle, row}, {{50, 500}, {52, 100}}, {false, true}},
        {"strong echo of index 0", {idle, row}, {{50, 490}, {52, 100}}, {false, false}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(marks(scan_builder().add(trigger_packet(c.rows)), c.echoes), c.marked) << c.name << ", packet";
        EXPECT_EQ(marks(scan_builder().add(trigger_json(c.rows)), c.echoes), c.marked) << c.name << ", parameters";
    }
}

// Amplitude axis 10, 30; gaps (0, 10) and (0, 20); thresholds (5, 1) and
// (9, 1). A strong echo of 20 lies half-way (w = 0.5): gaps 0 and 15, so a
// gap of 6 m is v = 0.4 into column 0 and the threshold is
// 0.6 * (0.5 * 5 + 0.5 * 9) + 0.4 * (0.5 * 1 + 0.5 * 1) = 4.6.
const std::vector<float> table_2d{10, 0, 5, 10, 1, 30, 0, 9, 20, 1};

template <template <class> class P>
P<void> table_packet(const std::vector<float>& values)
{
    P<void> d{};
    d.f1 = 2;
    for (const float v : values) {
        typename std::remove_reference_t<decltype(d.seq)>::value_type r{};
        r.r1 = v;
        d.seq.push_back(r);
    }
    return d;
}

TEST(FilterRules, DynamicTriggerTwoDimensionalPreTable)
{
    // The pre table acts on earlier echoes only, 6 m before the strong one.
    const scan_builder pre = scan_builder().add(table_packet<scanlib::dyntrig_pre>(table_2d));
    EXPECT_EQ(marks(pre, {{100, 450}, {100, 470}, {106, 2000}, {112, 100}}),
              (std::vector<bool>{true, false, false, false}));
    // After the strong echo nothing is marked by the pre table.
    EXPECT_EQ(marks(pre, {{106, 2000}, {112, 100}}), (std::vector<bool>{false, false}));
}

// The form a later configuration leaves selected. The shot: a strong echo
// of 20 at 100 m, then 4.5 and 4.7 at 106 m and 1 at 120 m. The post table
// marks 4.5 only (threshold 4.6); the table form (row 0) marks every later
// echo up to 20 - 2 * (6 - 1) = 10, so both at 106 m.
TEST(FilterRules, DynamicTriggerFormSelection)
{
    const std::vector<std::pair<int, int>> shot{{100, 2000}, {106, 450}, {106, 470}, {120, 100}};
    const std::vector<bool> two_d{false, true, false, false};
    const std::vector<bool> table{false, true, true, false};
    const auto post = table_packet<scanlib::dyntrig_post>(table_2d);
    const struct {
        const char* name;
        scan_builder packets;
        std::vector<bool> marked;
    } cases[] = {
        {"post table", scan_builder().add(post), two_d},
        {"dyntrig packet after the post table", scan_builder().add(post).add(trigger_packet({row})), two_d},
        {"post table after a dyntrig packet", scan_builder().add(trigger_packet({row})).add(post), two_d},
        {"parameters after the post table", scan_builder().add(post).add(trigger_json({row})), table},
    };
    for (const auto& c : cases) EXPECT_EQ(marks(c.packets, shot), c.marked) << c.name;
}

// ------------------------------------------------------------------- notch

scanlib::calib_table<void> calib(std::uint16_t id, double y_scale, std::vector<std::pair<int, int>> pairs)
{
    scanlib::calib_table<void> c{};
    c.f1 = id;
    c.f2 = 1.0;
    c.f4 = y_scale;
    for (const auto& [x, y] : pairs) {
        scanlib::calib_table_record<void> r{};
        r.r1 = static_cast<std::int16_t>(x);
        r.r2 = static_cast<std::int16_t>(y);
        c.seq.push_back(r);
    }
    return c;
}

// P1..P5 = 2, 0.5, 4, 3, 2 on a circle of 1024 line counts (entries at 0,
// 90, ..., 360 degrees). Table 20: centre 10 + 9 i m; table 21: 1, so
// s = 1 + P1 = 3; table 14: 0.5, half-width 0.5 * P3 + P2 = 2.5 m; table 15:
// 2, limit s + 2 * P5 + P4 = 10 = 1000 amplitude counts. In counts:
// (7.5 + 9 i) * 1024 and (12.5 + 9 i) * 1024.
TEST(FilterRules, NotchModificationParametersInTheirPlaces)
{
    scanlib::notch_filter_modification_parameters<void> mod{};
    mod.f1 = 2.0f;
    mod.f2 = 0.5f;
    mod.f3 = 4.0f;
    mod.f4 = 3.0f;
    mod.f5 = 2.0f;
    scan_builder s = metres();
    s.add(testsupport::wheel_packet()).add(mod);
    s.add(calib(20, 0.1, {{0, 100}, {360, 460}}));
    s.add(calib(21, 1.0, {{0, 1}, {360, 1}}));
    s.add(calib(14, 0.5, {{0, 1}, {10, 1}}));
    s.add(calib(15, 1.0, {{0, 2}, {10, 2}}));
    s.add(shot_packet(100, 300, 0));
    recorder r;
    s.dispatch(r);
    EXPECT_EQ(r.notch_min_table, (std::vector<std::int32_t>{7680, 16896, 26112, 35328, 44544}));
    EXPECT_EQ(r.notch_max_table, (std::vector<std::int32_t>{12800, 22016, 31232, 40448, 49664}));
    EXPECT_EQ(r.notch_amplitude_table, (std::vector<std::uint16_t>(5, 1000)));
}

template <template <class> class P>
P<void> legacy(std::int32_t range, std::uint16_t amplitude)
{
    P<void> e{};
    e.f1 = range;
    e.f2 = amplitude;
    return e;
}

// The caller's window 10 to 20 m, 5 dB: counts 10240 to 20480, amplitudes
// up to 500. Legacy echoes are dropped in it like the others.
TEST(FilterRules, NotchOnLegacyEchoes)
{
    const std::vector<std::pair<int, int>> echoes{{10239, 0},   {10240, 500}, {15000, 500},
                                                  {15000, 501}, {20480, 500}, {20481, 0}};
    const std::vector<int> passing{10239, 15000, 20481};
    const struct {
        const char* name;
        scan_builder (*build)(const std::vector<std::pair<int, int>>&);
    } kinds[] = {
        {"laser_echo",
         [](const std::vector<std::pair<int, int>>& e) {
             scan_builder s;
             for (const auto& [c, a] : e) s.add(legacy<scanlib::laser_echo>(c, static_cast<std::uint16_t>(a)));
             return s;
         }},
        {"laser_echo_sw",
         [](const std::vector<std::pair<int, int>>& e) {
             scan_builder s;
             for (const auto& [c, a] : e) s.add(legacy<scanlib::laser_echo_sw>(c, static_cast<std::uint16_t>(a)));
             return s;
         }},
    };
    for (const auto& k : kinds) {
        recorder r;
        r.set_notch_filter(10, 20, 5);
        scan_builder s = metres();
        s.add(shot_packet(100, 0, 0)).append(k.build(echoes)).add<scanlib::meas_stop>().dispatch(r);
        std::vector<int> out;
        for (const auto& t : r.emitted) out.push_back(static_cast<int>(std::lround(t.echo_range / unit)));
        EXPECT_EQ(out, passing) << k.name;
    }

    // A notched laser_echo_qual leaves no quality behind for the next echo.
    scanlib::laser_echo_qual<void> q{};
    q.f1 = 15000;
    q.f2 = 500;
    q.f3 = 5;
    q.f4 = 9;
    recorder r;
    r.set_notch_filter(10, 20, 5);
    scan_builder s = metres();
    s.add(shot_packet(100, 0, 0)).add(q).add(legacy<scanlib::laser_echo>(15000, 501)).add<scanlib::meas_stop>();
    s.dispatch(r);
    ASSERT_EQ(r.emitted.size(), 1u);
    EXPECT_EQ(r.emitted[0].deviation, 0.0f);
    EXPECT_FALSE(r.emitted[0].qual_flag0);
    EXPECT_FALSE(r.emitted[0].qual_flag2);
}

// ------------------------------------------------------- correction tables

std::vector<double> ranges(const scan_builder& setup, const std::vector<std::pair<int, int>>& echoes)
{
    scan_builder s = metres();
    s.append(setup).add(shot_packet(100, 0, 0));
    for (const auto& [c, a] : echoes) s.add(echo_packet(c, static_cast<std::uint16_t>(a)));
    s.add<scanlib::meas_stop>();
    recorder r;
    s.dispatch(r);
    std::vector<double> out;
    for (const auto& t : r.emitted) out.push_back(t.echo_range);
    return out;
}

// Step 1 dB = 100 amplitude counts; entries 10, 20, 30, 40 range counts. The
// entry is amplitude / 100 truncated while 3 * 100 > amplitude.
TEST(FilterRules, AmplitudeTableAtItsEnds)
{
    scanlib::arange_table<void> a{};
    a.f1 = 1.0f;
    for (const short v : {10, 20, 30, 40}) {
        scanlib::arange_table_record<void> x{};
        x.r1 = v;
        a.seq.push_back(x);
    }
    const struct {
        int amplitude;
        int correction;
    } cases[] = {{0, 0}, {1, 10}, {99, 10}, {100, 20}, {299, 30}, {300, 0}, {301, 0}};
    std::vector<std::pair<int, int>> echoes;
    std::vector<double> expected;
    for (const auto& c : cases) {
        echoes.emplace_back(4096, c.amplitude);
        expected.push_back((4096 + c.correction) * double{unit});
    }
    EXPECT_EQ(ranges(scan_builder().add(a), echoes), expected);
}

// Step 2048 counts = 2 m; entries 0, 1, 4, 3 m. At r0 the correction is
// (1 - f) * e[i] + f * e[i + 1], i = r0 / 2, f = (r0 mod 2) / 2.
TEST(FilterRules, RangeTableBetweenEntries)
{
    scanlib::nrange_table<void> n{};
    for (const short v : {0, 1024, 4096, 3072}) {
        scanlib::nrange_table_record<void> x{};
        x.r1 = v;
        n.seq.push_back(x);
    }
    const struct {
        double r0, corrected;
    } cases[] = {
        {0.5, 0.5 + 0.75 * 0 + 0.25 * 1},
        {2.5, 2.5 + 0.75 * 1 + 0.25 * 4},
        {3.5, 3.5 + 0.25 * 1 + 0.75 * 4},
        {5.5, 5.5 + 0.25 * 4 + 0.75 * 3},
    };
    std::vector<std::pair<int, int>> echoes;
    std::vector<double> expected;
    for (const auto& c : cases) {
        echoes.emplace_back(static_cast<int>(c.r0 * 1024), 100);
        expected.push_back(c.corrected);
    }
    EXPECT_EQ(ranges(scan_builder().add(n), echoes), expected);
}

// --------------------------------------------------------- range ambiguity

// Fixed zone 2, three shots 20971520 ticks apart (4e-6 s, 600 m): an echo
// at 30 m belongs to the shot one back, at 630 m.
TEST(FilterRules, MtaSettingsRevisions)
{
    scanlib::mta_settings_1<void> m1{};
    m1.f1 = 2;
    m1.f4 = 600.0f;
    scanlib::mta_settings_2<void> m2{};
    m2.f1 = 2;
    m2.f4 = 600.0f;
    scanlib::mta_settings_3<void> m3{};
    m3.f1 = 2;
    m3.f4 = 600.0f;
    scanlib::mta_settings_3<void> m3_off = m3;
    m3.f7 = 3;
    const struct {
        const char* name;
        scan_builder packet;
        unsigned zone;
        double range;
    } cases[] = {
        {"mta_settings_1", scan_builder().add(m1), 1, 630},
        {"mta_settings_2 through mta_settings_1", scan_builder().add(m2), 1, 630},
        {"mta_settings_3 with field 7 = 3", scan_builder().add(m3), 1, 630},
        {"mta_settings_3 with field 7 = 0", scan_builder().add(m3_off), 0, 30},
    };
    for (const auto& c : cases) {
        scan_builder s = c.packet;
        for (unsigned i = 0; i < 3; ++i) s.add(shot_hr_packet(1000000 + i * std::uint64_t{20971520}, 0, 0));
        s.add(echo_packet(30)).add<scanlib::meas_stop>();
        recorder r;
        s.dispatch(r);
        ASSERT_EQ(r.emitted.size(), 1u) << c.name;
        EXPECT_EQ(r.emitted[0].mta_zone, c.zone) << c.name;
        EXPECT_NEAR(r.emitted[0].echo_range, c.range, 1e-6) << c.name;
    }
}

// Field 1 counts the intervals, field 2 is the number of modulation
// amplitudes; a count beyond the sequence takes all of it.
TEST(FilterRules, PulsePositionModulation)
{
    const struct {
        std::uint16_t count, amplitudes;
        std::vector<double> intervals;
    } cases[] = {{2, 5, {1.5, 2.5}}, {7, 3, {1.5, 2.5, 3.5}}, {0, 4, {}}};
    for (const auto& c : cases) {
        scanlib::pulse_position_modulation<void> p{};
        p.f1 = c.count;
        p.f2 = c.amplitudes;
        for (const float v : {1.5f, 2.5f, 3.5f}) {
            scanlib::pulse_position_modulation_record<void> e{};
            e.r1 = v;
            p.seq.push_back(e);
        }
        recorder r;
        scan_builder().add(p).dispatch(r);
        EXPECT_EQ(r.pulse_num_mod_ampl, c.amplitudes) << c.count;
        EXPECT_EQ(r.ppm_intervals, c.intervals) << c.count;
    }
}

// ------------------------------------------------------------- geometries

// After a shot at line 30 and frame 90 degrees, a device_geometry or
// device_geometry_5 packet computes the beam for those counts at once: the
// beam the next shot with the same counts gets. A device_geometry_2 packet
// leaves the beam alone. The one-facet wheel (laser along +z from the axis,
// facet facing -z through it) sends the beam along (-sin 60, 0, -cos 60)
// turned by 90 degrees about z: (0, -sqrt(3)/2, -1/2).
TEST(FilterRules, GeometryPacketsComputeTheBeamAtOnce)
{
    auto wheel = testsupport::wheel_packet();
    wheel.f1 = {0, 0, 0};
    wheel.f5 = 0;
    wheel.seq.resize(1);
    wheel.seq[0].r1 = 0;
    wheel.seq[0].r3 = -1;
    wheel.seq[0].r4 = 0;
    scanlib::device_geometry_5<void> gimbal{};
    gimbal.f2 = {0, 0, 1};
    gimbal.f4 = {1, 0, 0};
    gimbal.f6 = {0, 1, 0};
    gimbal.f7 = {0, 0, -1};
    gimbal.f8 = 0.05f;
    scanlib::device_geometry_2<void> wedge{};
    wedge.f2 = {0, 0, 1};
    wedge.f4 = {0, 0, 1};
    wedge.f5 = {0.1f, 0, 1};
    wedge.f6 = {-0.1f, 0, 1};
    wedge.f7 = 0.01f;
    wedge.f8 = 1.5f;
    const struct {
        const char* name;
        scan_builder packet;
        bool computes;
    } cases[] = {
        {"device_geometry", scan_builder().add(wheel), true},
        {"device_geometry_5", scan_builder().add(gimbal), true},
        {"device_geometry_2", scan_builder().add(wedge), false},
    };
    const scan_builder first =
        scan_builder().add(testsupport::units_packet(unit, 360, 360)).add(shot_packet(1000, 30, 90));
    for (const auto& c : cases) {
        recorder r;
        first.dispatch(r);
        const std::array<double, 3> before{r.beam_direction[0], r.beam_direction[1], r.beam_direction[2]};
        c.packet.dispatch(r);
        const std::array<double, 3> at_once{r.beam_direction[0], r.beam_direction[1], r.beam_direction[2]};
        const std::array<double, 3> origin{r.beam_origin[0], r.beam_origin[1], r.beam_origin[2]};
        scan_builder().add(shot_packet(2000, 30, 90)).dispatch(r);
        const std::array<double, 3> next{r.beam_direction[0], r.beam_direction[1], r.beam_direction[2]};
        EXPECT_NE(next, before) << c.name;
        EXPECT_EQ(at_once, c.computes ? next : before) << c.name;
        if (c.computes) {
            EXPECT_EQ(origin, (std::array<double, 3>{r.beam_origin[0], r.beam_origin[1], r.beam_origin[2]})) << c.name;
        }
    }
    recorder r;
    first.dispatch(r);
    scan_builder().add(wheel).dispatch(r);
    EXPECT_NEAR(r.beam_direction[0], 0.0, 1e-7);
    EXPECT_NEAR(r.beam_direction[1], -std::sqrt(3.0) / 2, 1e-7);
    EXPECT_NEAR(r.beam_direction[2], -0.5, 1e-7);
}

} // namespace
