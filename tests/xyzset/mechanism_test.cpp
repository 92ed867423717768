// Scan mechanisms made from device-geometry packets: kinds, failures, and
// the mechanism each scan segment uses.
#include "recorder.hpp"

#include "../support/frames.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>

using scanlib::beamguide;
using testsupport::scan_builder;
using xyzset_test::recorder;

namespace {

// Builds a one-packet scan from the support library's wheel packet; alone it yields kind 1, and
// the table below shows it is the base that exit panes, windows, scan cones, biaxial and
// facet-surface packets accept.
scan_builder wheel() { return scan_builder().add(testsupport::wheel_packet()); }

// Fields not set here stay zero from the value-initialisation; the table shows this packet yields
// kind 2 and accepts a scan cone (kind 11) but makes an exit pane, window or facet surface fail.
scan_builder wedge()
{
    scanlib::device_geometry_2<void> d{};
    d.f2 = {0, 0, 1};
    d.f4 = {0, 0, 1};
    d.f5 = {0.1f, 0, 1};
    d.f6 = {-0.1f, 0, 1};
    d.f7 = 0.01f;
    d.f8 = 1.5f;
    return scan_builder().add(d);
}

// Reuses the wheel packet's first four fields and every record, then sets f5 and f6 to its own
// vectors; alone it gives kind 4, and a following window turns it into kind 9.
scan_builder deflection_wheel()
{
    const auto w = testsupport::wheel_packet();
    scanlib::device_geometry_3<void> d{};
    d.f1 = w.f1;
    d.f2 = w.f2;
    d.f3 = w.f3;
    d.f4 = w.f4;
    d.f5 = {0, 0, -1};
    d.f6 = {0, 0.7f, 0.7f};
    // Records are copied field by field because the record types differ; each wheel record becomes
    // one record here, in the same order.
    for (const auto& r : w.seq) {
        scanlib::device_geometry_3_record<void> x;
        x.r1 = r.r1;
        x.r2 = r.r2;
        x.r3 = r.r3;
        x.r4 = r.r4;
        d.seq.push_back(x);
    }
    return scan_builder().add(d);
}

// Same copy into a device_geometry_4 packet with five fields taken from the wheel; the case
// "nodding wheel is a wheel" shows an exit pane accepts it as its base and yields kind 3.
scan_builder nodding_wheel()
{
    const auto w = testsupport::wheel_packet();
    scanlib::device_geometry_4<void> d{};
    d.f1 = w.f1;
    d.f2 = w.f2;
    d.f3 = w.f3;
    d.f4 = w.f4;
    d.f5 = w.f5;
    d.f6 = {0, 0, -1};
    d.f7 = {1, 0, 0};
    d.f8 = 0;
    d.f9 = 0;
    d.f10 = 1;
    d.f11 = 0.1f;
    for (const auto& r : w.seq) {
        scanlib::device_geometry_4_record<void> x;
        x.r1 = r.r1;
        x.r2 = r.r2;
        x.r3 = r.r3;
        x.r4 = r.r4;
        d.seq.push_back(x);
    }
    return scan_builder().add(d);
}

// f8 is the value that the segment test varies per gimbal so each one gives a different beam
// origin; alone this packet yields kind 8 and a scan cone on it fails.
scan_builder gimbal()
{
    scanlib::device_geometry_5<void> d{};
    d.f2 = {0, 0, 1};
    d.f4 = {1, 0, 0};
    d.f6 = {0, 1, 0};
    d.f7 = {0, 0, -1};
    d.f8 = 0.05f;
    return scan_builder().add(d);
}

// Needs a wheel before it: alone, after a wedge or after a header it fails with the missing
// device_geometry fault and leaves the list unchanged.
scan_builder exit_pane()
{
    scanlib::device_geometry_1<void> d{};
    d.f1 = 0.005f;
    d.f2 = 1.5f;
    d.f3 = {0, 0, 1};
    return scan_builder().add(d);
}

// Three records at r = 0, 10 and 20 with r2 = 0.001 * r, so r2 is 0, 0.01 and 0.02.
scan_builder biaxial()
{
    scanlib::biaxial_geometry<void> d{};
    d.f1 = {1, 0, 0};
    for (float r : {0.0f, 10.0f, 20.0f}) {
        scanlib::biaxial_geometry_record<void> x;
        x.r1 = r;
        x.r2 = 0.001f * r;
        d.seq.push_back(x);
    }
    return scan_builder().add(d);
}

// nodes zero-valued records are pushed; the default of 4 is what the cases accept.
scan_builder window(unsigned nodes = 4)
{
    scanlib::device_geometry_6<void> d{};
    d.f1 = {1, 0, 0};
    d.f2 = {0, 1, 0};
    d.f3 = -1.0f;
    d.f4 = 0.5f;
    for (unsigned k = 0; k < nodes; ++k) d.seq.push_back(scanlib::device_geometry_6_record<void>{});
    return scan_builder().add(d);
}

// The default of 4 nodes builds; the case "scan cone of three nodes" shows 3 fails with
// "scanconedistortion table too small" and keeps the plain wheel.
scan_builder scancone(unsigned nodes = 4)
{
    scanlib::device_geometry_7<void> d{};
    d.f1 = {0, 1, 0};
    d.f2 = {0, 0, -1};
    for (unsigned k = 0; k < nodes; ++k) d.seq.push_back(scanlib::device_geometry_7_record<void>{});
    return scan_builder().add(d);
}

scan_builder facetsurface()
{
    scanlib::device_geometry_7N<void> d{};
    d.f1 = {1, 0, 0};
    d.f2 = {0, 0, -1};
    const float nodes[4][3] = {{-0.1f, 0.01f, 0.002f}, {1.5f, 0.02f, 0}, {3.1f, 0, -0.001f}, {4.7f, 0.01f, 0}};
    for (const auto& n : nodes) {
        scanlib::device_geometry_7N_record<void> x;
        x.r1 = n[0];
        x.r2 = n[1];
        x.r3 = n[2];
        d.seq.push_back(x);
    }
    return scan_builder().add(d);
}

// The mechanism test shows a wheel built after this copies 0.001 as range_unit and 16384 as
// line_circle_count; 1u << 22 is 4194304.
scan_builder units() { return scan_builder().add(testsupport::units_packet(0.001f, 16384, 1u << 22)); }

// All three texts are empty; in the table this packet removes every mechanism built so far, so a
// later exit pane fails as if no wheel existed.
scan_builder header() { return scan_builder().add(testsupport::header_packet("", "", "")); }

// Always starts with the units packet so every mechanism is built after the units are known; the
// parts follow in the given order.
scan_builder seq(std::initializer_list<scan_builder> parts)
{
    scan_builder s = units();
    for (const auto& p : parts) s.append(p);
    return s;
}

// The kinds in the order of x.mechanisms, so a comparison also checks order and duplicates.
std::vector<unsigned> kinds(const scanlib::xyzset& x)
{
    std::vector<unsigned> k;
    for (const auto* m : x.mechanisms) k.push_back(m->kind());
    return k;
}

struct mech_case {
    const char* name;
    scan_builder packets;
    // Expected kinds after the whole sequence; for a failing row they equal the kinds before the
    // last packet.
    std::vector<unsigned> kinds;
    unsigned fault_line = 0;       // the xyzset fault raised by the last packet
    const char* fault_text = "";
    const char* runtime_text = ""; // a mechanism's own failure instead
};

const char* missing_wheel_1 = "xyzset::on_device_geometry_1: device_geometry missing?";
const char* missing_wheel_6 = "xyzset::on_device_geometry_6: device_geometry or device_geometry_3 missing?";
const char* missing_wheel_7 = "xyzset::on_device_geometry_7: device_geometry or device_geometry_2 missing?";
const char* missing_wheel_7N = "xyzset::on_device_geometry_7N: device_geometry missing?";
const char* missing_wheel_bi = "xyzset::on_biaxial_geometry: device_geometry missing?";

} // namespace

TEST(XyzsetMechanisms, PacketSequencesBuildTheirKindsOrFail)
{
    const mech_case cases[] = {
        {"wheel", seq({wheel()}), {1}},
        {"exit pane", seq({wheel(), exit_pane()}), {3}},
        {"scan cone after exit pane drops the pane", seq({wheel(), exit_pane(), scancone()}), {12}},
        {"wedge", seq({wedge()}), {2}},
        {"wedge scan cone", seq({wedge(), scancone()}), {11}},
        {"deflection", seq({deflection_wheel()}), {4}},
        {"deflection window", seq({deflection_wheel(), window()}), {9}},
        {"wheel window", seq({wheel(), window()}), {10}},
        {"nodding", seq({nodding_wheel()}), {7}},
        {"gimbal", seq({gimbal()}), {8}},
        {"biaxial", seq({wheel(), biaxial()}), {5}},
        {"facet surface", seq({wheel(), facetsurface()}), {13}},
        {"nodding wheel is a wheel", seq({nodding_wheel(), exit_pane()}), {3}},
        {"two wheels and a wedge", seq({wheel(), wheel(), wedge()}), {1, 1, 2}},
        {"modifying the last of two", seq({wheel(), wedge(), scancone()}), {1, 11}},
        {"header drops all", seq({wheel(), wedge(), header()}), {}},
        {"exit pane on a wedge", seq({wedge(), exit_pane()}), {2}, 804, missing_wheel_1},
        {"exit pane alone", seq({exit_pane()}), {}, 804, missing_wheel_1},
        {"exit pane after header", seq({wheel(), header(), exit_pane()}), {}, 804, missing_wheel_1},
        {"window on a wedge", seq({wedge(), window()}), {2}, 963, missing_wheel_6},
        {"scan cone on a gimbal", seq({gimbal(), scancone()}), {8}, 1010, missing_wheel_7},
        {"facet surface on a wedge", seq({wedge(), facetsurface()}), {2}, 1043, missing_wheel_7N},
        {"biaxial alone", seq({biaxial()}), {}, 1076, missing_wheel_bi},
        {"scan cone of three nodes", seq({wheel(), scancone(3)}), {1}, 0, "", "scanconedistortion table too small"},
        {"wheel without facets",
         seq({scan_builder().add([] {
             auto d = testsupport::wheel_packet();
             d.seq.clear();
             return d;
         }())}),
         {}, 0, "", "mirrorwheel::precompute: no facets"},
        {"wheel of more facets than line counts",
         scan_builder().add(testsupport::units_packet(0.001f, 2, 2)).append(wheel()),
         {}, 0, "", "mirrorwheel::precompute: fewer line counts per turn than facets"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        recorder r;
        // Splits the packets into all but the last and the last; every row holds at least the
        // units packet, so ps.end() - 1 is valid.
        const auto& ps = c.packets.packets;
        scan_builder head;
        head.packets.assign(ps.begin(), ps.end() - 1);
        scan_builder tail;
        tail.packets.assign(ps.end() - 1, ps.end());
        head.dispatch(r);
        // Kinds captured before the last packet so a failure can be checked to leave the list
        // untouched.
        const auto before = kinds(r);
        // Exactly one of three outcomes is accepted: no throw for rows without fault or runtime
        // text, a scanlib fault matched by is_fault on source path, fault line and text, or a
        // runtime_error matched by its text.
        try {
            tail.dispatch(r);
            EXPECT_EQ(c.fault_line, 0u);
            EXPECT_STREQ(c.runtime_text, "");
        } catch (const scanlib::scanlib_exception& e) {
            EXPECT_TRUE(testsupport::is_fault(e.what(), "scanlib/src/xyzset", c.fault_line, c.fault_text))
                << e.what();
            EXPECT_EQ(kinds(r), before);
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.runtime_text);
            EXPECT_EQ(kinds(r), before);
        }
        // Checked on every path, so a failing row must also list the kinds that were there before.
        EXPECT_EQ(kinds(r), c.kinds);
    }
}

TEST(XyzsetMechanisms, MechanismsCopyTheUnitsOfTheirTimeAndShareTheBeam)
{
    recorder r;
    // The second units packet sets range 0.5 and both circle counts to 0 after the wheel already
    // exists.
    seq({wheel()}).append(scan_builder().add(testsupport::units_packet(0.5f, 0, 0))).dispatch(r);
    ASSERT_EQ(r.mechanisms.size(), 1u);
    // The wheel keeps 16384 and 0.001, so it took its own copy of the units when built rather than
    // reading the later values.
    EXPECT_EQ(r.mechanisms[0]->line_circle_count, 16384u);
    EXPECT_EQ(r.mechanisms[0]->range_unit, 0.001f);
    // Circle counts 0 become 1 in the base mechanism.
    EXPECT_EQ(r.base_mechanism.line_circle_count, 1u);
    EXPECT_EQ(r.base_mechanism.frame_circle_count, 1u);
    // Same addresses: each mechanism writes its beam into the xyzset's beam_origin and
    // beam_direction rather than into its own members.
    EXPECT_EQ(&r.mechanisms[0]->beam_origin, &r.beam_origin);
    EXPECT_EQ(&r.mechanisms[0]->beam_direction, &r.beam_direction);
}

TEST(XyzsetMechanisms, SegmentsPickTheirMechanismModuloTheCount)
{
    // Three gimbals differing in facet distance: the beam origin tells which
    // one computed a shot.
    auto gimbal_at = [](float dist) {
        auto s = gimbal();
        // Reads the raw words of the built packet back into the pointer-view type and copies it
        // into an editable packet, so only f8 changes.
        scanlib::device_geometry_5<unsigned int const*> v(s.packets[0].begin, s.packets[0].end);
        scanlib::device_geometry_5<void> d(v);
        d.f8 = dist;
        return scan_builder().add(d);
    };
    struct segment_case {
        unsigned mechanisms;
        scan_builder start;
        std::uint32_t segment;
        unsigned used;
    };
    // Rows pair a segment with the mechanism index used: segment 1 of 3 picks 1, segment 2 of 2
    // picks 2 % 2 = 0, segment 1 of 2 picks 1 and segment 0 picks 0.
    const segment_case cases[] = {
        {3, scan_builder().add<scanlib::line_start_segment_2>(), 1, 1},
        {2, scan_builder().add<scanlib::line_start_segment_3>(), 2, 0},
        {2, scan_builder().add<scanlib::line_start_segment_2>(), 1, 1},
        {2, scan_builder().add<scanlib::line_start_segment_1>(), 0, 0},
    };
    for (const auto& c : cases) {
        recorder r;
        scan_builder s = units();
        // Facet distances 0.1, 0.2, 0.3 for k = 0, 1, 2, so each mechanism places the origin
        // differently.
        for (unsigned k = 0; k < c.mechanisms; ++k) s.append(gimbal_at(0.1f * (k + 1)));
        // One shot with raw values 100 and 200 followed by one echo, then the stop, yields exactly
        // one emitted point.
        s.append(c.start).add(testsupport::shot_packet(1, 100, 200)).add(testsupport::echo_packet(1000));
        s.add<scanlib::meas_stop>();
        s.dispatch(r);
        ASSERT_EQ(r.emitted.size(), 1u);
        EXPECT_EQ(r.emitted[0].segment, c.segment);
        EXPECT_EQ(r.shot_segment, c.segment);
        // Origin left by the dispatch; recomputing with the expected mechanism must reproduce it
        // exactly.
        const double origin[3] = {r.beam_origin[0], r.beam_origin[1], r.beam_origin[2]};
        r.mechanisms[c.used]->compute_beam_raw(100, 200, c.segment);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(origin[i], r.beam_origin[i]);
        for (unsigned k = 0; k < c.mechanisms; ++k) {
            if (k == c.used) continue;
            r.mechanisms[k]->compute_beam_raw(100, 200, c.segment);
            // Every other mechanism must give a different origin, compared by the sum of the three
            // coordinates.
            EXPECT_NE(origin[0] + origin[1] + origin[2], r.beam_origin[0] + r.beam_origin[1] + r.beam_origin[2]);
        }
    }
}
