// Distortion kinds: window correction table, periodic cubic B-spline, scan-cone
// and facet-surface correction tables and how they are applied to the beam.
#include "scanlib/beamguide.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

using namespace scanlib;

namespace {

constexpr double pi = 3.141592653589793;
constexpr double two_pi = 6.283185307179586;
constexpr double tol = 1e-12;

// Zeroed arrays that each guide under test writes its beam into. The factory test shows the guide
// keeps references to these arrays, so results are read straight from the struct.
struct beam {
    double origin[3] = {0, 0, 0};
    double direction[3] = {0, 0, 0};
};

// Compares the three components within eps, and a failure reports which index. Callers pass eps 0
// where a value must be exact, such as axes copied from settings.
void expect_vec(double const* got, vec3 const& want, double eps = tol)
{
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], eps) << "component " << i;
}

// One facet facing -z at axis distance 0, with 1000-count circles, so the beam at line angle l is
// (-sin 2l, 0, -cos 2l). It never calls precompute, so every caller must do so after any further
// setup.
void one_facet_wheel(mirrorwheel& w)
{
    w.facets = {{{0.0, 0.0, -1.0}, 0.0}};
    w.line_circle_count = 1000;
    w.frame_circle_count = 1000;
}

// Passes only if f throws std::runtime_error with exactly this message. A normal return is
// recorded as a failure, and other exception types are not caught here.
template <class F>
void expect_error(F&& f, std::string const& text)
{
    try {
        f();
        ADD_FAILURE() << "no exception, expected " << text;
    } catch (std::runtime_error const& e) {
        EXPECT_EQ(e.what(), text);
    }
}

// Normalised linear interpolation, the reference for how tables are expected to be interpolated.
// An f outside [0, 1] extrapolates (the scan-cone test uses -0.5), and a zero-length sum gives NaN
// components.
quaternion blend(quaternion const& a, quaternion const& b, double f)
{
    quaternion q;
    q.w = (1 - f) * a.w + f * b.w;
    q.x = (1 - f) * a.x + f * b.x;
    q.y = (1 - f) * a.y + f * b.y;
    q.z = (1 - f) * a.z + f * b.z;
    double const n = std::sqrt(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z);
    q.w /= n;
    q.x /= n;
    q.y /= n;
    q.z /= n;
    return q;
}

// Line angle at which the one-facet wheel's beam has z component -z.
double angle_for_z(double z)
{
    // Inverts z = -cos 2l. acos gives 2l in [0, π], so l lies in [0, π/2]; for example, z = -1
    // gives l = π/2 and a beam along +z.
    return std::acos(z) / 2;
}

} // namespace

// ------------------------------------------------------------ window distortion

TEST(WindowDistortion, InterpolatesByTheSineToTheWindow)
{
    beam b;
    mirrorwheel_windowdistortion w(b.origin, b.direction);
    EXPECT_EQ(w.kind(), beamguide::kind_mirrorwheel_windowdistortion);
    one_facet_wheel(w);
    // Default axes t = y, s = z; node 1 turns about z by 0.2.
    w.nodes = {{0.0, 0.0}, {0.0, 0.2}};
    w.precompute();
    ASSERT_EQ(w.correction_table.size(), 2u);
    // Two nodes give two table entries, at 4 entries per unit of sine.
    EXPECT_EQ(w.table_rate, 4.0);

    // s . direction = -0.375: halfway between nodes 0 and 1, a turn by 0.1.
    double const l = angle_for_z(0.375);
    w.compute_beam(0, l, 0.0);
    double const sx = -std::sin(2 * l);
    // A turn about z keeps the z component and rotates the uncorrected (sx, 0) pair by 0.1.
    expect_vec(b.direction, {sx * std::cos(0.1), sx * std::sin(0.1), -0.375});

    // At or below the sine start, and beyond the table: no correction.
    for (double z : {0.5, 0.6, -1.0}) {
        double const lz = angle_for_z(z);
        w.compute_beam(0, lz, 0.0);
        expect_vec(b.direction, {-std::sin(2 * lz), 0, -z});
    }
}

TEST(WindowDistortion, IdentityNodesLeaveTheWheelBeam)
{
    beam b;
    beam plain;
    mirrorwheel_windowdistortion w(b.origin, b.direction);
    mirrorwheel ref(plain.origin, plain.direction);
    one_facet_wheel(w);
    one_facet_wheel(ref);
    // With eight zero nodes every entry is the identity, so the beam must match the plain wheel at
    // each line angle, including with a non-zero frame angle.
    w.nodes.assign(8, {0.0, 0.0});
    w.precompute();
    ref.precompute();
    for (double l : {0.1, 0.7, 1.3, 2.0}) {
        w.compute_beam(0, l, 0.4);
        ref.compute_beam(0, l, 0.4);
        expect_vec(b.direction, {plain.direction[0], plain.direction[1], plain.direction[2]});
    }
}

// A sine step of zero or one that is not finite has no usable index: the beam
// stays as the wheel computed it.
TEST(WindowDistortion, UnusableSineStepLeavesBeamUncorrected)
{
    double const inf = std::numeric_limits<double>::infinity();
    // Each step is tried on a fresh guide. Nodes of 0.3 would visibly turn the beam, so an
    // unchanged beam shows the correction was skipped, not applied as an identity.
    for (double step : {0.0, inf, -inf, std::nan("")}) {
        beam b;
        mirrorwheel_windowdistortion w(b.origin, b.direction);
        one_facet_wheel(w);
        w.nodes = {{0.0, 0.3}, {0.0, 0.3}, {0.0, 0.3}};
        w.angle_sin_inc = step;
        w.precompute();
        double const l = angle_for_z(0.375);
        w.compute_beam(0, l, 0.0);
        expect_vec(b.direction, {-std::sin(2 * l), 0, -0.375});
    }
}

TEST(WindowDistortion, DeflectionKindTakesAxesFromTheMirrorOrigin)
{
    beam b;
    mirrorwheel_deflection d(b.origin, b.direction);
    d.deflection_mirror_origin = {0, 0, 2};
    d.deflection_mirror_direction = {0, 0, 1};
    // This copies d before its circle counts are set, so the counts are assigned to w again below
    // along with ref's.
    mirrorwheel_deflection_windowdistortion w(d);
    EXPECT_EQ(w.kind(), beamguide::kind_mirrorwheel_deflection_windowdistortion);
    // Exact comparison: t is the mirror direction (0, 0, 1) unchanged.
    expect_vec(w.t_axis.data(), {0, 0, 1}, 0);
    expect_vec(w.s_axis.data(), {0, -1, 0}, 0);
    EXPECT_EQ(w.angle_sin_min, -0.5);
    EXPECT_EQ(w.angle_sin_inc, 0.25);

    // Identity nodes: the beam of the deflection wheel.
    beam plain;
    mirrorwheel_deflection ref(plain.origin, plain.direction);
    ref.deflection_mirror_origin = d.deflection_mirror_origin;
    ref.deflection_mirror_direction = d.deflection_mirror_direction;
    ref.line_circle_count = w.line_circle_count = 1000;
    ref.frame_circle_count = w.frame_circle_count = 1000;
    w.nodes.assign(9, {0.0, 0.0});
    w.precompute();
    ref.precompute();
    // Raw counts go through each guide's own tick-to-angle conversion, so facet choice and origin
    // are compared too, not only direction.
    w.compute_beam_raw(123, 45, 0);
    ref.compute_beam_raw(123, 45, 0);
    EXPECT_EQ(w.current_facet, ref.current_facet);
    expect_vec(b.direction, {plain.direction[0], plain.direction[1], plain.direction[2]});
    expect_vec(b.origin, {plain.origin[0], plain.origin[1], plain.origin[2]});
}

// ------------------------------------------------------------ B-spline

TEST(BSpline, ConstantAndUniformKnotValues)
{
    std::vector<double> xs;
    // 1025 samples over the closed interval [0, 2π], with both ends included.
    for (int i = 0; i <= 1024; ++i) xs.push_back(i * two_pi / 1024);

    // Four equal values give that constant everywhere.
    std::vector<double> const knots4{0, two_pi / 4, two_pi / 2, 3 * two_pi / 4};
    // Cubic B-spline basis functions sum to one, so equal coefficients reproduce the constant to
    // rounding.
    for (double v : detail::eval_bspl(xs, knots4, {0.3, 0.3, 0.3, 0.3}))
        ASSERT_NEAR(v, 0.3, 1e-15);

    // Uniform cubic B-spline at a knot: (c[k-1] + 4 c[k] + c[k+1]) / 6,
    // continued periodically.
    std::vector<double> knots6;
    for (int k = 0; k < 6; ++k) knots6.push_back(two_pi / 6 * k);
    // Worked example at k = 0: (c[5] + 4 c[0] + c[1]) / 6 = (-1 + 4 - 2) / 6 = 1/6.
    std::vector<double> const c{1, -2, 3, 0.5, 4, -1};
    std::vector<double> at;
    for (int k = 0; k < 6; ++k) at.push_back(knots6[k]);
    // 2π is one period past knot 0, so entry 6 is checked with k0 = 0 and must equal the value at
    // 0.
    at.push_back(two_pi);
    auto const v = detail::eval_bspl(at, knots6, c);
    for (int k = 0; k <= 6; ++k) {
        int const km = (k + 5) % 6, k0 = k % 6, kp = (k + 1) % 6;
        EXPECT_NEAR(v[k], (c[km] + 4 * c[k0] + c[kp]) / 6, 1e-12) << k;
    }
}

TEST(BSpline, RefusesSamplesOutsideTheKnots)
{
    std::vector<double> const knots{0.1, 1.5, 3.1, 4.7};
    std::vector<double> const c{0, 0, 0, 0};
    // 0.0 lies below the first knot 0.1, and that one sample refuses the whole call even though
    // 1.0 is in range.
    expect_error([&] { detail::eval_bspl({0.0, 1.0}, knots, c); },
                 "inconsistent data in eval_bspl");
    expect_error([&] { detail::eval_bspl({100.0}, knots, c); },
                 "inconsistent data in eval_bspl");
    // Three coefficients for four knots is a count mismatch, refused with the same message.
    expect_error([&] { detail::eval_bspl({0.5}, knots, {0, 0, 0}); },
                 "inconsistent data in eval_bspl");
}

// A first node below 0 leaves the last samples of the turn in the interval
// that the periodic continuation closes: they are evaluated from knots inside
// the continued table.
TEST(BSpline, FirstKnotBelowZeroCoversTheWholeTurn)
{
    std::vector<double> xs;
    for (int i = 0; i <= 1024; ++i) xs.push_back(i * two_pi / 1024);
    // Samples from -0.1 + 2π ≈ 6.18 up to 2π lie past the first knot continued by one period. The
    // check covers every sample, those included.
    auto const v = detail::eval_bspl(xs, {-0.1, 1.5, 3.1, 4.7}, {0.2, 0.2, 0.2, 0.2});
    ASSERT_EQ(v.size(), xs.size());
    for (double x : v) ASSERT_NEAR(x, 0.2, 1e-15);
}

// ------------------------------------------------------------ scan-cone distortion

TEST(ScanCone, TooFewNodesAndIdentityTable)
{
    beam b;
    mirrorwheel w(b.origin, b.direction);
    // The wheel is unconfigured, so the cone axis and 20-degree start direction checked next are
    // this kind's defaults.
    mirrorwheel_scanconedistortion c(w);
    EXPECT_EQ(c.kind(), beamguide::kind_mirrorwheel_scanconedistortion);
    expect_vec(c.cone_axis_direction.data(), {-1, 0, 0}, 0);
    EXPECT_NEAR(c.beam_direction_0[0], std::cos(20 * pi / 180), 1e-15);
    EXPECT_NEAR(c.beam_direction_0[2], std::sin(20 * pi / 180), 1e-15);
    c.nodes.assign(3, {0.0, 0.0});
    expect_error([&] { c.precompute(); }, "scanconedistortion table too small");

    // Four nodes is the smallest set accepted; three was refused just above.
    c.nodes.assign(4, {0.0, 0.0});
    c.precompute();
    // 1025 entries cover one turn in 1024 steps, hence samples_per_radian = 1024 / 2π. Zero nodes
    // give exact identity quaternions.
    ASSERT_EQ(c.correction_table.size(), 1025u);
    for (auto const& q : c.correction_table) {
        EXPECT_EQ(q.w, 1.0);
        EXPECT_EQ(q.x, 0.0);
        EXPECT_EQ(q.y, 0.0);
        EXPECT_EQ(q.z, 0.0);
    }
    EXPECT_EQ(c.samples_per_radian, 1024 / two_pi);

    // A failing precompute keeps the table it had.
    c.nodes.resize(2);
    // Two nodes throw again, and the 1025-entry table from the earlier success must survive the
    // failure.
    EXPECT_THROW(c.precompute(), std::runtime_error);
    EXPECT_EQ(c.correction_table.size(), 1025u);

    wedge wg(b.origin, b.direction);
    wedge_scanconedistortion wc(wg);
    // The wedge variant enforces the same four-node minimum.
    wc.nodes.assign(3, {0.0, 0.0});
    expect_error([&] { wc.precompute(); }, "scanconedistortion table too small");
}

TEST(ScanCone, OneFacetCorrectsByLineAngle)
{
    beam b;
    mirrorwheel w(b.origin, b.direction);
    one_facet_wheel(w);
    mirrorwheel_scanconedistortion c(w);
    // A constant t rotation v: at line angle 0 the beam (0, 0, -1) turns by
    // v about the s axis (b0 x c) / |b0 x c| = (0, -1, 0).
    double const v = 0.01;
    c.nodes.assign(4, {v, 0.0});
    c.precompute();
    c.compute_beam_raw(0, 0, 0);
    expect_vec(b.direction, {std::sin(v), 0, -std::cos(v)});

    // Varying nodes: angles just below 0 extrapolate from entries 0 and 1,
    // from -2 pi / 1024 down and from 2 pi up the beam is left alone.
    c.nodes = {{0.01, 0.002}, {0.02, -0.003}, {-0.01, 0.004}, {0.005, 0.001}};
    c.precompute();
    beam plain;
    mirrorwheel ref(plain.origin, plain.direction);
    one_facet_wheel(ref);
    ref.precompute();

    // Half a table step below 0 gives a fractional position of -0.5, extrapolated from entries 0
    // and 1 with blend's f = -0.5.
    double const l = -pi / 1024;
    ref.compute_beam(0, l, 0.0);
    double want[3];
    rotate(want, plain.direction, blend(c.correction_table[0], c.correction_table[1], -0.5));
    c.compute_beam(0, l, 0.0);
    expect_vec(b.direction, {want[0], want[1], want[2]});

    // One full step below 0, and anything from 2π up, must leave the beam bit-for-bit equal to the
    // plain wheel, hence EXPECT_EQ rather than a tolerance.
    for (double a : {-two_pi / 1024, -1.0, two_pi, 7.0}) {
        ref.compute_beam(0, a, 0.0);
        c.compute_beam(0, a, 0.0);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(b.direction[i], plain.direction[i]) << a;
    }

    // A new node set followed by precompute replaces the table.
    c.nodes.assign(4, {v, 0.0});
    // Rebuilding from constant nodes must reproduce the first result, so no entry from the varying
    // set may linger.
    c.precompute();
    c.compute_beam(0, 0.0, 0.0);
    expect_vec(b.direction, {std::sin(v), 0, -std::cos(v)});
}

TEST(ScanCone, ManyFacetsCorrectByTheWheelAngleInRawOnly)
{
    beam b;
    beam plain;
    mirrorwheel w(b.origin, b.direction);
    w.facets.assign(2, {{0.0, 0.0, -1.0}, 0.0});
    w.line_circle_count = 1000;
    w.frame_circle_count = 1000;
    mirrorwheel_scanconedistortion c(w);
    c.nodes = {{0.01, 0.002}, {0.02, -0.003}, {-0.01, 0.004}, {0.005, 0.001}};
    c.precompute();
    mirrorwheel ref(plain.origin, plain.direction);
    // Copies c's two facets so the reference wheel matches.
    ref.facets = c.facets;
    ref.line_circle_count = ref.frame_circle_count = 1000;
    ref.precompute();

    // For this two-facet wheel, compute_beam must match the plain wheel exactly: the table is not
    // applied on this path.
    c.compute_beam(1, 0.3, 0.2);
    ref.compute_beam(1, 0.3, 0.2);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(b.direction[i], plain.direction[i]);

    c.compute_beam_raw(700, 10, 0);
    ref.compute_beam_raw(700, 10, 0);
    // 1000 ticks over 2 facets gives 500 ticks per facet, so count 700 lands in facet 1.
    EXPECT_EQ(c.current_facet, 1u);
    double const wheel_angle = 700 * two_pi / 1000;
    // current_line_angle holds the whole-turn wheel angle, not the angle within facet 1.
    EXPECT_NEAR(c.current_line_angle, wheel_angle, tol);
    // Table position 700 × 1024 / 1000 = 716.8, so entries 716 and 717 are blended with f = 0.8.
    double const v = wheel_angle * c.samples_per_radian;
    auto const i = static_cast<std::size_t>(v);
    double want[3];
    rotate(want, plain.direction,
           blend(c.correction_table[i], c.correction_table[i + 1], v - static_cast<double>(i)));
    expect_vec(b.direction, {want[0], want[1], want[2]});
    // The correction turns only the direction; the origin stays exactly the wheel's.
    for (int k = 0; k < 3; ++k) EXPECT_EQ(b.origin[k], plain.origin[k]);
}

TEST(ScanCone, WedgeCorrectsByLineAngle)
{
    beam b;
    wedge w(b.origin, b.direction);
    w.laser_origin = {0, 0, 0};
    w.laser_direction = {0, 0, 1};
    w.wedge_axis_origin = {0, 0, 1};
    w.wedge_axis_direction = {0, 0, -1};
    w.facet1_direction = {0, 0, -1};
    w.facet2_direction = {0, 0, 1};
    // A plate 0.01 thick with index 1.5 shifts the origin by 0.01 × (1 − 1.5) = −0.005 along z,
    // checked at the end.
    w.facet_distance = 0.01;
    w.refraction_index = 1.5;
    w.line_circle_count = 1000;
    w.frame_circle_count = 1000;
    wedge_scanconedistortion c(w);
    EXPECT_EQ(c.kind(), beamguide::kind_wedge_scanconedistortion);
    // A wedge has no facets; the facet number passed to compute_beam_raw is only echoed back.
    EXPECT_EQ(c.num_facets(), 0u);
    double const v = 0.02;
    c.nodes.assign(5, {v, 0.0});
    c.precompute();
    // Line count 0 gives line angle 0, where constant nodes turn +z by v toward -x. Frame count 77
    // is still reported as frame angle 0.
    c.compute_beam_raw(0, 77, 3);
    EXPECT_EQ(c.current_facet, 3u);
    EXPECT_EQ(c.current_frame_angle, 0.0);
    expect_vec(b.direction, {-std::sin(v), 0, std::cos(v)});
    expect_vec(b.origin, {0, 0, -0.005});
}

// ------------------------------------------------------------ facet-surface distortion

TEST(FacetSurface, NodePositionsAsKnots)
{
    beam b;
    mirrorwheel w(b.origin, b.direction);
    // 3 facets over 3000 line ticks gives 1000 ticks per facet.
    w.facets.assign(3, {{1, 0, 0}, 0});
    w.line_circle_count = 3000;
    w.frame_circle_count = 1000;
    mirrorwheel_facetsurfacedistortion f(w);
    EXPECT_EQ(f.kind(), beamguide::kind_mirrorwheel_facetsurfacedistortion);
    expect_vec(f.rotation_axis_for_s_t_axes.data(), {-1, 0, 0}, 0);

    // Three nodes fail the size check. With four, a first position of 0.1 leaves the samples
    // starting at 0 outside the knots.
    f.nodes = {{0.0, 0, 0}, {1.0, 0, 0}, {2.0, 0, 0}};
    expect_error([&] { f.precompute(); }, "facetsurfacedistortion table too small");
    f.nodes = {{0.1, 0, 0}, {1.0, 0, 0}, {2.0, 0, 0}, {3.0, 0, 0}};
    expect_error([&] { f.precompute(); }, "inconsistent data in eval_bspl");

    // A first node below 0 is accepted and gives a finite table over the turn.
    f.nodes = {{-0.1, 0.01, 0.002}, {1.5, 0.02, 0.0}, {3.1, 0.0, -0.001}, {4.7, 0.01, 0.0}};
    f.precompute();
    ASSERT_EQ(f.correction_table.size(), 1025u);
    for (auto const& q : f.correction_table) ASSERT_TRUE(std::isfinite(q.w + q.x + q.y + q.z));
    // Count 2999 is the last tick of facet 2 (2999 / 1000 = 2). Only finiteness is checked here,
    // not a value.
    f.compute_beam_raw(2999, 0, 0);
    EXPECT_EQ(f.current_facet, 2u);
    EXPECT_TRUE(std::isfinite(b.direction[0] + b.direction[1] + b.direction[2]));
}
