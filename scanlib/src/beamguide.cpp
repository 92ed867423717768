// Scan mechanism models: beam geometry of every kind, the factory, the
// quaternion helpers, the distortion tables and the JSON description.
#include "scanlib/beamguide.hpp"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cmath>
#include <istream>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <typeinfo>

namespace scanlib {

namespace {

// Fields that input or precompute have not set yet hold NaN, so a beam computed too early comes
// out NaN rather than plausible; four_pi serves only as the whole-turn offset in
// mirrorwheel_deflection::precompute.
constexpr double pi = 3.141592653589793;
constexpr double two_pi = 6.283185307179586;
constexpr double half_pi = 1.5707963267948966;
constexpr double three_half_pi = 4.71238898038469;
constexpr double four_pi = 12.566370614359172;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr vec3 nan3{nan, nan, nan};

// Cone and facet-surface tables are sampled at this many steps per turn.
constexpr std::size_t cone_steps = 1024;

// Sine and cosine of an angle from one tangent of the half angle. Angle 0 is
// exact; the second branch keeps the tangent argument small near pi.
[[gnu::always_inline]] inline void sin_cos(double x, double& s, double& c)
{
    if (x == 0.0) {
        s = 0.0;
        c = 1.0;
        return;
    }
    // Worked values: x = pi takes the second branch with t = tan(0) = 0, giving s = 0 and c = -1;
    // x = pi/2 also takes it, with t = tan(pi/4) = 1, s = 1 and c = 0. Small negative angles take
    // the first branch, where the tangent argument is small as well.
    if (x < half_pi || x > three_half_pi) {
        double const t = std::tan(x * 0.5);
        double const tt = t * t;
        s = (2.0 * t) / (1.0 + tt);
        c = (1.0 - tt) / (1.0 + tt);
    } else {
        double const t = std::tan((pi - x) * 0.5);
        double const tt = t * t;
        s = (2.0 * t) / (1.0 + tt);
        c = (tt - 1.0) / (1.0 + tt);
    }
}

inline double dot(vec3 const& a, vec3 const& b)
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

inline vec3 cross(vec3 const& a, vec3 const& b)
{
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

inline vec3 to_vec(double const (&a)[3])
{
    return {a[0], a[1], a[2]};
}

// Rotation parts of `a` about the unit axis `u`.
inline void rotation_parts(vec3 const& a, vec3 const& u, vec3& parallel, vec3& perpendicular,
                           vec3& crossed)
{
    // parallel is the part of a along u, perpendicular the rest, crossed is u x a; turned()
    // recombines them as parallel + c * perpendicular + s * crossed, which is Rodrigues' rotation
    // of a about u. u must be unit length for parallel to be the true projection.
    double const k = dot(u, a);
    for (int i = 0; i < 3; ++i) {
        parallel[i] = k * u[i];
        perpendicular[i] = a[i] - parallel[i];
    }
    crossed = cross(u, a);
}

// `a` turned by an angle with sine s and cosine c from its rotation parts.
inline vec3 turned(vec3 const& parallel, vec3 const& perpendicular, vec3 const& crossed,
                   double s, double c)
{
    // With c = 1 and s = 0 the result is parallel + perpendicular, that is `a` itself; with a =
    // (1,0,0), u = (0,0,1), s = 1 and c = 0 only crossed = (0,1,0) remains.
    return {parallel[0] + c * perpendicular[0] + s * crossed[0],
            parallel[1] + c * perpendicular[1] + s * crossed[1],
            parallel[2] + c * perpendicular[2] + s * crossed[2]};
}

// Frame rotation about z.
inline void rotate_z(double (&out)[3], vec3 const& v, double s, double c)
{
    // Example: s = 1 and c = 0 take (1,0,0) to (0,1,0); z is kept as is.
    out[0] = c * v[0] - s * v[1];
    out[1] = s * v[0] + c * v[1];
    out[2] = v[2];
}

inline void add_rotate_z(double (&out)[3], vec3 const& v, double s, double c)
{
    // Adds the turned vector instead of storing it; the subclasses use it to add a correction,
    // given in the wheel frame, to a beam origin or direction that has already been turned by the
    // frame angle.
    out[0] += c * v[0] - s * v[1];
    out[1] += s * v[0] + c * v[1];
    out[2] += v[2];
}

inline quaternion conj(quaternion const& q)
{
    // For a unit quaternion the conjugate is the inverse rotation; build_window_table uses it to
    // carry a node rotation into the frame that q0 turns to.
    quaternion r;
    r.w = q.w;
    r.x = -q.x;
    r.y = -q.y;
    r.z = -q.z;
    return r;
}

// Normalised linear blend of two table entries.
inline quaternion blend(quaternion const& a, quaternion const& b, double f)
{
    quaternion q;
    // Dividing by the length keeps the result a unit rotation between the two entries; f = 0 gives
    // a and f = 1 gives b, each normalised.
    double const g = 1.0 - f;
    q.w = g * a.w + f * b.w;
    q.x = g * a.x + f * b.x;
    q.y = g * a.y + f * b.y;
    q.z = g * a.z + f * b.z;
    double const len = std::sqrt(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z);
    q.w /= len;
    q.x /= len;
    q.y /= len;
    q.z /= len;
    return q;
}

// Window correction table: node k stands for sine start + k * sine step.
void build_window_table(std::vector<quaternion>& table, double& rate, vec3 const& t_axis,
                        vec3 const& s_axis, double step,
                        std::vector<distortion_node> const& nodes)
{
    // q0 turns by alpha, the angle of t_axis in the y-z plane, about w = t_axis x s_axis. Each
    // node rotation qn (about y by t_rot_angle, then about z by s_rot_angle, from the three-angle
    // constructor with a = 0) is conjugated by q0, so it acts in the turned frame.
    vec3 const w = cross(t_axis, s_axis);
    double const alpha = std::atan2(t_axis[2], t_axis[1]);
    quaternion const q0(alpha, w);
    quaternion const q0c = conj(q0);
    table.clear();
    table.reserve(nodes.size());
    for (auto const& node : nodes) {
        quaternion const qn(0.0, node.t_rot_angle, node.s_rot_angle);
        table.push_back((q0 * qn) * q0c);
    }
    // rate is nodes per unit of sine: a step of 0.25 gives 4. A zero step gives infinity, which
    // apply_window treats as no correction.
    rate = 1.0 / step;
}

// Rotates the beam direction by the correction for its sine to the window.
// A zero, infinite or NaN sine step, or a sine outside the table, leaves the
// beam as it is.
inline void apply_window(double (&dir)[3], std::vector<quaternion> const& table, double rate,
                         vec3 const& s_axis, double sin_min)
{
    if (rate == 0.0 || !std::isfinite(rate)) return;
    double const x = s_axis[0] * dir[0] + s_axis[1] * dir[1] + s_axis[2] * dir[2];
    if (!(x > sin_min)) return;
    // With the defaults sin_min = -0.5, rate = 4 and five nodes, a sine of 0.1 gives u = 2.4, so
    // entries 2 and 3 are blended with f = 0.4. A sine of 0.5 or more gives u >= 4 and no
    // correction. An empty table makes the bound -1 and a one-entry table 0, so both leave the
    // beam alone.
    double const u = (x - sin_min) * rate;
    // i + 1 < table size, written on the double so no out-of-range value is
    // ever converted.
    if (!(u >= 0.0) || !(u < static_cast<double>(table.size()) - 1.0)) return;
    auto const i = static_cast<std::size_t>(u);
    double const f = u - static_cast<double>(i);
    quaternion const q = blend(table[i], table[i + 1], f);
    rotate(dir, dir, q);
}

// Cone correction with the angle a: extrapolates slightly below 0, leaves the
// beam alone for a negative index or beyond the last entry.
inline void apply_cone(double (&dir)[3], std::vector<quaternion> const& table,
                       double samples_per_radian, double a)
{
    // With 1024 samples per turn samples_per_radian is about 163; a = pi gives v = 512 and f = 0,
    // entry 512 as it stands. For -1 < v < 0 the cast truncates to i = 0 and f is negative, so
    // blend extrapolates from entries 0 and 1. The bound keeps a just below a full turn.
    double const v = a * samples_per_radian;
    if (!(v > -1.0) || !(v < static_cast<double>(table.size()) - 1.0)) return;
    auto const i = static_cast<std::int64_t>(v);
    double const f = v - static_cast<double>(i);
    auto const k = static_cast<std::size_t>(i);
    quaternion const q = blend(table[k], table[k + 1], f);
    rotate(dir, dir, q);
}

// Sampled cone or facet-surface correction over one turn. `wheel_facets` is 0
// for the wedge. The new table replaces `table` only when it is complete.
void build_cone_table(std::vector<quaternion>& table, double& samples_per_radian,
                      std::vector<double> const& knots, std::vector<double> const& t_rot,
                      std::vector<double> const& s_rot, vec3 const& axis, vec3 const& beam0,
                      std::size_t wheel_facets)
{
    // 1025 sample angles from 0 to 2pi inclusive: the last entry closes the turn, so apply_cone
    // can interpolate right up to it.
    std::vector<double> xs(cone_steps + 1);
    for (std::size_t i = 0; i <= cone_steps; ++i)
        xs[i] = static_cast<double>(i) * two_pi / static_cast<double>(cone_steps);
    // S and T are, at each sample angle, the rotation angles about the two table axes, taken from
    // the periodic B-spline through the node angles.
    std::vector<double> const S = detail::eval_bspl(xs, knots, s_rot);
    std::vector<double> const T = detail::eval_bspl(xs, knots, t_rot);

    // s is the normalised beam0 x axis and t = s x beam0 completes the frame; if beam0 is parallel
    // to the axis, len is 0 and every entry turns NaN.
    vec3 s = cross(beam0, axis);
    double const len = std::sqrt(dot(s, s));
    for (auto& e : s) e /= len;
    vec3 const t = cross(s, beam0);

    // A wheel of one facet takes the wedge branch: its frame turns through the whole turn instead
    // of restarting at each facet.
    bool const per_facet = wheel_facets >= 2;
    double const facet_angle = per_facet ? two_pi / static_cast<double>(wheel_facets) : 0.0;

    std::vector<quaternion> out;
    out.reserve(cone_steps + 1);
    for (std::size_t i = 0; i <= cone_steps; ++i) {
        vec3 first;
        vec3 second;
        if (!per_facet) {
            quaternion const qc(xs[i], axis);
            rotate(first.data(), t.data(), qc);
            rotate(second.data(), s.data(), qc);
        } else {
            // For a wheel the frame angle restarts at each facet: with 4 facets facet_angle is
            // pi/2, and the sample angle 3pi/4 turns the frame by pi/4. The roles of s and t are
            // swapped against the wedge branch.
            quaternion const qc(std::fmod(xs[i], facet_angle), axis);
            rotate(first.data(), s.data(), qc);
            rotate(second.data(), t.data(), qc);
        }
        // Each entry applies the S rotation about the first turned axis and then the T rotation
        // about the second, the right factor acting first.
        out.push_back(quaternion(T[i], second) * quaternion(S[i], first));
    }
    table.swap(out);
    // 1024 / 2pi, about 163 samples per radian, the factor apply_cone multiplies the angle by.
    samples_per_radian = static_cast<double>(cone_steps) / two_pi;
}

void equally_spaced_knots(std::vector<double>& knots, std::size_t n)
{
    // n = 4 gives 0, pi/2, pi and 3pi/2; 2pi itself is left out, since eval_bspl adds the next
    // turn in its periodic continuation. n = 0 leaves the list empty.
    knots.resize(n);
    for (std::size_t k = 0; k < n; ++k)
        knots[k] = (two_pi / static_cast<double>(n)) * static_cast<double>(k);
}

template <class Node>
void node_angles(std::vector<Node> const& nodes, std::vector<double>& t_rot,
                 std::vector<double>& s_rot)
{
    // Splits the nodes into the two angle lists that eval_bspl takes as coefficients, in node
    // order; both node types carry these two fields.
    t_rot.clear();
    s_rot.clear();
    for (auto const& n : nodes) {
        t_rot.push_back(n.t_rot_angle);
        s_rot.push_back(n.s_rot_angle);
    }
}

} // namespace

// ---------------------------------------------------------------- quaternion

quaternion::quaternion(double angle, double const* axis)
{
    // Half the angle goes into the quaternion: a rotation by pi gives w = 0 and a unit vector
    // part. The axis is normalised here, so any nonzero length serves, while a zero axis gives NaN
    // parts.
    double s;
    double c;
    sin_cos(angle * 0.5, s, c);
    double const len = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
    w = c;
    x = s * axis[0] / len;
    y = s * axis[1] / len;
    z = s * axis[2] / len;
}

quaternion::quaternion(double angle, vec3 const& axis) : quaternion(angle, axis.data()) {}

quaternion::quaternion(double a, double b, double c)
{
    static constexpr double ex[3] = {1.0, 0.0, 0.0};
    static constexpr double ey[3] = {0.0, 1.0, 0.0};
    static constexpr double ez[3] = {0.0, 0.0, 1.0};
    // Rotation about x by a, then y by b, then z by c: in the product the order is reversed
    // because the right factor acts first.
    quaternion const qx(a, ex);
    quaternion const qy(b, ey);
    quaternion const qz(c, ez);
    *this = (qz * qy) * qx;
}

quaternion operator*(quaternion const& p, quaternion const& q)
{
    quaternion r;
    // Hamilton product; it does not commute, so the order of factors in the callers matters.
    r.w = p.w * q.w - p.x * q.x - p.y * q.y - p.z * q.z;
    r.x = p.w * q.x + p.x * q.w + p.y * q.z - p.z * q.y;
    r.y = p.w * q.y - p.x * q.z + p.y * q.w + p.z * q.x;
    r.z = p.w * q.z + p.x * q.y - p.y * q.x + p.z * q.w;
    return r;
}

// ---------------------------------------------------------------- beamguide

beamguide::beamguide(double (&origin)[3], double (&direction)[3])
    : beam_origin(origin), beam_direction(direction), line_angle_step(nan),
      frame_angle_step(nan), current_facet(0), current_line_angle(nan),
      current_frame_angle(nan), sin_line_angle(nan), cos_line_angle(nan),
      sin_frame_angle(nan), cos_frame_angle(nan), range_unit(nan),
      line_circle_count(0xFFFFFFFFu), frame_circle_count(0xFFFFFFFFu)
{
    // beam_origin and beam_direction point at the caller's arrays, so every compute_beam writes
    // its result straight into them; they start at zero. The counts start at the largest 32-bit
    // value and the angles and steps at NaN until input and precompute set them.
    for (int i = 0; i < 3; ++i) {
        beam_origin[i] = 0.0;
        beam_direction[i] = 0.0;
    }
}

beamguide::~beamguide() = default;

beamguide::kind_e beamguide::kind() const
{
    return kind_unknown;
}

std::uint64_t beamguide::num_facets() const
{
    return 0;
}

void beamguide::precompute()
{
    // Angle per count: 8000 counts per turn give 2pi / 8000, about 0.000785 rad. A count of zero
    // gives an infinite step.
    line_angle_step = two_pi / static_cast<double>(line_circle_count);
    frame_angle_step = two_pi / static_cast<double>(frame_circle_count);
}

void beamguide::compute_beam(std::uint32_t, double line_angle, double frame_angle)
{
    // Spherical direction: the line angle is measured from z and the frame angle around z, so line
    // pi/2 with frame 0 gives (1,0,0). The facet is ignored and the origin stays at zero.
    sin_cos(line_angle, sin_line_angle, cos_line_angle);
    sin_cos(frame_angle, sin_frame_angle, cos_frame_angle);
    beam_origin[0] = 0.0;
    beam_origin[1] = 0.0;
    beam_origin[2] = 0.0;
    beam_direction[0] = sin_line_angle * cos_frame_angle;
    beam_direction[1] = sin_line_angle * sin_frame_angle;
    beam_direction[2] = cos_line_angle;
}

void beamguide::compute_beam_raw(std::uint32_t line_count, std::uint32_t frame_count,
                                 std::uint32_t facet)
{
    // Counts become angles through the steps set by precompute, so precompute must run first; the
    // current_ fields keep the values of the last shot for the caller.
    current_facet = facet;
    current_line_angle = static_cast<double>(line_count) * line_angle_step;
    current_frame_angle = static_cast<double>(frame_count) * frame_angle_step;
    compute_beam(facet, current_line_angle, current_frame_angle);
}

void beamguide::compute_vertex(double (&vertex)[3], double range) const
{
    // Point at `range` along the beam from its origin; range_unit plays no part here.
    for (int i = 0; i < 3; ++i) vertex[i] = beam_origin[i] + range * beam_direction[i];
}

std::unique_ptr<beamguide> beamguide::create(kind_e kind, double (&origin)[3],
                                             double (&direction)[3])
{
    // Returns a model of the kind with its defaults; the caller must set its inputs and call
    // precompute, as operator>> does. The arrays must outlive the model. Kinds without a case
    // here, the unknown one among them, throw.
    switch (kind) {
    case kind_mirrorwheel:
        return std::make_unique<mirrorwheel>(origin, direction);
    case kind_wedge:
        return std::make_unique<wedge>(origin, direction);
    case kind_mirrorwheel_exitpane:
        return std::make_unique<mirrorwheel_exitpane>(origin, direction);
    case kind_mirrorwheel_deflection:
        return std::make_unique<mirrorwheel_deflection>(origin, direction);
    case kind_mirrorwheel_biaxial:
        return std::make_unique<mirrorwheel_biaxial>(origin, direction);
    case kind_mirrorwheel_nodding:
        return std::make_unique<mirrorwheel_nodding>(origin, direction);
    case kind_gimbalmountmirror:
        return std::make_unique<gimbalmountmirror>(origin, direction);
    case kind_mirrorwheel_deflection_windowdistortion:
        return std::make_unique<mirrorwheel_deflection_windowdistortion>(origin, direction);
    case kind_mirrorwheel_windowdistortion:
        return std::make_unique<mirrorwheel_windowdistortion>(origin, direction);
    default:
        throw std::runtime_error("beamguide::create: unknown kind");
    }
}

// ---------------------------------------------------------------- mirrorwheel

namespace {
void wheel_defaults(mirrorwheel& w)
{
    // Shared by both constructors: one facet with normal x at distance 0, a laser from the origin
    // along z and a mirror axis along y give a usable wheel; the fields derived by precompute stay
    // NaN, 0 or empty until it runs.
    w.ticks_per_facet = 0;
    w.axis_to_laser = nan3;
    w.precomputed_facets.clear();
    w.wheel_direction = nan3;
    w.wheel_origin = nan3;
    w.wheel_normal = nan3;
    w.laser_origin = {0.0, 0.0, 0.0};
    w.laser_direction = {0.0, 0.0, 1.0};
    w.mirror_axis_origin = {0.0, 0.0, 0.0};
    w.mirror_axis_direction = {0.0, 1.0, 0.0};
    w.line_angle_0 = 0;
    w.facets.assign(1, mirrorwheel::facet_t{{1.0, 0.0, 0.0}, 0.0});
}
} // namespace

mirrorwheel::mirrorwheel(double (&origin)[3], double (&direction)[3])
    : beamguide(origin, direction)
{
    wheel_defaults(*this);
}

// Copies the base fields, including where the beam arrays are, then resets every wheel field to
// the defaults.
mirrorwheel::mirrorwheel(beamguide const& base) : beamguide(base)
{
    wheel_defaults(*this);
}

beamguide::kind_e mirrorwheel::kind() const
{
    return kind_mirrorwheel;
}

std::uint64_t mirrorwheel::num_facets() const
{
    return facets.size();
}

void mirrorwheel::precompute()
{
    beamguide::precompute();
    // Both would make the facet arithmetic of compute_beam_raw divide by zero.
    if (facets.empty()) throw std::runtime_error("mirrorwheel::precompute: no facets");
    // Example: 8000 counts and 3 facets give 2666 ticks per facet; the 2 counts left at the end of
    // the turn land past the last facet, and facet_from_count wraps them to facet 0.
    std::uint64_t const ticks = static_cast<std::uint64_t>(line_circle_count) / facets.size();
    if (ticks == 0)
        throw std::runtime_error(
            "mirrorwheel::precompute: fewer line counts per turn than facets");
    ticks_per_facet = static_cast<std::uint32_t>(ticks);
    // axis_to_laser and the per-facet rotation parts are all that compute_wheel_frame reads per
    // shot, so precompute must follow any change of the laser, the mirror axis or the facets.
    for (int i = 0; i < 3; ++i) axis_to_laser[i] = laser_origin[i] - mirror_axis_origin[i];
    precomputed_facets.resize(facets.size());
    for (std::size_t k = 0; k < facets.size(); ++k) {
        auto& p = precomputed_facets[k];
        rotation_parts(facets[k].normal, mirror_axis_direction, p.parallel, p.perpendicular,
                       p.cross);
        p.dist = facets[k].dist;
    }
}

bool mirrorwheel::compute_wheel_frame(std::uint32_t facet, double line_angle, double frame_angle)
{
    // Every shot passes here: the inputs are read into locals and each
    // result is stored once, so no store makes the compiler load a member
    // again. The arithmetic is the one of the helpers above, term for term.
    double sl, cl;
    sin_cos(line_angle, sl, cl);
    sin_line_angle = sl;
    cos_line_angle = cl;
    // Equal angles give equal results; NaN never compares equal.
    if (!(frame_angle == cached_frame_angle_)) {
        sin_cos(frame_angle, cached_frame_sin_, cached_frame_cos_);
        cached_frame_angle_ = frame_angle;
    }
    sin_frame_angle = cached_frame_sin_;
    cos_frame_angle = cached_frame_cos_;
    if (facet >= precomputed_facets.size()) {
        // No such facet (or no precompute yet): the beam is not valid.
        wheel_normal = nan3;
        wheel_direction = nan3;
        wheel_origin = nan3;
        // The compute_beam overrides drop this result; the NaN frame passes on into the beam
        // instead.
        return false;
    }
    auto const& p = precomputed_facets[facet];
    // The facet normal turned about the mirror axis by the line angle.
    vec3 const n = turned(p.parallel, p.perpendicular, p.cross, sl, cl);
    vec3 const ld = laser_direction;
    vec3 const lo = laser_origin;
    // Reflection in the facet plane, the points x with (x - mirror_axis_origin) . n = dist: the
    // direction loses twice its normal part and the laser origin is mirrored across the plane.
    // Example: laser along z and n = (0.6, 0, -0.8) give kl = -1.6 and the direction (0.96, 0,
    // -0.28).
    double const kl = 2.0 * dot(ld, n);
    double const ko = 2.0 * (dot(axis_to_laser, n) - p.dist);
    wheel_direction = {ld[0] - kl * n[0], ld[1] - kl * n[1], ld[2] - kl * n[2]};
    wheel_origin = {lo[0] - ko * n[0], lo[1] - ko * n[1], lo[2] - ko * n[2]};
    wheel_normal = n;
    return true;
}

void mirrorwheel::facet_from_count(std::uint32_t line_count, std::uint32_t& facet,
                                   double& line_angle) const
{
    // At most line_circle_count facets exist (ticks per facet >= 1), so the
    // count fits 32 bits.
    auto const nf = static_cast<std::uint32_t>(precomputed_facets.size());
    if (ticks_per_facet == 0 || nf == 0) {
        facet = 0;
        line_angle = nan;
        return;
    }
    // Example: with 2000 ticks per facet and 4 facets, count 4500 gives turns = 2, facet 2 and
    // remainder 500; count 9000 gives turns = 4, which wraps to facet 0.
    std::uint32_t const turns = line_count / ticks_per_facet;
    // Wheels mostly have a power-of-two number of facets: a mask then does
    // the division's work.
    facet = (nf & (nf - 1)) == 0 ? turns & (nf - 1) : turns % nf;
    // The remainder runs from 0 to ticks_per_facet - 1; with line_angle_0 = 1000 a remainder of
    // 500 gives an angle of -500 steps.
    std::uint32_t const remainder = line_count - turns * ticks_per_facet;
    // Below the line angle zero the angle is negative, not wrapped.
    line_angle = static_cast<double>(static_cast<std::int64_t>(remainder) -
                                     static_cast<std::int64_t>(line_angle_0)) *
                 line_angle_step;
}

// The wheel's per-shot steps are compiled into these two (flatten), so that a
// shot makes no further calls but the tangent's.
[[gnu::flatten]] void mirrorwheel::compute_beam(std::uint32_t facet, double line_angle, double frame_angle)
{
    // The wheel frame result is turned about z by the frame angle into the beam arrays; an unknown
    // facet leaves NaN there. The overrides call this first and then add their own part.
    compute_wheel_frame(facet, line_angle, frame_angle);
    const double s = sin_frame_angle;
    const double c = cos_frame_angle;
    const vec3 d = wheel_direction;
    const vec3 o = wheel_origin;
    beam_direction[0] = c * d[0] - s * d[1];
    beam_direction[1] = s * d[0] + c * d[1];
    beam_direction[2] = d[2];
    beam_origin[0] = c * o[0] - s * o[1];
    beam_origin[1] = s * o[0] + c * o[1];
    beam_origin[2] = o[2];
}

[[gnu::flatten]] void mirrorwheel::compute_beam_raw(std::uint32_t line_count, std::uint32_t frame_count,
                                                    std::uint32_t)
{
    std::uint32_t facet;
    double line_angle;
    // The facet argument is ignored: the facet comes from the line count.
    facet_from_count(line_count, facet, line_angle);
    current_facet = facet;
    current_line_angle = line_angle;
    // The type test compares type_info addresses first and falls back on equality, since the
    // type_info of one type may exist at more than one address.
    current_frame_angle = static_cast<double>(frame_count) * frame_angle_step;
    // A plain wheel (the common case) gets its beam without the virtual call.
    if (&typeid(*this) == &typeid(mirrorwheel) || typeid(*this) == typeid(mirrorwheel))
        mirrorwheel::compute_beam(facet, line_angle, current_frame_angle);
    else
        compute_beam(facet, line_angle, current_frame_angle);
}

// ---------------------------------------------------------------- exit pane

namespace {
void exitpane_defaults(mirrorwheel_exitpane& w)
{
    // All pane inputs and derived fields start NaN, so a beam computed before the description is
    // read and precompute has run has a NaN origin.
    w.k0 = nan;
    w.pane_offset = nan3;
    w.pane_matrix.fill(nan);
    w.exit_pane_thickness = nan;
    w.exit_pane_index = nan;
    w.exit_pane_direction = nan3;
}
} // namespace

mirrorwheel_exitpane::mirrorwheel_exitpane(double (&origin)[3], double (&direction)[3])
    : mirrorwheel(origin, direction)
{
    exitpane_defaults(*this);
}

mirrorwheel_exitpane::mirrorwheel_exitpane(mirrorwheel const& wheel) : mirrorwheel(wheel)
{
    exitpane_defaults(*this);
}

beamguide::kind_e mirrorwheel_exitpane::kind() const
{
    return kind_mirrorwheel_exitpane;
}

void mirrorwheel_exitpane::precompute()
{
    mirrorwheel::precompute();
    double const n = exit_pane_index;
    double const T = exit_pane_thickness;
    vec3 const& e = exit_pane_direction;
    // k0 = 1 - n^2, e.g. -1.25 for n = 1.5; the matrix is T * (k0 * I - e e^T) and the offset is T
    // along the pane direction.
    k0 = (1.0 - n) * (1.0 + n);
    for (int i = 0; i < 3; ++i) {
        pane_offset[i] = T * e[i];
        for (int j = 0; j < 3; ++j)
            pane_matrix[3 * i + j] = T * ((i == j ? k0 : 0.0) - e[i] * e[j]);
    }
}

void mirrorwheel_exitpane::compute_beam(std::uint32_t facet, double line_angle,
                                        double frame_angle)
{
    mirrorwheel::compute_beam(facet, line_angle, frame_angle);
    vec3 const& r = wheel_direction;
    // The pane moves only the origin: v = M r / sqrt(c^2 - k0) + T e with c = e . r, worked out in
    // the wheel frame and added to the origin after the turn about z. For an index of at least 1,
    // k0 is at most 0, so the root's argument is never negative; at n = 1 with c > 0 the shift is
    // zero.
    double const c = dot(exit_pane_direction, r);
    double const s = std::sqrt(c * c - k0);
    vec3 v;
    for (int i = 0; i < 3; ++i) {
        double const mr = pane_matrix[3 * i] * r[0] + pane_matrix[3 * i + 1] * r[1] +
                          pane_matrix[3 * i + 2] * r[2];
        v[i] = mr / s + pane_offset[i];
    }
    add_rotate_z(beam_origin, v, sin_frame_angle, cos_frame_angle);
}

// ---------------------------------------------------------------- deflection

namespace {
void deflection_defaults(mirrorwheel_deflection& w)
{
    // Every deflection input and derived field starts NaN until the description is read and
    // precompute runs.
    w.facet_angle_offset = nan;
    w.facets_per_radian = nan;
    w.mirror_offset = nan3;
    w.deflection_mirror_origin = nan3;
    w.deflection_mirror_direction = nan3;
}
} // namespace

mirrorwheel_deflection::mirrorwheel_deflection(double (&origin)[3], double (&direction)[3])
    : mirrorwheel(origin, direction)
{
    deflection_defaults(*this);
}

mirrorwheel_deflection::mirrorwheel_deflection(mirrorwheel const& wheel) : mirrorwheel(wheel)
{
    deflection_defaults(*this);
}

beamguide::kind_e mirrorwheel_deflection::kind() const
{
    return kind_mirrorwheel_deflection;
}

void mirrorwheel_deflection::precompute()
{
    mirrorwheel::precompute();
    vec3 const& m = deflection_mirror_direction;
    double const nf = static_cast<double>(facets.size());
    // atan2 gives the angle of the negated mirror normal in the y-z plane, to which half a facet
    // angle is added; the 4pi adds two whole turns, which the fmod in compute_beam_raw removes
    // again.
    facet_angle_offset = std::atan2(-m[1], -m[2]) + pi / nf + four_pi;
    facets_per_radian = nf / two_pi;
    // The mirror plane passes through deflection_mirror_origin, so 2 (m . origin) m is the part of
    // a reflected origin that is the same for every shot; m must be unit length.
    double const k = 2.0 * dot(m, deflection_mirror_origin);
    for (int i = 0; i < 3; ++i) mirror_offset[i] = k * m[i];
}

void mirrorwheel_deflection::compute_beam(std::uint32_t facet, double line_angle,
                                          double frame_angle)
{
    mirrorwheel::compute_beam(facet, line_angle, frame_angle);
    vec3 const& m = deflection_mirror_direction;
    // Reflection in the deflection mirror: r' = r - 2 (m . r) m and o' = o - 2 (m . o) m + 2 (m .
    // P) m. The added parts are in the wheel frame, so they are turned about z like the wheel
    // beam; the turn is linear, so the sum is the reflected beam turned.
    double const kr = -2.0 * dot(m, wheel_direction);
    double const ko = -2.0 * dot(m, wheel_origin);
    vec3 dr;
    vec3 dov;
    for (int i = 0; i < 3; ++i) {
        dr[i] = kr * m[i];
        dov[i] = ko * m[i] + mirror_offset[i];
    }
    add_rotate_z(beam_direction, dr, sin_frame_angle, cos_frame_angle);
    add_rotate_z(beam_origin, dov, sin_frame_angle, cos_frame_angle);
}

void mirrorwheel_deflection::compute_beam_raw(std::uint32_t line_count,
                                              std::uint32_t frame_count, std::uint32_t)
{
    // Uses the line angle of the whole turn, without line_angle_0 or ticks_per_facet; the facet
    // follows from the wheel angle measured against facet_angle_offset.
    double const line_angle = static_cast<double>(line_count) * line_angle_step;
    // The facet from the wheel angle: normalised into one turn and clamped to
    // the facet table, so a line angle beyond the offset or at the top of the
    // turn still names an existing facet.
    double a = std::fmod(facet_angle_offset - line_angle, two_pi);
    if (a < 0.0) a += two_pi;
    // With 4 facets facets_per_radian is 2/pi, so a = pi gives fi = 2 and facet 2. A NaN angle
    // fails both tests and gives facet 0; with no precomputed facets the facet stays 0 and
    // compute_wheel_frame makes the beam NaN.
    double const fi = a * facets_per_radian;
    std::size_t const nf = precomputed_facets.size();
    std::uint32_t facet = 0;
    if (fi >= 0.0 && fi < static_cast<double>(nf))
        facet = static_cast<std::uint32_t>(fi);
    else if (nf > 0 && fi >= static_cast<double>(nf))
        facet = static_cast<std::uint32_t>(nf - 1);
    current_facet = facet;
    current_line_angle = line_angle;
    current_frame_angle = static_cast<double>(frame_count) * frame_angle_step;
    compute_beam(facet, line_angle, current_frame_angle);
}

// ---------------------------------------------------------------- biaxial

namespace {
void biaxial_defaults(mirrorwheel_biaxial& w)
{
    // A maximum range of 0 means compute_vertex adds no shift until precompute builds a table.
    w.shift_direction = nan3;
    w.maximum_range = 0.0;
    w.range_step = nan;
    w.shift_table.clear();
    w.aperture_direction = nan3;
    w.biaxial_shift.clear();
}
} // namespace

mirrorwheel_biaxial::mirrorwheel_biaxial(double (&origin)[3], double (&direction)[3])
    : mirrorwheel(origin, direction)
{
    biaxial_defaults(*this);
}

mirrorwheel_biaxial::mirrorwheel_biaxial(mirrorwheel const& wheel) : mirrorwheel(wheel)
{
    biaxial_defaults(*this);
}

beamguide::kind_e mirrorwheel_biaxial::kind() const
{
    return kind_mirrorwheel_biaxial;
}

void mirrorwheel_biaxial::precompute()
{
    mirrorwheel::precompute();
    // Without nodes the range bound of compute_vertex is empty, so the table and step, left as
    // they were, are never read.
    if (biaxial_shift.empty()) {
        maximum_range = 0.0;
        return;
    }
    // The table holds 1000 samples range_step apart from range 0, spanning up to the last node's
    // range; node ranges are taken in ascending order.
    maximum_range = static_cast<double>(biaxial_shift.back().first);
    range_step = maximum_range / 1000.0;
    shift_table.clear();
    shift_table.reserve(1000);
    // Below the first node the segment runs from (0, first shift) to that node, so the shift there
    // is constant; past the last node it falls linearly to 0 over one range unit. Example: nodes
    // (10, 2) and (20, 4) give range_step 0.02, a constant 2 up to range 10 and the value 3 at
    // range 15.
    double x0 = 0.0;
    double s0 = static_cast<double>(biaxial_shift.front().second);
    double x1 = static_cast<double>(biaxial_shift.front().first);
    double s1 = s0;
    std::size_t next = 1;
    double x = 0.0;
    for (int k = 0; k < 1000; ++k) {
        // Two nodes at one range: the value of the node reached, not 0/0.
        double const v =
            x1 == x0 ? s1 : ((x - x0) * s1 + (x1 - x) * s0) / (x1 - x0);
        shift_table.push_back(v);
        x += range_step;
        if (x > x1) {
            x0 = x1;
            s0 = s1;
            if (next < biaxial_shift.size()) {
                x1 = static_cast<double>(biaxial_shift[next].first);
                s1 = static_cast<double>(biaxial_shift[next].second);
                ++next;
            } else {
                x1 = x1 + 1.0;
                s1 = 0.0;
            }
        }
    }
}

void mirrorwheel_biaxial::compute_beam(std::uint32_t facet, double line_angle,
                                       double frame_angle)
{
    mirrorwheel::compute_beam(facet, line_angle, frame_angle);
    vec3 const& n = wheel_normal;
    // shift_direction is the aperture direction mirrored in the same facet and turned about z like
    // the beam; compute_vertex moves the point along it.
    double const k = 2.0 * dot(n, aperture_direction);
    vec3 v;
    for (int i = 0; i < 3; ++i) v[i] = aperture_direction[i] - k * n[i];
    double out[3];
    rotate_z(out, v, sin_frame_angle, cos_frame_angle);
    shift_direction = to_vec(out);
}

void mirrorwheel_biaxial::compute_vertex(double (&vertex)[3], double range) const
{
    for (int i = 0; i < 3; ++i) vertex[i] = beam_origin[i] + range * beam_direction[i];
    // The shift applies only inside (0, maximum_range) and, by the table bound, below 999 range
    // steps. Example: maximum 20, step 0.02, range 5.01: u = 250.5, i = 250, w = 0.5, the mean of
    // entries 250 and 251.
    if (!(range > 0.0 && range < maximum_range)) return;
    double const u = range / range_step;
    if (!(u >= 0.0) || !(u < static_cast<double>(shift_table.size()) - 1.0)) return;
    auto const i = static_cast<std::size_t>(u);
    double const w = std::fmod(range, range_step) / range_step;
    double const s = (1.0 - w) * shift_table[i] + w * shift_table[i + 1];
    for (int k = 0; k < 3; ++k) vertex[k] += s * shift_direction[k];
}

// ---------------------------------------------------------------- nodding

namespace {
void nodding_defaults(mirrorwheel_nodding& w)
{
    // Nodding defaults mirror the wheel's: a nodding facet with normal x at distance 0 on an axis
    // along y through the origin; its precomputed parts stay NaN until precompute.
    w.nodding_precomputed = {nan3, nan3, nan3, nan};
    w.nodding_axis_origin = {0.0, 0.0, 0.0};
    w.nodding_axis_direction = {0.0, 1.0, 0.0};
    w.nodding_facet = {{1.0, 0.0, 0.0}, 0.0};
}
} // namespace

mirrorwheel_nodding::mirrorwheel_nodding(double (&origin)[3], double (&direction)[3])
    : mirrorwheel(origin, direction)
{
    nodding_defaults(*this);
}

mirrorwheel_nodding::mirrorwheel_nodding(mirrorwheel const& wheel) : mirrorwheel(wheel)
{
    nodding_defaults(*this);
}

beamguide::kind_e mirrorwheel_nodding::kind() const
{
    return kind_mirrorwheel_nodding;
}

void mirrorwheel_nodding::precompute()
{
    mirrorwheel::precompute();
    // The nodding facet's rotation parts about the nodding axis, prepared once like those of the
    // wheel facets.
    auto& p = nodding_precomputed;
    rotation_parts(nodding_facet.normal, nodding_axis_direction, p.parallel, p.perpendicular,
                   p.cross);
    p.dist = nodding_facet.dist;
}

void mirrorwheel_nodding::compute_beam(std::uint32_t facet, double line_angle,
                                       double frame_angle)
{
    // The frame angle turns the nodding mirror about its axis instead of turning the frame about
    // z; compute_wheel_frame has filled sin_frame_angle and cos_frame_angle for this. The wheel
    // beam is then reflected in the plane (x - nodding_axis_origin) . m2 = dist and written
    // without any turn about z.
    compute_wheel_frame(facet, line_angle, frame_angle);
    auto const& p = nodding_precomputed;
    vec3 const m2 =
        turned(p.parallel, p.perpendicular, p.cross, sin_frame_angle, cos_frame_angle);
    vec3 const& r = wheel_direction;
    vec3 const& o = wheel_origin;
    double const kr = 2.0 * dot(r, m2);
    vec3 oq;
    for (int i = 0; i < 3; ++i) oq[i] = o[i] - nodding_axis_origin[i];
    double const ko = 2.0 * (dot(oq, m2) - p.dist);
    for (int i = 0; i < 3; ++i) {
        beam_direction[i] = r[i] - kr * m2[i];
        beam_origin[i] = o[i] - ko * m2[i];
    }
}

// ---------------------------------------------------------------- wedge

namespace {
void wedge_defaults(wedge& w)
{
    // Unlike the wheel, every wedge input starts NaN, so the description must set all of them
    // before the beam means anything.
    w.facet1_parallel = w.facet1_perpendicular = w.facet1_cross = nan3;
    w.facet2_parallel = w.facet2_perpendicular = w.facet2_cross = nan3;
    w.index_sq_minus_1 = nan;
    w.axis_from_laser = nan3;
    w.second_plane = nan3;
    w.laser_origin = w.laser_direction = nan3;
    w.wedge_axis_origin = w.wedge_axis_direction = nan3;
    w.facet1_direction = w.facet2_direction = nan3;
    w.facet_distance = nan;
    w.refraction_index = nan;
}
} // namespace

wedge::wedge(double (&origin)[3], double (&direction)[3]) : beamguide(origin, direction)
{
    wedge_defaults(*this);
}

wedge::wedge(beamguide const& base) : beamguide(base)
{
    wedge_defaults(*this);
}

beamguide::kind_e wedge::kind() const
{
    return kind_wedge;
}

std::uint64_t wedge::num_facets() const
{
    return 0;
}

void wedge::precompute()
{
    beamguide::precompute();
    // Both facet normals are split about the wedge axis so compute_beam can turn them by the line
    // angle; index_sq_minus_1 is n^2 - 1, e.g. 1.25 for n = 1.5. axis_from_laser is a point of the
    // first facet plane and second_plane one of the second, facet_distance apart along the axis,
    // both relative to the laser origin.
    rotation_parts(facet1_direction, wedge_axis_direction, facet1_parallel,
                   facet1_perpendicular, facet1_cross);
    rotation_parts(facet2_direction, wedge_axis_direction, facet2_parallel,
                   facet2_perpendicular, facet2_cross);
    index_sq_minus_1 = refraction_index * refraction_index - 1.0;
    for (int i = 0; i < 3; ++i) {
        axis_from_laser[i] = wedge_axis_origin[i] - laser_origin[i];
        second_plane[i] = axis_from_laser[i] - facet_distance * wedge_axis_direction[i];
    }
}

void wedge::compute_beam(std::uint32_t, double line_angle, double)
{
    // The facet and the frame angle are ignored: only the line angle turns the wedge.
    sin_cos(line_angle, sin_line_angle, cos_line_angle);
    double const s = sin_line_angle;
    double const c = cos_line_angle;
    vec3 const g1 = turned(facet1_parallel, facet1_perpendicular, facet1_cross, s, c);
    vec3 const g2 = turned(facet2_parallel, facet2_perpendicular, facet2_cross, s, c);
    vec3 const& L = laser_direction;

    // P1 is where the laser, leaving its origin, meets the first facet plane, as an offset from
    // the laser origin.
    double const c1 = dot(L, g1);
    double const t1 = dot(axis_from_laser, g1) / c1;
    vec3 P1;
    for (int i = 0; i < 3; ++i) P1[i] = t1 * L[i];

    // Refraction into the glass: T is the laser direction bent at the facet and scaled by the
    // index. At normal incidence with c1 = -1 and n = 1.5, k1 = -0.5 and T = 1.5 L; g1 must face
    // against the laser for T to run forward.
    double const k1 = -(std::sqrt(c1 * c1 + index_sq_minus_1) + c1);
    vec3 T;
    for (int i = 0; i < 3; ++i) T[i] = L[i] + k1 * g1[i];

    // P2 is the path from P1 along T to the second facet plane.
    double const c2 = dot(T, g2);
    vec3 sp;
    for (int i = 0; i < 3; ++i) sp[i] = second_plane[i] - P1[i];
    double const t2 = dot(sp, g2) / c2;
    vec3 P2;
    for (int i = 0; i < 3; ++i) P2[i] = t2 * T[i];

    // Refraction out: at normal exit g2 = L and c2 = n, so k2 = 1 - n and the direction returns to
    // L.
    double const k2 = std::sqrt(c2 * c2 - index_sq_minus_1) - c2;
    for (int i = 0; i < 3; ++i) beam_direction[i] = T[i] + k2 * g2[i];

    // The origin is the exit point moved back along the exit direction by n |P2| + |P1|, the
    // optical path through the glass and the air before it.
    double const h = -(refraction_index * std::sqrt(dot(P2, P2)) + std::sqrt(dot(P1, P1)));
    for (int i = 0; i < 3; ++i)
        beam_origin[i] = laser_origin[i] + P1[i] + P2[i] + h * beam_direction[i];
}

void wedge::compute_beam_raw(std::uint32_t line_count, std::uint32_t, std::uint32_t facet)
{
    // The frame count is ignored and the frame angle reported as 0; the facet argument is only
    // passed through.
    current_facet = facet;
    current_line_angle = static_cast<double>(line_count) * line_angle_step;
    current_frame_angle = 0.0;
    compute_beam(facet, current_line_angle, 0.0);
}

// ---------------------------------------------------------------- gimbal mirror

namespace {
void gimbal_defaults(gimbalmountmirror& g)
{
    // Gimbal defaults: laser from the origin along z, both mirror axes along y through the origin
    // and a facet normal along y; only the facet distance and the precomputed parts start NaN.
    g.facet_parallel = g.facet_perpendicular = g.facet_cross = nan3;
    g.laser_origin = {0.0, 0.0, 0.0};
    g.laser_direction = {0.0, 0.0, 1.0};
    g.line_mirror_axis_origin = {0.0, 0.0, 0.0};
    g.line_mirror_axis_direction = {0.0, 1.0, 0.0};
    g.frame_mirror_axis_origin = {0.0, 0.0, 0.0};
    g.frame_mirror_axis_direction = {0.0, 1.0, 0.0};
    g.facet_direction = {0.0, 1.0, 0.0};
    g.facet_distance = nan;
}
} // namespace

gimbalmountmirror::gimbalmountmirror(double (&origin)[3], double (&direction)[3])
    : beamguide(origin, direction)
{
    gimbal_defaults(*this);
}

gimbalmountmirror::gimbalmountmirror(beamguide const& base) : beamguide(base)
{
    gimbal_defaults(*this);
}

beamguide::kind_e gimbalmountmirror::kind() const
{
    return kind_gimbalmountmirror;
}

std::uint64_t gimbalmountmirror::num_facets() const
{
    return 0;
}

void gimbalmountmirror::precompute()
{
    beamguide::precompute();
    // Only the line mirror's normal is split here; the frame turn is worked out in full per shot
    // because it acts on the normal already turned by the line angle.
    rotation_parts(facet_direction, line_mirror_axis_direction, facet_parallel,
                   facet_perpendicular, facet_cross);
}

void gimbalmountmirror::compute_beam(std::uint32_t, double line_angle, double frame_angle)
{
    sin_cos(line_angle, sin_line_angle, cos_line_angle);
    vec3 const n =
        turned(facet_parallel, facet_perpendicular, facet_cross, sin_line_angle, cos_line_angle);
    vec3 pm;
    for (int i = 0; i < 3; ++i)
        pm[i] = (line_mirror_axis_origin[i] + facet_distance * n[i]) - frame_mirror_axis_origin[i];
    // n is the facet normal turned about the line mirror axis; h is the distance along n from the
    // frame axis origin to the mirror plane, the plane through line_mirror_axis_origin +
    // facet_distance * n.
    double const h = dot(pm, n);
    vec3 const& v = frame_mirror_axis_direction;
    double const k = dot(v, n);
    sin_cos(frame_angle, sin_frame_angle, cos_frame_angle);
    vec3 const vxn = cross(v, n);
    vec3 n2;
    // Rodrigues' rotation of n about v by the frame angle, written out as in turned(); v must be
    // unit length.
    for (int i = 0; i < 3; ++i)
        n2[i] = k * v[i] + cos_frame_angle * (n[i] - k * v[i]) + sin_frame_angle * vxn[i];
    vec3 po;
    for (int i = 0; i < 3; ++i)
        po[i] = (frame_mirror_axis_origin[i] + h * n2[i]) - laser_origin[i];
    // Reflection in the plane through frame_mirror_axis_origin + h * n2 with normal n2: direction
    // and laser origin are mirrored as in compute_wheel_frame.
    double const kl = 2.0 * dot(laser_direction, n2);
    double const ko = 2.0 * dot(po, n2);
    for (int i = 0; i < 3; ++i) {
        beam_direction[i] = laser_direction[i] - kl * n2[i];
        beam_origin[i] = laser_origin[i] + ko * n2[i];
    }
}

void gimbalmountmirror::compute_beam_raw(std::uint32_t line_count, std::uint32_t frame_count,
                                         std::uint32_t)
{
    // Always facet 0; the facet argument is ignored.
    current_facet = 0;
    current_line_angle = static_cast<double>(line_count) * line_angle_step;
    current_frame_angle = static_cast<double>(frame_count) * frame_angle_step;
    compute_beam(0, current_line_angle, current_frame_angle);
}

// ---------------------------------------------------------------- window distortion

mirrorwheel_windowdistortion::mirrorwheel_windowdistortion(double (&origin)[3],
                                                           double (&direction)[3])
    : mirrorwheel(origin, direction), table_rate(nan), t_axis{0.0, 1.0, 0.0},
      s_axis{0.0, 0.0, 1.0}, angle_sin_min(-0.5), angle_sin_inc(0.25)
{
}

// Table axes default to y and z and the sine range to a start of -0.5 in steps of 0.25; the
// correction table stays empty, which apply_window skips, until precompute.
mirrorwheel_windowdistortion::mirrorwheel_windowdistortion(mirrorwheel const& wheel)
    : mirrorwheel(wheel), table_rate(nan), t_axis{0.0, 1.0, 0.0}, s_axis{0.0, 0.0, 1.0},
      angle_sin_min(-0.5), angle_sin_inc(0.25)
{
}

beamguide::kind_e mirrorwheel_windowdistortion::kind() const
{
    return kind_mirrorwheel_windowdistortion;
}

void mirrorwheel_windowdistortion::precompute()
{
    mirrorwheel::precompute();
    // The wheel part is precomputed first and can throw before the table is rebuilt.
    build_window_table(correction_table, table_rate, t_axis, s_axis, angle_sin_inc, nodes);
}

void mirrorwheel_windowdistortion::compute_beam(std::uint32_t facet, double line_angle,
                                                double frame_angle)
{
    mirrorwheel::compute_beam(facet, line_angle, frame_angle);
    // The correction turns only the direction, after the wheel and the frame turn; the origin
    // stays as the wheel gave it.
    apply_window(beam_direction, correction_table, table_rate, s_axis, angle_sin_min);
}

namespace {
// Default window axes of the deflection wheel from its mirror origin.
void deflection_window_axes(mirrorwheel_deflection_windowdistortion& w)
{
    // t_axis is the unit vector to the deflection mirror origin and s_axis = x x t_axis, which is
    // not normalised. From the first constructor the origin is still NaN from the deflection
    // defaults, so the axes are NaN until read_window sets them.
    vec3 const& P = w.deflection_mirror_origin;
    double const len = std::sqrt(dot(P, P));
    for (int i = 0; i < 3; ++i) w.t_axis[i] = P[i] / len;
    w.s_axis = cross(vec3{1.0, 0.0, 0.0}, w.t_axis);
}
} // namespace

mirrorwheel_deflection_windowdistortion::mirrorwheel_deflection_windowdistortion(
    double (&origin)[3], double (&direction)[3])
    : mirrorwheel_deflection(origin, direction), table_rate(nan), angle_sin_min(-0.5),
      angle_sin_inc(0.25)
{
    deflection_window_axes(*this);
}

mirrorwheel_deflection_windowdistortion::mirrorwheel_deflection_windowdistortion(
    mirrorwheel_deflection const& wheel)
    : mirrorwheel_deflection(wheel), table_rate(nan), angle_sin_min(-0.5), angle_sin_inc(0.25)
{
    deflection_window_axes(*this);
}

beamguide::kind_e mirrorwheel_deflection_windowdistortion::kind() const
{
    return kind_mirrorwheel_deflection_windowdistortion;
}

void mirrorwheel_deflection_windowdistortion::precompute()
{
    mirrorwheel_deflection::precompute();
    build_window_table(correction_table, table_rate, t_axis, s_axis, angle_sin_inc, nodes);
}

void mirrorwheel_deflection_windowdistortion::compute_beam(std::uint32_t facet,
                                                           double line_angle,
                                                           double frame_angle)
{
    mirrorwheel_deflection::compute_beam(facet, line_angle, frame_angle);
    // Window correction of the final direction, after the deflection mirror.
    apply_window(beam_direction, correction_table, table_rate, s_axis, angle_sin_min);
}

// ---------------------------------------------------------------- scan-cone distortion

wedge_scanconedistortion::wedge_scanconedistortion(double (&origin)[3],
                                                   double (&direction)[3])
    : wedge(origin, direction), samples_per_radian(nan), cone_axis_direction{-1.0, 0.0, 0.0},
      beam_direction_0{0.9396926207859084, 0.0, 0.3420201433256687}
{
}

// The cone axis defaults to -x and beam_direction_0 to a fixed unit vector in the x-z plane; the
// NaN samples_per_radian makes apply_cone skip until precompute.
wedge_scanconedistortion::wedge_scanconedistortion(wedge const& base)
    : wedge(base), samples_per_radian(nan), cone_axis_direction{-1.0, 0.0, 0.0},
      beam_direction_0{0.9396926207859084, 0.0, 0.3420201433256687}
{
}

beamguide::kind_e wedge_scanconedistortion::kind() const
{
    return kind_wedge_scanconedistortion;
}

void wedge_scanconedistortion::precompute()
{
    wedge::precompute();
    // The check runs after the wedge precompute, so a throw here leaves the wedge part updated and
    // the old table in place.
    if (nodes.size() < 4) throw std::runtime_error("scanconedistortion table too small");
    std::vector<double> knots;
    std::vector<double> t_rot;
    std::vector<double> s_rot;
    // Nodes are spread evenly over the turn from angle 0; wheel_facets 0 selects the wedge frame
    // in build_cone_table.
    equally_spaced_knots(knots, nodes.size());
    node_angles(nodes, t_rot, s_rot);
    build_cone_table(correction_table, samples_per_radian, knots, t_rot, s_rot,
                     cone_axis_direction, beam_direction_0, 0);
}

void wedge_scanconedistortion::compute_beam(std::uint32_t facet, double line_angle,
                                            double frame_angle)
{
    wedge::compute_beam(facet, line_angle, frame_angle);
    // The correction is looked up by the line angle, covering [0, 2pi) and a little extrapolation
    // just below 0.
    apply_cone(beam_direction, correction_table, samples_per_radian, line_angle);
}

mirrorwheel_scanconedistortion::mirrorwheel_scanconedistortion(double (&origin)[3],
                                                               double (&direction)[3])
    : mirrorwheel(origin, direction), samples_per_radian(nan),
      cone_axis_direction{-1.0, 0.0, 0.0},
      beam_direction_0{0.9396926207859084, 0.0, 0.3420201433256687}
{
}

mirrorwheel_scanconedistortion::mirrorwheel_scanconedistortion(mirrorwheel const& wheel)
    : mirrorwheel(wheel), samples_per_radian(nan), cone_axis_direction{-1.0, 0.0, 0.0},
      beam_direction_0{0.9396926207859084, 0.0, 0.3420201433256687}
{
}

beamguide::kind_e mirrorwheel_scanconedistortion::kind() const
{
    return kind_mirrorwheel_scanconedistortion;
}

void mirrorwheel_scanconedistortion::precompute()
{
    mirrorwheel::precompute();
    if (nodes.size() < 4) throw std::runtime_error("scanconedistortion table too small");
    std::vector<double> knots;
    std::vector<double> t_rot;
    std::vector<double> s_rot;
    equally_spaced_knots(knots, nodes.size());
    node_angles(nodes, t_rot, s_rot);
    // Passing the facet count makes the table restart at each facet for a wheel of two or more.
    build_cone_table(correction_table, samples_per_radian, knots, t_rot, s_rot,
                     cone_axis_direction, beam_direction_0, facets.size());
}

void mirrorwheel_scanconedistortion::compute_beam(std::uint32_t facet, double line_angle,
                                                  double frame_angle)
{
    mirrorwheel::compute_beam(facet, line_angle, frame_angle);
    // A one-facet wheel is corrected here; with more facets compute_beam_raw corrects after its
    // call, so a beam is never corrected twice. A direct compute_beam on a many-facet wheel gets
    // no correction.
    if (precomputed_facets.size() == 1)
        apply_cone(beam_direction, correction_table, samples_per_radian, line_angle);
}

void mirrorwheel_scanconedistortion::compute_beam_raw(std::uint32_t line_count,
                                                      std::uint32_t frame_count,
                                                      std::uint32_t facet)
{
    mirrorwheel::compute_beam_raw(line_count, frame_count, facet);
    // The correction of a many-facet wheel follows the wheel angle of the
    // whole turn, which is then reported as the line angle.
    current_line_angle = static_cast<double>(line_count) * line_angle_step;
    // line_count counts the whole turn, so counts past one turn give angles of 2pi or more and no
    // correction.
    if (precomputed_facets.size() >= 2)
        apply_cone(beam_direction, correction_table, samples_per_radian, current_line_angle);
}

// ---------------------------------------------------------------- facet-surface distortion

mirrorwheel_facetsurfacedistortion::mirrorwheel_facetsurfacedistortion(double (&origin)[3],
                                                                       double (&direction)[3])
    : mirrorwheel(origin, direction), samples_per_radian(nan),
      rotation_axis_for_s_t_axes{-1.0, 0.0, 0.0},
      beam_direction_0{0.9396926207859084, 0.0, 0.3420201433256687}
{
}

mirrorwheel_facetsurfacedistortion::mirrorwheel_facetsurfacedistortion(mirrorwheel const& wheel)
    : mirrorwheel(wheel), samples_per_radian(nan), rotation_axis_for_s_t_axes{-1.0, 0.0, 0.0},
      beam_direction_0{0.9396926207859084, 0.0, 0.3420201433256687}
{
}

beamguide::kind_e mirrorwheel_facetsurfacedistortion::kind() const
{
    return kind_mirrorwheel_facetsurfacedistortion;
}

void mirrorwheel_facetsurfacedistortion::precompute()
{
    mirrorwheel::precompute();
    if (nodes.size() < 4) throw std::runtime_error("facetsurfacedistortion table too small");
    std::vector<double> knots;
    std::vector<double> t_rot;
    std::vector<double> s_rot;
    // Knots come from the nodes' own positions rather than being spread evenly; the first position
    // must be at most 0, where the samples start, or eval_bspl throws.
    for (auto const& n : nodes) knots.push_back(n.node_position);
    node_angles(nodes, t_rot, s_rot);
    build_cone_table(correction_table, samples_per_radian, knots, t_rot, s_rot,
                     rotation_axis_for_s_t_axes, beam_direction_0, facets.size());
}

void mirrorwheel_facetsurfacedistortion::compute_beam(std::uint32_t facet, double line_angle,
                                                      double frame_angle)
{
    mirrorwheel::compute_beam(facet, line_angle, frame_angle);
    if (precomputed_facets.size() == 1)
        apply_cone(beam_direction, correction_table, samples_per_radian, line_angle);
}

void mirrorwheel_facetsurfacedistortion::compute_beam_raw(std::uint32_t line_count,
                                                          std::uint32_t frame_count,
                                                          std::uint32_t facet)
{
    mirrorwheel::compute_beam_raw(line_count, frame_count, facet);
    // As for the scan-cone wheel: one facet is corrected in compute_beam, more facets here by the
    // whole-turn angle.
    current_line_angle = static_cast<double>(line_count) * line_angle_step;
    if (precomputed_facets.size() >= 2)
        apply_cone(beam_direction, correction_table, samples_per_radian, current_line_angle);
}

// ---------------------------------------------------------------- B-spline

namespace detail {

std::vector<double> eval_bspl(std::vector<double> const& samples,
                              std::vector<double> const& knots,
                              std::vector<double> const& coefficients)
{
    static char const* const inconsistent = "inconsistent data in eval_bspl";
    // Knots ascend within one turn from 0 with one coefficient each; fewer than three knots or a
    // size mismatch throws.
    std::size_t const n = knots.size();
    if (n < 3 || coefficients.size() != n) throw std::runtime_error(inconsistent);

    // Periodic continuation: two knots before the turn, and after it the
    // knots up to the one that closes the last interval of the turn.
    std::size_t const ext = n + 6;
    std::vector<double> T(ext);
    std::vector<double> C(ext);
    T[0] = knots[n - 2] - two_pi;
    T[1] = knots[n - 1] - two_pi;
    C[0] = coefficients[n - 2];
    C[1] = coefficients[n - 1];
    for (std::size_t k = 0; k < n; ++k) {
        T[k + 2] = knots[k];
        C[k + 2] = coefficients[k];
    }
    // For n = 3 the four trailing knots are k0 + 2pi, k1 + 2pi, k2 + 2pi and k0 + 4pi, since k / n
    // adds a second turn once k reaches n.
    for (std::size_t k = 0; k < 4; ++k) {
        T[n + 2 + k] = knots[k % n] + two_pi * static_cast<double>(1 + k / n);
        C[n + 2 + k] = coefficients[k % n];
    }
    std::size_t const limit = n + 5;

    std::vector<double> out;
    out.reserve(samples.size());
    // An empty sample list returns at once, before the interval search that needs a first sample.
    if (samples.empty()) return out;

    // j ends as the interval [T[j], T[j+1]] holding the first sample; it must be at index 2 or
    // more, so the first sample lies at or after the first original knot.
    std::size_t m = 1;
    while (m < limit && T[m] <= samples.front()) ++m;
    if (m == limit) throw std::runtime_error(inconsistent);
    std::size_t j = m - 1;
    if (j < 2) throw std::runtime_error(inconsistent);

    for (double const x : samples) {
        // Samples must ascend, and j moves at most one interval per sample, so consecutive samples
        // may not pass more than one knot.
        if (j + 1 < limit && T[j + 1] < x) ++j;
        // The interval's knots must all lie in the continued table.
        if (j + 3 >= ext) throw std::runtime_error(inconsistent);
        // de Boor's recursion for the cubic: three rounds over four coefficients, each blending
        // neighbours by where x lies between two knots, leaving the spline value in d[3]. mm
        // counts down only to r >= 1, so the unsigned index never wraps.
        double d[4] = {C[j - 1], C[j], C[j + 1], C[j + 2]};
        for (std::size_t r = 1; r <= 3; ++r) {
            for (std::size_t mm = 3; mm >= r; --mm) {
                double const lo = T[j - 3 + mm];
                double const a = (x - lo) / (T[j + 1 + mm - r] - lo);
                d[mm] = (1.0 - a) * d[mm - 1] + a * d[mm];
            }
        }
        out.push_back(d[3]);
    }
    return out;
}

} // namespace detail

// ---------------------------------------------------------------- JSON description

namespace {

namespace pt = boost::property_tree;

template <class T>
void put_number(pt::ptree& p, char const* key, T value)
{
    // push_back appends a child even when the key exists already, unlike put, so the writing order
    // is the order in the JSON.
    pt::ptree e;
    e.put_value(value);
    p.push_back(pt::ptree::value_type(key, e));
}

void putvec3d(pt::ptree& p, char const* key, vec3 const& v)
{
    // Children with empty keys, which write_json prints as a JSON array of three numbers.
    pt::ptree c;
    for (double const x : v) {
        pt::ptree e;
        e.put_value(x);
        c.push_back(pt::ptree::value_type("", e));
    }
    p.push_back(pt::ptree::value_type(key, c));
}

// The first three children of `key`, whatever their keys.
vec3 getvec3d(pt::ptree const& p, char const* key)
{
    // get_child throws ptree_bad_path for an absent key; an element that does not parse as a
    // double throws ptree_bad_data from get_value.
    pt::ptree const& c = p.get_child(key);
    if (c.size() < 3)
        throw pt::ptree_bad_path("vector needs three elements", pt::ptree::path_type(key));
    vec3 v;
    auto it = c.begin();
    for (int i = 0; i < 3; ++i, ++it) v[i] = it->second.get_value<double>();
    return v;
}

void write_base(pt::ptree& p, beamguide const& m)
{
    put_number(p, "range_unit", m.range_unit);
    put_number(p, "line_circle_count", m.line_circle_count);
    put_number(p, "frame_circle_count", m.frame_circle_count);
}

void read_base(pt::ptree const& p, beamguide& m)
{
    // get throws on a missing key or a value that does not convert, so a partial description stops
    // here with the earlier fields already assigned.
    m.range_unit = p.get<double>("range_unit");
    m.line_circle_count = p.get<std::uint32_t>("line_circle_count");
    m.frame_circle_count = p.get<std::uint32_t>("frame_circle_count");
}

pt::ptree facet_tree(mirrorwheel::facet_t const& f)
{
    pt::ptree e;
    putvec3d(e, "normal", f.normal);
    put_number(e, "dist", f.dist);
    return e;
}

void write_wheel(pt::ptree& p, mirrorwheel const& w)
{
    // Only inputs are written; the derived fields are rebuilt by precompute after reading.
    write_base(p, w);
    putvec3d(p, "laser_origin", w.laser_origin);
    putvec3d(p, "laser_direction", w.laser_direction);
    putvec3d(p, "mirror_axis_origin", w.mirror_axis_origin);
    putvec3d(p, "mirror_axis_direction", w.mirror_axis_direction);
    put_number(p, "line_angle_0", w.line_angle_0);
    pt::ptree fs;
    for (auto const& f : w.facets) fs.push_back(pt::ptree::value_type("", facet_tree(f)));
    p.push_back(pt::ptree::value_type("facets", fs));
}

void read_wheel(pt::ptree const& p, mirrorwheel& w)
{
    read_base(p, w);
    w.laser_origin = getvec3d(p, "laser_origin");
    w.laser_direction = getvec3d(p, "laser_direction");
    w.mirror_axis_origin = getvec3d(p, "mirror_axis_origin");
    w.mirror_axis_direction = getvec3d(p, "mirror_axis_direction");
    w.line_angle_0 = p.get<std::int32_t>("line_angle_0");
    pt::ptree const& fs = p.get_child("facets");
    // The facet list takes the length of the description's list; an empty list passes here and
    // throws later in precompute.
    w.facets.resize(fs.size());
    std::size_t k = 0;
    for (auto const& f : fs) {
        w.facets[k].dist = f.second.get<double>("dist");
        w.facets[k].normal = getvec3d(f.second, "normal");
        ++k;
    }
}

template <class Node>
void write_nodes(pt::ptree& p, std::vector<Node> const& nodes)
{
    // Only the two angles per node are written, for both node types.
    pt::ptree ns;
    for (auto const& n : nodes) {
        pt::ptree e;
        put_number(e, "t_rot_angle", n.t_rot_angle);
        put_number(e, "s_rot_angle", n.s_rot_angle);
        ns.push_back(pt::ptree::value_type("", e));
    }
    p.push_back(pt::ptree::value_type("nodes", ns));
}

// Angles of the nodes; an absent "nodes" is an empty list.
void read_node_angles(pt::ptree const& p, std::vector<double>& t_rot,
                      std::vector<double>& s_rot)
{
    t_rot.clear();
    s_rot.clear();
    auto const ns = p.get_child_optional("nodes");
    if (!ns) return;
    for (auto const& n : *ns) {
        t_rot.push_back(n.second.get<double>("t_rot_angle"));
        s_rot.push_back(n.second.get<double>("s_rot_angle"));
    }
}

void read_nodes(pt::ptree const& p, std::vector<distortion_node>& nodes)
{
    std::vector<double> t_rot;
    std::vector<double> s_rot;
    read_node_angles(p, t_rot, s_rot);
    nodes.clear();
    // Nodes keep the order of the description.
    for (std::size_t k = 0; k < t_rot.size(); ++k) nodes.push_back({t_rot[k], s_rot[k]});
}

// The description has no node positions: a list of the same length keeps the
// positions held so far, any other list is spread evenly over the turn from 0.
void read_nodes(pt::ptree const& p, std::vector<facetsurface_node>& nodes)
{
    std::vector<double> t_rot;
    std::vector<double> s_rot;
    read_node_angles(p, t_rot, s_rot);
    std::size_t const n = t_rot.size();
    std::vector<double> positions;
    // Example: four nodes read over four held ones keep the held positions; five nodes over four
    // get 0, 2pi/5, 4pi/5 and so on.
    if (n == nodes.size()) {
        for (auto const& node : nodes) positions.push_back(node.node_position);
    } else {
        equally_spaced_knots(positions, n);
    }
    nodes.clear();
    for (std::size_t k = 0; k < n; ++k) nodes.push_back({positions[k], t_rot[k], s_rot[k]});
}

void write_window(pt::ptree& p, vec3 const& t_axis, vec3 const& s_axis, double sin_min,
                  double sin_inc, std::vector<distortion_node> const& nodes)
{
    putvec3d(p, "t_axis", t_axis);
    putvec3d(p, "s_axis", s_axis);
    put_number(p, "angle_sin_min", sin_min);
    put_number(p, "angle_sin_inc", sin_inc);
    write_nodes(p, nodes);
}

template <class W>
void read_window(pt::ptree const& p, W& w)
{
    // Read after the wheel or deflection fields, so the axes given here replace any the
    // constructor derived.
    w.t_axis = getvec3d(p, "t_axis");
    w.s_axis = getvec3d(p, "s_axis");
    w.angle_sin_min = p.get<double>("angle_sin_min");
    w.angle_sin_inc = p.get<double>("angle_sin_inc");
    read_nodes(p, w.nodes);
}

void write_wedge(pt::ptree& p, wedge const& w)
{
    write_base(p, w);
    putvec3d(p, "laser_origin", w.laser_origin);
    putvec3d(p, "laser_direction", w.laser_direction);
    putvec3d(p, "wedge_axis_origin", w.wedge_axis_origin);
    putvec3d(p, "wedge_axis_direction", w.wedge_axis_direction);
    putvec3d(p, "facet1_direction", w.facet1_direction);
    putvec3d(p, "facet2_direction", w.facet2_direction);
    put_number(p, "facet_distance", w.facet_distance);
    put_number(p, "refraction_index", w.refraction_index);
}

void read_wedge(pt::ptree const& p, wedge& w)
{
    read_base(p, w);
    w.laser_origin = getvec3d(p, "laser_origin");
    w.laser_direction = getvec3d(p, "laser_direction");
    w.wedge_axis_origin = getvec3d(p, "wedge_axis_origin");
    w.wedge_axis_direction = getvec3d(p, "wedge_axis_direction");
    w.facet1_direction = getvec3d(p, "facet1_direction");
    w.facet2_direction = getvec3d(p, "facet2_direction");
    w.facet_distance = p.get<double>("facet_distance");
    w.refraction_index = p.get<double>("refraction_index");
}

void write_deflection(pt::ptree& p, mirrorwheel_deflection const& w)
{
    // Wheel fields first, then the deflection mirror; read_deflection reads the same layout.
    write_wheel(p, w);
    putvec3d(p, "deflection_mirror_origin", w.deflection_mirror_origin);
    putvec3d(p, "deflection_mirror_direction", w.deflection_mirror_direction);
}

void read_deflection(pt::ptree const& p, mirrorwheel_deflection& w)
{
    read_wheel(p, w);
    w.deflection_mirror_origin = getvec3d(p, "deflection_mirror_origin");
    w.deflection_mirror_direction = getvec3d(p, "deflection_mirror_direction");
}

char const* kind_key(beamguide::kind_e kind)
{
    // The key names the model's kind in the JSON; a value outside the listed enumerators gives
    // nullptr, which both stream operators treat as no model.
    switch (kind) {
    case beamguide::kind_unknown: return "unknown";
    case beamguide::kind_mirrorwheel: return "mirrorwheel";
    case beamguide::kind_wedge: return "wedge";
    case beamguide::kind_mirrorwheel_exitpane: return "mirrorwheel_exitpane";
    case beamguide::kind_mirrorwheel_deflection: return "mirrorwheel_deflection";
    case beamguide::kind_mirrorwheel_biaxial: return "mirrorwheel_biaxial";
    case beamguide::kind_mirrorwheel_nodding: return "mirrorwheel_nodding";
    case beamguide::kind_gimbalmountmirror: return "gimbalmountmirror";
    case beamguide::kind_mirrorwheel_deflection_windowdistortion:
        return "mirrorwheel_deflection_windowdistortion";
    case beamguide::kind_mirrorwheel_windowdistortion: return "mirrorwheel_windowdistortion";
    case beamguide::kind_wedge_scanconedistortion: return "wedge_scanconedistortion";
    case beamguide::kind_mirrorwheel_scanconedistortion: return "mirrorwheel_scanconedistortion";
    case beamguide::kind_mirrorwheel_facetsurfacedistortion:
        return "mirrorwheel_facetsurfacedistortion";
    }
    return nullptr;
}

} // namespace

std::ostream& operator<<(std::ostream& os, beamguide const& model)
{
    pt::ptree top;
    pt::ptree p;
    // The JSON is one object keyed by the kind and holding only that kind's inputs; a null key
    // writes an empty object. A dynamic_cast to a reference throws std::bad_cast if kind() names a
    // type the object is not.
    char const* const key = kind_key(model.kind());
    switch (model.kind()) {
    case beamguide::kind_unknown:
        write_base(p, model);
        break;
    case beamguide::kind_mirrorwheel:
        write_wheel(p, dynamic_cast<mirrorwheel const&>(model));
        break;
    case beamguide::kind_wedge:
        write_wedge(p, dynamic_cast<wedge const&>(model));
        break;
    case beamguide::kind_mirrorwheel_exitpane: {
        auto const& w = dynamic_cast<mirrorwheel_exitpane const&>(model);
        write_wheel(p, w);
        put_number(p, "exit_pane_thickness", w.exit_pane_thickness);
        put_number(p, "exit_pane_index", w.exit_pane_index);
        putvec3d(p, "exit_pane_direction", w.exit_pane_direction);
        break;
    }
    case beamguide::kind_mirrorwheel_deflection:
        write_deflection(p, dynamic_cast<mirrorwheel_deflection const&>(model));
        break;
    case beamguide::kind_mirrorwheel_biaxial: {
        auto const& w = dynamic_cast<mirrorwheel_biaxial const&>(model);
        write_wheel(p, w);
        putvec3d(p, "aperture_direction", w.aperture_direction);
        pt::ptree bs;
        // Each node is written as a two-element array of range and shift.
        for (auto const& node : w.biaxial_shift) {
            pt::ptree pair;
            pt::ptree r;
            pt::ptree s;
            r.put_value(node.first);
            s.put_value(node.second);
            pair.push_back(pt::ptree::value_type("", r));
            pair.push_back(pt::ptree::value_type("", s));
            bs.push_back(pt::ptree::value_type("", pair));
        }
        p.push_back(pt::ptree::value_type("biaxial_shift", bs));
        break;
    }
    case beamguide::kind_mirrorwheel_nodding: {
        auto const& w = dynamic_cast<mirrorwheel_nodding const&>(model);
        write_wheel(p, w);
        putvec3d(p, "nodding_axis_origin", w.nodding_axis_origin);
        putvec3d(p, "nodding_axis_direction", w.nodding_axis_direction);
        p.push_back(pt::ptree::value_type("nodding_facet", facet_tree(w.nodding_facet)));
        break;
    }
    case beamguide::kind_gimbalmountmirror: {
        auto const& g = dynamic_cast<gimbalmountmirror const&>(model);
        write_base(p, g);
        putvec3d(p, "laser_origin", g.laser_origin);
        putvec3d(p, "laser_direction", g.laser_direction);
        putvec3d(p, "line_mirror_axis_origin", g.line_mirror_axis_origin);
        putvec3d(p, "line_mirror_axis_direction", g.line_mirror_axis_direction);
        putvec3d(p, "frame_mirror_axis_origin", g.frame_mirror_axis_origin);
        putvec3d(p, "frame_mirror_axis_direction", g.frame_mirror_axis_direction);
        putvec3d(p, "facet_direction", g.facet_direction);
        put_number(p, "facet_distance", g.facet_distance);
        break;
    }
    case beamguide::kind_mirrorwheel_deflection_windowdistortion: {
        auto const& w = dynamic_cast<mirrorwheel_deflection_windowdistortion const&>(model);
        write_deflection(p, w);
        write_window(p, w.t_axis, w.s_axis, w.angle_sin_min, w.angle_sin_inc, w.nodes);
        break;
    }
    case beamguide::kind_mirrorwheel_windowdistortion: {
        auto const& w = dynamic_cast<mirrorwheel_windowdistortion const&>(model);
        write_wheel(p, w);
        write_window(p, w.t_axis, w.s_axis, w.angle_sin_min, w.angle_sin_inc, w.nodes);
        break;
    }
    case beamguide::kind_wedge_scanconedistortion: {
        auto const& w = dynamic_cast<wedge_scanconedistortion const&>(model);
        write_wedge(p, w);
        putvec3d(p, "cone_axis_direction", w.cone_axis_direction);
        putvec3d(p, "beam_direction_0", w.beam_direction_0);
        write_nodes(p, w.nodes);
        break;
    }
    case beamguide::kind_mirrorwheel_scanconedistortion: {
        auto const& w = dynamic_cast<mirrorwheel_scanconedistortion const&>(model);
        write_wheel(p, w);
        putvec3d(p, "cone_axis_direction", w.cone_axis_direction);
        putvec3d(p, "beam_direction_0", w.beam_direction_0);
        write_nodes(p, w.nodes);
        break;
    }
    case beamguide::kind_mirrorwheel_facetsurfacedistortion: {
        auto const& w = dynamic_cast<mirrorwheel_facetsurfacedistortion const&>(model);
        write_wheel(p, w);
        putvec3d(p, "rotation_axis_for_s_t_axes", w.rotation_axis_for_s_t_axes);
        putvec3d(p, "beam_direction_0", w.beam_direction_0);
        write_nodes(p, w.nodes);
        break;
    }
    }
    if (key) top.push_back(pt::ptree::value_type(key, p));
    pt::write_json(os, top, true);
    return os;
}

std::istream& operator>>(std::istream& is, beamguide& model)
{
    pt::ptree top;
    // The whole stream is parsed first, and read_json throws on malformed JSON before the model is
    // touched. The model's own kind picks the key, so the description must be for that kind; the
    // model is never replaced by another kind.
    pt::read_json(is, top);
    char const* const key = kind_key(model.kind());
    // A kind without a key reads nothing, though the stream has already been consumed.
    if (!key) return is;
    // get_child throws if the description has no object under the kind's key.
    pt::ptree const& p = top.get_child(key);
    switch (model.kind()) {
    case beamguide::kind_unknown:
        read_base(p, model);
        // The qualified call runs only the base steps, without virtual dispatch.
        model.beamguide::precompute();
        break;
    case beamguide::kind_mirrorwheel: {
        auto& w = dynamic_cast<mirrorwheel&>(model);
        read_wheel(p, w);
        // Every case ends with precompute, so a model read here is ready for compute_beam_raw; a
        // throw from precompute leaves the inputs read so far in place.
        w.precompute();
        break;
    }
    case beamguide::kind_wedge: {
        auto& w = dynamic_cast<wedge&>(model);
        read_wedge(p, w);
        w.precompute();
        break;
    }
    case beamguide::kind_mirrorwheel_exitpane: {
        auto& w = dynamic_cast<mirrorwheel_exitpane&>(model);
        read_wheel(p, w);
        w.exit_pane_thickness = p.get<double>("exit_pane_thickness");
        w.exit_pane_index = p.get<double>("exit_pane_index");
        w.exit_pane_direction = getvec3d(p, "exit_pane_direction");
        w.precompute();
        break;
    }
    case beamguide::kind_mirrorwheel_deflection: {
        auto& w = dynamic_cast<mirrorwheel_deflection&>(model);
        read_deflection(p, w);
        w.precompute();
        break;
    }
    case beamguide::kind_mirrorwheel_biaxial: {
        auto& w = dynamic_cast<mirrorwheel_biaxial&>(model);
        read_wheel(p, w);
        w.aperture_direction = getvec3d(p, "aperture_direction");
        // Overwrites the nodes the model holds, never more and never past the
        // last entry given; nodes without an entry keep their values.
        pt::ptree const& bs = p.get_child("biaxial_shift");
        auto it = bs.begin();
        for (std::size_t k = 0; k < w.biaxial_shift.size() && it != bs.end(); ++k, ++it) {
            if (it->second.size() < 2)
                throw pt::ptree_bad_path("biaxial_shift entry needs two values",
                                         pt::ptree::path_type("biaxial_shift"));
            auto v = it->second.begin();
            // Range and shift are parsed as float before being stored in the node.
            float const range = v->second.get_value<float>();
            ++v;
            float const shift = v->second.get_value<float>();
            w.biaxial_shift[k] = {range, shift};
        }
        w.precompute();
        break;
    }
    case beamguide::kind_mirrorwheel_nodding: {
        auto& w = dynamic_cast<mirrorwheel_nodding&>(model);
        read_wheel(p, w);
        w.nodding_axis_origin = getvec3d(p, "nodding_axis_origin");
        w.nodding_axis_direction = getvec3d(p, "nodding_axis_direction");
        pt::ptree const& nf = p.get_child("nodding_facet");
        // The nodding facet is read like a wheel facet, normal and distance.
        w.nodding_facet.normal = getvec3d(nf, "normal");
        w.nodding_facet.dist = nf.get<double>("dist");
        w.precompute();
        break;
    }
    case beamguide::kind_gimbalmountmirror: {
        auto& g = dynamic_cast<gimbalmountmirror&>(model);
        read_base(p, g);
        g.laser_origin = getvec3d(p, "laser_origin");
        g.laser_direction = getvec3d(p, "laser_direction");
        g.line_mirror_axis_origin = getvec3d(p, "line_mirror_axis_origin");
        g.line_mirror_axis_direction = getvec3d(p, "line_mirror_axis_direction");
        g.frame_mirror_axis_origin = getvec3d(p, "frame_mirror_axis_origin");
        g.frame_mirror_axis_direction = getvec3d(p, "frame_mirror_axis_direction");
        g.facet_direction = getvec3d(p, "facet_direction");
        g.facet_distance = p.get<double>("facet_distance");
        g.precompute();
        break;
    }
    case beamguide::kind_mirrorwheel_deflection_windowdistortion: {
        auto& w = dynamic_cast<mirrorwheel_deflection_windowdistortion&>(model);
        read_deflection(p, w);
        // Deflection fields first, then the window; the window axes read next replace those
        // derived from the mirror origin.
        read_window(p, w);
        w.precompute();
        break;
    }
    case beamguide::kind_mirrorwheel_windowdistortion: {
        auto& w = dynamic_cast<mirrorwheel_windowdistortion&>(model);
        read_wheel(p, w);
        read_window(p, w);
        w.precompute();
        break;
    }
    case beamguide::kind_wedge_scanconedistortion: {
        auto& w = dynamic_cast<wedge_scanconedistortion&>(model);
        read_wedge(p, w);
        w.cone_axis_direction = getvec3d(p, "cone_axis_direction");
        w.beam_direction_0 = getvec3d(p, "beam_direction_0");
        // Node angles only; the wedge's nodes must number at least four or precompute throws.
        read_nodes(p, w.nodes);
        w.precompute();
        break;
    }
    case beamguide::kind_mirrorwheel_scanconedistortion: {
        auto& w = dynamic_cast<mirrorwheel_scanconedistortion&>(model);
        read_wheel(p, w);
        w.cone_axis_direction = getvec3d(p, "cone_axis_direction");
        w.beam_direction_0 = getvec3d(p, "beam_direction_0");
        read_nodes(p, w.nodes);
        w.precompute();
        break;
    }
    case beamguide::kind_mirrorwheel_facetsurfacedistortion: {
        auto& w = dynamic_cast<mirrorwheel_facetsurfacedistortion&>(model);
        read_wheel(p, w);
        w.rotation_axis_for_s_t_axes = getvec3d(p, "rotation_axis_for_s_t_axes");
        w.beam_direction_0 = getvec3d(p, "beam_direction_0");
        // A node list of the held length keeps the held positions; any other length spreads them
        // evenly over the turn.
        read_nodes(p, w.nodes);
        w.precompute();
        break;
    }
    }
    return is;
}

} // namespace scanlib
