// Beam geometry of the plain kinds: spherical scanner, mirror wheels, wedge,
// gimbal mirror, the factory and the quaternion helpers, checked against
// results derived by hand from the optics of each mechanism.
#include "scanlib/beamguide.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

using namespace scanlib;

namespace {

constexpr double pi = 3.141592653589793;
constexpr double tol = 1e-12;

struct beam {
    double origin[3] = {7, 7, 7};
    double direction[3] = {7, 7, 7};
};

void expect_vec(double const* got, vec3 const& want, double eps = tol)
{
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], eps) << "component " << i;
}

void expect_nan(double const* v)
{
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(std::isnan(v[i])) << "component " << i;
}

// Wheel axis y, one facet facing -z at line angle 0, laser along +z from the
// axis origin: at line angle l the beam leaves along (-sin 2l, 0, -cos 2l).
void one_facet_wheel(mirrorwheel& w, double dist)
{
    w.facets = {{{0.0, 0.0, -1.0}, dist}};
    w.line_circle_count = 1000;
    w.frame_circle_count = 1000;
    w.precompute();
}

} // namespace

// ------------------------------------------------------------ spherical scanner

TEST(Spherical, ConstructionZeroesTheBeamAndSetsFullCircleCounts)
{
    beam b;
    beamguide g(b.origin, b.direction);
    expect_vec(b.origin, {0, 0, 0}, 0);
    expect_vec(b.direction, {0, 0, 0}, 0);
    EXPECT_EQ(g.line_circle_count, 4294967295u);
    EXPECT_EQ(g.frame_circle_count, 4294967295u);
    EXPECT_EQ(g.kind(), beamguide::kind_unknown);
    EXPECT_EQ(g.num_facets(), 0u);
    EXPECT_TRUE(std::isnan(g.range_unit));
    g.precompute();
    EXPECT_EQ(g.line_angle_step, 6.283185307179586 / 4294967295.0);
    EXPECT_EQ(g.frame_angle_step, 6.283185307179586 / 4294967295.0);
}

TEST(Spherical, HalfAngleRuleIsExactAtZeroAndPi)
{
    beam b;
    beamguide g(b.origin, b.direction);
    g.precompute();
    g.compute_beam_raw(0, 0, 5);
    EXPECT_EQ(g.current_facet, 5u);
    EXPECT_EQ(b.direction[0], 0.0);
    EXPECT_EQ(b.direction[1], 0.0);
    EXPECT_EQ(b.direction[2], 1.0);
    expect_vec(b.origin, {0, 0, 0}, 0);

    g.compute_beam(0, pi, 0.0);
    EXPECT_EQ(g.sin_line_angle, 0.0);
    EXPECT_EQ(g.cos_line_angle, -1.0);
    EXPECT_EQ(b.direction[2], -1.0);
}

TEST(Spherical, DirectionFollowsLineFromZAndFrameAboutZ)
{
    beam b;
    beamguide g(b.origin, b.direction);
    g.line_circle_count = 360;
    g.frame_circle_count = 360;
    g.precompute();
    // 60 degrees from z, 30 degrees about z; and negative angles take the
    // same rule.
    g.compute_beam_raw(60, 30, 0);
    EXPECT_NEAR(g.current_line_angle, pi / 3, tol);
    EXPECT_NEAR(g.current_frame_angle, pi / 6, tol);
    double const s = std::sqrt(3.0) / 2;
    expect_vec(b.direction, {s * s, s * 0.5, 0.5});
    g.compute_beam(0, -pi / 2, 3 * pi / 2);
    expect_vec(b.direction, {0, 1, 0});

    double v[3];
    g.compute_vertex(v, 0.0);
    expect_vec(v, {0, 0, 0}, 0);
    g.compute_vertex(v, 2.5);
    expect_vec(v, {0, 2.5, 0});
}

// ------------------------------------------------------------ factory

TEST(Factory, MakesEveryCreatableKind)
{
    beam b;
    struct {
        beamguide::kind_e kind;
        std::uint64_t facets;
    } const cases[] = {
        {beamguide::kind_mirrorwheel, 1},
        {beamguide::kind_wedge, 0},
        {beamguide::kind_mirrorwheel_exitpane, 1},
        {beamguide::kind_mirrorwheel_deflection, 1},
        {beamguide::kind_mirrorwheel_biaxial, 1},
        {beamguide::kind_mirrorwheel_nodding, 1},
        {beamguide::kind_gimbalmountmirror, 0},
        {beamguide::kind_mirrorwheel_deflection_windowdistortion, 1},
        {beamguide::kind_mirrorwheel_windowdistortion, 1},
    };
    for (auto const& c : cases) {
        auto m = beamguide::create(c.kind, b.origin, b.direction);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->kind(), c.kind);
        EXPECT_EQ(m->num_facets(), c.facets);
        EXPECT_EQ(&m->beam_origin, &b.origin);
        EXPECT_EQ(&m->beam_direction, &b.direction);
    }
}

TEST(Factory, RefusesKindsItCannotMake)
{
    beam b;
    for (std::uint32_t k : {0u, 6u, 11u, 12u, 13u, 14u, 1000u}) {
        try {
            beamguide::create(static_cast<beamguide::kind_e>(k), b.origin, b.direction);
            ADD_FAILURE() << "kind " << k << " was made";
        } catch (std::runtime_error const& e) {
            EXPECT_STREQ(e.what(), "beamguide::create: unknown kind");
        }
    }
}

// ------------------------------------------------------------ quaternions

TEST(Quaternion, ConstructionAndRotation)
{
    quaternion const zero;
    EXPECT_EQ(zero.w, 0.0);
    EXPECT_EQ(zero.x, 0.0);

    // Rotation about z by 90 degrees, axis not normalised.
    quaternion const q(pi / 2, vec3{0, 0, 2});
    double const h = std::sqrt(0.5);
    EXPECT_NEAR(q.w, h, tol);
    EXPECT_NEAR(q.z, h, tol);
    double v[3] = {1, 0, 0};
    double out[3];
    rotate(out, v, q);
    expect_vec(out, {0, 1, 0});
    // In place gives the same as separate arrays.
    rotate(v, v, q);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(v[i], out[i]);

    // The pointer form of the axis follows the same rule.
    double const axis[3] = {0, 0, 1};
    quaternion const qp(pi / 2, axis);
    EXPECT_NEAR(qp.z, q.z, tol);

    // Three angles: about x first, then y, then z.
    quaternion const qz(0, 0, pi / 2);
    double e1[3] = {1, 0, 0};
    rotate(out, e1, qz);
    expect_vec(out, {0, 1, 0});
    quaternion const qxy(pi / 2, pi / 2, 0);
    double e2[3] = {0, 1, 0};
    rotate(out, e2, qxy); // y -> z (about x) -> x (about y)
    expect_vec(out, {1, 0, 0});

    // A zero axis gives NaN.
    quaternion const bad(1.0, vec3{0, 0, 0});
    EXPECT_TRUE(std::isnan(bad.x));
}

TEST(Quaternion, HamiltonProduct)
{
    quaternion i;
    i.x = 1;
    quaternion j;
    j.y = 1;
    quaternion const k = i * j; // i j = k
    EXPECT_EQ(k.w, 0.0);
    EXPECT_EQ(k.z, 1.0);
    quaternion const m = j * i; // j i = -k
    EXPECT_EQ(m.z, -1.0);
    quaternion const ii = i * i;
    EXPECT_EQ(ii.w, -1.0);
}

// ------------------------------------------------------------ mirror wheel

TEST(MirrorWheel, DefaultsGiveBeamAlongZ)
{
    beam b;
    mirrorwheel w(b.origin, b.direction);
    EXPECT_EQ(w.kind(), beamguide::kind_mirrorwheel);
    w.precompute();
    w.compute_beam_raw(0, 0, 9);
    EXPECT_EQ(w.current_facet, 0u);
    EXPECT_EQ(w.current_line_angle, 0.0);
    expect_vec(w.wheel_normal.data(), {1, 0, 0}, 0);
    expect_vec(b.origin, {0, 0, 0}, 0);
    expect_vec(b.direction, {0, 0, 1}, 0);
}

TEST(MirrorWheel, OneFacetReflectsAtTwiceTheLineAngle)
{
    beam b;
    mirrorwheel w(b.origin, b.direction);
    one_facet_wheel(w, 0.0);
    w.compute_beam(0, 0.0, 0.0);
    expect_vec(b.direction, {0, 0, -1});
    w.compute_beam(0, pi / 4, 0.0);
    expect_vec(b.direction, {-1, 0, 0});
    w.compute_beam(0, pi / 6, 0.0);
    expect_vec(b.direction, {-std::sin(pi / 3), 0, -std::cos(pi / 3)});

    // Facet plane 0.1 from the axis: the virtual source is the mirror image
    // of the laser origin, 0.2 n; the frame angle turns everything about z.
    one_facet_wheel(w, 0.1);
    w.compute_beam(0, pi / 4, pi / 2);
    double const h = std::sqrt(0.5);
    expect_vec(b.direction, {0, -1, 0});
    expect_vec(b.origin, {0, -0.2 * h, -0.2 * h});
    double v[3];
    w.compute_vertex(v, 3.0);
    expect_vec(v, {0, -0.2 * h - 3.0, -0.2 * h});
}

// Shots that share a frame angle reuse its sine and cosine; a changed angle
// must never see the old ones.
TEST(MirrorWheel, RepeatedAndChangedFrameAnglesGiveFreshResults)
{
    beam b;
    beam fresh;
    mirrorwheel w(b.origin, b.direction);
    one_facet_wheel(w, 0.1);
    for (double f : {0.3, 0.3, -0.0, 0.0, 2.0, 0.3, std::nan(""), 1.0}) {
        mirrorwheel ref(fresh.origin, fresh.direction);
        one_facet_wheel(ref, 0.1);
        w.compute_beam(0, 0.4, f);
        ref.compute_beam(0, 0.4, f);
        EXPECT_EQ(w.sin_frame_angle == ref.sin_frame_angle, !std::isnan(f)) << f;
        for (int i = 0; i < 3; ++i) {
            if (std::isnan(f)) {
                EXPECT_TRUE(std::isnan(b.direction[0]));
            } else {
                EXPECT_EQ(b.direction[i], fresh.direction[i]) << f;
                EXPECT_EQ(b.origin[i], fresh.origin[i]) << f;
            }
        }
    }
}

TEST(MirrorWheel, FacetAndLineAngleFromCounts)
{
    beam b;
    mirrorwheel w(b.origin, b.direction);
    w.facets.assign(4, {{1, 0, 0}, 0});
    w.line_circle_count = 1000;
    w.frame_circle_count = 2000;
    w.precompute();
    EXPECT_EQ(w.ticks_per_facet, 250u);
    w.compute_beam_raw(260, 500, 0);
    EXPECT_EQ(w.current_facet, 1u);
    EXPECT_NEAR(w.current_line_angle, 10 * 2 * pi / 1000, tol);
    EXPECT_NEAR(w.current_frame_angle, pi / 2, tol);
    w.compute_beam_raw(1010, 0, 0); // fifth facet wraps to facet 0
    EXPECT_EQ(w.current_facet, 0u);

    w.line_angle_0 = 20;
    w.precompute();
    w.compute_beam_raw(260, 0, 0);
    EXPECT_NEAR(w.current_line_angle, -20 * pi / 1000, tol);
}

// A wheel whose facet arithmetic would divide by zero is refused; a wheel that
// was never made valid, or a facet beyond the table, gives a NaN beam.
TEST(MirrorWheel, RefusesWheelsWithoutTicksPerFacet)
{
    beam b;
    mirrorwheel w(b.origin, b.direction);
    w.compute_beam_raw(10, 10, 0);
    expect_nan(b.direction);

    w.facets.clear();
    EXPECT_THROW(w.precompute(), std::runtime_error);
    w.compute_beam_raw(10, 10, 0);
    expect_nan(b.direction);

    w.facets.assign(4, {{1, 0, 0}, 0});
    w.line_circle_count = 3;
    EXPECT_THROW(w.precompute(), std::runtime_error);
    w.compute_beam_raw(10, 10, 0);
    expect_nan(b.direction);

    w.line_circle_count = 4;
    w.precompute();
    w.compute_beam_raw(3, 0, 0);
    EXPECT_EQ(w.current_facet, 3u);
    w.compute_beam(4, 0.0, 0.0);
    expect_nan(b.direction);
    expect_nan(b.origin);
}

TEST(MirrorWheel, ConvertingConstructorsCopyTheBaseState)
{
    beam b;
    beamguide g(b.origin, b.direction);
    g.range_unit = 0.25;
    g.line_circle_count = 400;
    g.frame_circle_count = 800;
    g.precompute();
    mirrorwheel w(g);
    EXPECT_EQ(w.range_unit, 0.25);
    EXPECT_EQ(w.line_circle_count, 400u);
    EXPECT_EQ(w.line_angle_step, g.line_angle_step);
    ASSERT_EQ(w.facets.size(), 1u);
    w.facets.assign(2, {{0, 0, -1}, 0.5});
    w.precompute();

    mirrorwheel_exitpane pane(w);
    EXPECT_EQ(pane.facets.size(), 2u);
    EXPECT_EQ(pane.precomputed_facets.size(), 2u);
    EXPECT_TRUE(std::isnan(pane.exit_pane_index));
    EXPECT_EQ(&pane.beam_direction, &b.direction);

    wedge wg(g);
    EXPECT_EQ(wg.frame_circle_count, 800u);
    EXPECT_TRUE(std::isnan(wg.refraction_index));
    gimbalmountmirror gm(g);
    EXPECT_EQ(gm.range_unit, 0.25);
    EXPECT_TRUE(std::isnan(gm.facet_distance));
}

// ------------------------------------------------------------ wheel variants

TEST(ExitPane, NormalIncidenceMovesTheOriginAlongTheBeam)
{
    beam b;
    mirrorwheel_exitpane w(b.origin, b.direction);
    w.exit_pane_thickness = 0.01;
    w.exit_pane_index = 1.5;
    w.exit_pane_direction = {0, 0, 1};
    w.precompute();
    w.compute_beam_raw(0, 0, 0);
    expect_vec(b.direction, {0, 0, 1});
    expect_vec(b.origin, {0, 0, 0.01 * (1 - 1.5)});
}

TEST(Deflection, MirrorFoldsBeamAndOrigin)
{
    // A 45 degree mirror through (0, 0, 1) turns the +z beam into +x; the
    // origin is the mirror image of the laser origin.
    beam b;
    mirrorwheel_deflection w(b.origin, b.direction);
    double const h = std::sqrt(0.5);
    w.deflection_mirror_origin = {0, 0, 1};
    w.deflection_mirror_direction = {h, 0, -h};
    w.line_circle_count = 1000;
    w.frame_circle_count = 1000;
    w.precompute();
    w.compute_beam(0, 0.0, 0.0);
    expect_vec(b.direction, {1, 0, 0});
    expect_vec(b.origin, {-1, 0, 1});
    double v[3];
    w.compute_vertex(v, 2.0);
    expect_vec(v, {1, 0, 1});
    // The frame rotation acts after the mirror.
    w.compute_beam(0, 0.0, pi / 2);
    expect_vec(b.direction, {0, 1, 0});
    expect_vec(b.origin, {0, -1, 1});
}

// The facet comes from the wheel angle normalised into one turn and is
// clamped into the facet table, whatever the line count.
TEST(Deflection, FacetFromAngleStaysInTable)
{
    beam b;
    mirrorwheel_deflection w(b.origin, b.direction);
    w.facets.assign(4, {{1, 0, 0}, 0});
    w.deflection_mirror_origin = {0, 0, 1};
    w.deflection_mirror_direction = {0, 0, 1};
    w.line_circle_count = 1000;
    w.frame_circle_count = 1000;
    w.precompute();
    // a0 = atan2(-0, -1) + pi/4 + 4 pi = 3.25 pi: at line angle 0 the wheel
    // angle is 1.25 pi into the turn, facet 2.
    w.compute_beam_raw(0, 0, 0);
    EXPECT_EQ(w.current_facet, 2u);
    EXPECT_EQ(w.current_line_angle, 0.0);
    for (std::uint32_t c : {1u, 249u, 999u, 1000u, 3999u, 123456u, 4294967295u}) {
        w.compute_beam_raw(c, 0, 0);
        EXPECT_LT(w.current_facet, 4u) << c;
        EXPECT_TRUE(std::isfinite(b.direction[0])) << c;
    }
    // A line angle that is not finite still names a facet of the table.
    w.line_angle_step = std::nan("");
    w.compute_beam_raw(5, 0, 0);
    EXPECT_LT(w.current_facet, 4u);
}

// Line counts a whole number of wheel turns apart stand for the same wheel
// position: same facet, same beam.
TEST(Deflection, CountsWholeTurnsApartGiveTheSameFacetAndBeam)
{
    beam b;
    mirrorwheel_deflection w(b.origin, b.direction);
    w.facets = {{{0, 0, -1}, 0.05}, {{1, 0, 0}, 0.05}, {{0, 0, 1}, 0.05}, {{-1, 0, 0}, 0.05}};
    double const h = std::sqrt(0.5);
    w.deflection_mirror_origin = {0, 0, 1};
    w.deflection_mirror_direction = {h, 0, -h};
    w.line_circle_count = 1000;
    w.frame_circle_count = 1000;
    w.precompute();
    for (std::uint32_t c : {0u, 1u, 124u, 249u, 250u, 626u, 999u}) {
        w.compute_beam_raw(c, 17, 0);
        const std::uint32_t facet = w.current_facet;
        const vec3 origin = {b.origin[0], b.origin[1], b.origin[2]};
        const vec3 direction = {b.direction[0], b.direction[1], b.direction[2]};
        for (std::uint32_t turns : {1u, 2u, 7u, 4000u}) {
            SCOPED_TRACE("count " + std::to_string(c) + " plus " + std::to_string(turns) + " turns");
            w.compute_beam_raw(c + turns * 1000u, 17, 0);
            EXPECT_EQ(w.current_facet, facet);
            expect_vec(b.direction, direction, 1e-9);
            expect_vec(b.origin, origin, 1e-9);
        }
    }
}

TEST(Biaxial, ShiftTableInterpolatesBetweenNodes)
{
    beam b;
    mirrorwheel_biaxial w(b.origin, b.direction);
    w.aperture_direction = {0, 1, 0};
    w.biaxial_shift = {{25.0f, 0.02f}, {125.0f, 0.01f}};
    w.line_circle_count = 1000;
    w.frame_circle_count = 1000;
    w.precompute();
    EXPECT_EQ(w.maximum_range, 125.0);
    EXPECT_EQ(w.range_step, 0.125);
    ASSERT_EQ(w.shift_table.size(), 1000u);
    w.compute_beam_raw(0, 0, 0);
    expect_vec(w.shift_direction.data(), {0, 1, 0});

    double const s0 = static_cast<double>(0.02f);
    double const s1 = static_cast<double>(0.01f);
    struct {
        double range;
        double shift;
    } const cases[] = {
        {5.0, s0},
        {25.0, s0},
        {75.0, (50 * s1 + 50 * s0) / 100},
        {75.0625, 0.5 * ((50 * s1 + 50 * s0) / 100) + 0.5 * ((50.125 * s1 + 49.875 * s0) / 100)},
        {0.0, 0.0},
        {-1.0, 0.0},
        {125.0, 0.0},
        {124.9, 0.0}, // last step: no entry after it
    };
    for (auto const& c : cases) {
        double v[3];
        w.compute_vertex(v, c.range);
        expect_vec(v, {0, c.shift, c.range}, 1e-12);
    }
}

TEST(Biaxial, DegenerateNodeLists)
{
    beam b;
    mirrorwheel_biaxial w(b.origin, b.direction);
    w.aperture_direction = {0, 1, 0};
    w.line_circle_count = 1000;
    w.frame_circle_count = 1000;
    w.precompute(); // no nodes: nothing is shifted
    EXPECT_EQ(w.maximum_range, 0.0);
    w.compute_beam_raw(0, 0, 0);
    double v[3];
    w.compute_vertex(v, 10.0);
    expect_vec(v, {0, 0, 10}, 0);

    // Two nodes at one range: the value of the node reached, never 0/0.
    w.biaxial_shift = {{25.0f, 0.02f}, {25.0f, 0.04f}, {125.0f, 0.01f}};
    w.precompute();
    for (double x : w.shift_table) ASSERT_TRUE(std::isfinite(x));
    EXPECT_NEAR(w.shift_table[201], static_cast<double>(0.04f), 1e-12);
    // A first node at range 0 likewise.
    w.biaxial_shift = {{0.0f, 0.03f}, {125.0f, 0.01f}};
    w.precompute();
    EXPECT_NEAR(w.shift_table[0], static_cast<double>(0.03f), 1e-12);
    w.compute_vertex(v, 0.0625);
    EXPECT_TRUE(std::isfinite(v[1]));
}

TEST(Nodding, NoddingMirrorReplacesTheFrameRotation)
{
    beam b;
    mirrorwheel_nodding w(b.origin, b.direction);
    one_facet_wheel(w, 0.1);
    // The wheel beam at l = pi/4 is (-1, 0, 0) from 0.2 n; at f = 0 the
    // default nodding facet mirrors it in the plane x = 0.
    w.precompute();
    w.compute_beam(0, pi / 4, 0.0);
    double const h = std::sqrt(0.5);
    expect_vec(b.direction, {1, 0, 0});
    expect_vec(b.origin, {0.2 * h, 0, -0.2 * h});
    // At f = pi/4 the nodding normal is (h, 0, -h): the beam turns to -z.
    w.compute_beam(0, pi / 4, pi / 4);
    expect_vec(b.direction, {0, 0, -1});
}

// ------------------------------------------------------------ wedge and gimbal

TEST(Wedge, PlaneParallelPlateShiftsOriginByOpticalPath)
{
    beam b;
    wedge w(b.origin, b.direction);
    EXPECT_EQ(w.kind(), beamguide::kind_wedge);
    w.laser_origin = {0, 0, 0};
    w.laser_direction = {0, 0, 1};
    w.wedge_axis_origin = {0, 0, 1};
    w.wedge_axis_direction = {0, 0, -1};
    w.facet1_direction = {0, 0, -1};
    w.facet2_direction = {0, 0, 1};
    w.facet_distance = 0.01;
    w.refraction_index = 1.5;
    w.line_circle_count = 1000;
    w.frame_circle_count = 1000;
    w.precompute();
    for (std::uint32_t c : {0u, 137u, 500u, 999u}) {
        w.compute_beam_raw(c, 321, 4);
        EXPECT_EQ(w.current_facet, 4u);
        EXPECT_EQ(w.current_frame_angle, 0.0);
        expect_vec(b.direction, {0, 0, 1});
        expect_vec(b.origin, {0, 0, -0.005});
    }
}

TEST(Gimbal, MirrorTurnsAboutBothAxes)
{
    beam b;
    gimbalmountmirror g(b.origin, b.direction);
    EXPECT_EQ(g.num_facets(), 0u);
    g.facet_direction = {0, 0, -1};
    g.facet_distance = 0.0;
    g.frame_mirror_axis_direction = {1, 0, 0};
    g.line_circle_count = 1000;
    g.frame_circle_count = 1000;
    g.precompute();
    g.compute_beam_raw(0, 0, 7);
    EXPECT_EQ(g.current_facet, 0u);
    expect_vec(b.direction, {0, 0, -1});
    expect_vec(b.origin, {0, 0, 0});
    g.compute_beam(0, 0.0, pi / 2); // mirror normal (0, 1, 0): beam passes
    expect_vec(b.direction, {0, 0, 1});

    // Mirror 0.5 above the axes: the source is mirrored to z = 1; and at
    // frame angle 0 any frame axis leaves the normal as it is.
    g.facet_distance = 0.5;
    g.facet_direction = {0, 0, 1};
    for (vec3 const& v : {vec3{1, 0, 0}, vec3{0, 1, 0}, vec3{0, 0, 1}}) {
        g.frame_mirror_axis_direction = v;
        g.precompute();
        g.compute_beam(0, 0.0, 0.0);
        expect_vec(b.direction, {0, 0, -1});
        expect_vec(b.origin, {0, 0, 1});
    }
}
