// Geometric models of the beam-deflecting scan mechanisms: they turn the raw
// line and frame encoder counts of a laser shot into the beam (origin and unit
// direction) in scanner coordinates, and a range on that beam into a vertex.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

namespace scanlib {

using vec3 = std::array<double, 3>;

// Rotation quaternion: w is the scalar part. A default-constructed quaternion
// is all zeros, not the identity.
class quaternion {
public:
    double w = 0.0;
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;

    quaternion() = default;
    quaternion(quaternion const&) = default;
    quaternion& operator=(quaternion const&) = default;

    // Rotation by `angle` about `axis` (normalised here; a zero axis gives NaN).
    quaternion(double angle, vec3 const& axis);
    quaternion(double angle, double const* axis);
    // Rotation about x by a, then about y by b, then about z by c.
    quaternion(double a, double b, double c);
};

// Hamilton product.
quaternion operator*(quaternion const& p, quaternion const& q);

// Rotates the 3-vector `in` by `q` into `out`; `out` may be `in`.
template <class T>
inline void rotate(T* out, T const* in, quaternion const& q)
{
    T const qw = static_cast<T>(q.w);
    T const ux = static_cast<T>(q.x);
    T const uy = static_cast<T>(q.y);
    T const uz = static_cast<T>(q.z);
    T const v0 = in[0], v1 = in[1], v2 = in[2];
    // a = w v + u x v; result = v + 2 (u x a)
    T const a0 = qw * v0 + (uy * v2 - uz * v1);
    T const a1 = qw * v1 + (uz * v0 - ux * v2);
    T const a2 = qw * v2 + (ux * v1 - uy * v0);
    out[0] = v0 + T(2) * (uy * a2 - uz * a1);
    out[1] = v1 + T(2) * (uz * a0 - ux * a2);
    out[2] = v2 + T(2) * (ux * a1 - uy * a0);
}

// Spherical scanner (kind 0) and base of every scan mechanism model. A model
// writes its beam into two arrays owned by its creator.
class beamguide {
public:
    enum kind_e : std::uint32_t {
        kind_unknown = 0,
        kind_mirrorwheel = 1,
        kind_wedge = 2,
        kind_mirrorwheel_exitpane = 3,
        kind_mirrorwheel_deflection = 4,
        kind_mirrorwheel_biaxial = 5,
        kind_mirrorwheel_nodding = 7,
        kind_gimbalmountmirror = 8,
        kind_mirrorwheel_deflection_windowdistortion = 9,
        kind_mirrorwheel_windowdistortion = 10,
        kind_wedge_scanconedistortion = 11,
        kind_mirrorwheel_scanconedistortion = 12,
        kind_mirrorwheel_facetsurfacedistortion = 13
    };

    beamguide(double (&origin)[3], double (&direction)[3]);
    beamguide(beamguide const&) = default;
    beamguide& operator=(beamguide const&) = delete;
    virtual ~beamguide();

    virtual kind_e kind() const;
    virtual std::uint64_t num_facets() const;
    virtual void compute_beam(std::uint32_t facet, double line_angle, double frame_angle);
    virtual void compute_beam_raw(std::uint32_t line_count, std::uint32_t frame_count,
                                  std::uint32_t facet);
    virtual void compute_vertex(double (&vertex)[3], double range) const;

    // Angle steps from the circle counts.
    void precompute();

    // A new model of the given kind with its default parameters; throws
    // std::runtime_error "beamguide::create: unknown kind" for kinds it
    // cannot make.
    static std::unique_ptr<beamguide> create(kind_e kind, double (&origin)[3],
                                             double (&direction)[3]);

    // Output of the model: the creator's arrays.
    double (&beam_origin)[3];
    double (&beam_direction)[3];

    // Radians per count, derived by precompute.
    double line_angle_step;
    double frame_angle_step;

    // State of the last beam.
    std::uint32_t current_facet;
    double current_line_angle;
    double current_frame_angle;
    double sin_line_angle;
    double cos_line_angle;
    double sin_frame_angle;
    double cos_frame_angle;

    // Parameters.
    double range_unit;
    std::uint32_t line_circle_count;
    std::uint32_t frame_circle_count;
};

// Polygon mirror wheel (kind 1): the wheel turns about its mirror axis with the
// line angle, the scanner head about z with the frame angle.
class mirrorwheel : public beamguide {
public:
    struct facet_t {
        vec3 normal;
        double dist;
    };
    struct precomp_facet_t {
        vec3 parallel;
        vec3 perpendicular;
        vec3 cross;
        double dist;
    };

    mirrorwheel(double (&origin)[3], double (&direction)[3]);
    explicit mirrorwheel(beamguide const& base);

    kind_e kind() const override;
    std::uint64_t num_facets() const override;
    void compute_beam(std::uint32_t facet, double line_angle, double frame_angle) override;
    void compute_beam_raw(std::uint32_t line_count, std::uint32_t frame_count,
                          std::uint32_t facet) override;

    // Throws std::runtime_error when the facet list is empty or a turn has
    // fewer line counts than the wheel has facets.
    void precompute();

    // Derived.
    std::uint32_t ticks_per_facet;
    vec3 axis_to_laser;
    std::vector<precomp_facet_t> precomputed_facets;
    // Last reflected direction, virtual source and rotated facet normal in the
    // wheel frame (before the frame rotation).
    vec3 wheel_direction;
    vec3 wheel_origin;
    vec3 wheel_normal;

    // Parameters.
    vec3 laser_origin;
    vec3 laser_direction;
    vec3 mirror_axis_origin;
    vec3 mirror_axis_direction;
    std::int32_t line_angle_0;
    std::vector<facet_t> facets;

protected:
    // Wheel-frame beam (n, r, o) and all four sines and cosines; false (with
    // NaN results) when the facet has no precomputed entry.
    bool compute_wheel_frame(std::uint32_t facet, double line_angle, double frame_angle);
    // Facet and in-facet line angle from a line count; the angle is NaN when
    // the wheel has not been precomputed.
    void facet_from_count(std::uint32_t line_count, std::uint32_t& facet,
                          double& line_angle) const;

private:
    // Sine and cosine of the last frame angle: the frame axis turns slowly, so
    // consecutive shots mostly share it and skip its tangent.
    double cached_frame_angle_ = std::numeric_limits<double>::quiet_NaN();
    double cached_frame_sin_ = std::numeric_limits<double>::quiet_NaN();
    double cached_frame_cos_ = std::numeric_limits<double>::quiet_NaN();
};

// Mirror wheel behind a plane-parallel exit pane (kind 3).
class mirrorwheel_exitpane : public mirrorwheel {
public:
    mirrorwheel_exitpane(double (&origin)[3], double (&direction)[3]);
    explicit mirrorwheel_exitpane(mirrorwheel const& wheel);

    kind_e kind() const override;
    void compute_beam(std::uint32_t facet, double line_angle, double frame_angle) override;
    void precompute();

    // Derived.
    double k0;
    vec3 pane_offset;
    std::array<double, 9> pane_matrix;

    // Parameters.
    double exit_pane_thickness;
    double exit_pane_index;
    vec3 exit_pane_direction;
};

// Mirror wheel followed by a fixed deflection mirror (kind 4).
class mirrorwheel_deflection : public mirrorwheel {
public:
    mirrorwheel_deflection(double (&origin)[3], double (&direction)[3]);
    explicit mirrorwheel_deflection(mirrorwheel const& wheel);

    kind_e kind() const override;
    void compute_beam(std::uint32_t facet, double line_angle, double frame_angle) override;
    void compute_beam_raw(std::uint32_t line_count, std::uint32_t frame_count,
                          std::uint32_t facet) override;
    void precompute();

    // Derived.
    double facet_angle_offset;
    double facets_per_radian;
    vec3 mirror_offset;

    // Parameters.
    vec3 deflection_mirror_origin;
    vec3 deflection_mirror_direction;
};

// Mirror wheel with a range-dependent offset between laser and receiver
// aperture (kind 5).
class mirrorwheel_biaxial : public mirrorwheel {
public:
    mirrorwheel_biaxial(double (&origin)[3], double (&direction)[3]);
    explicit mirrorwheel_biaxial(mirrorwheel const& wheel);

    kind_e kind() const override;
    void compute_beam(std::uint32_t facet, double line_angle, double frame_angle) override;
    void compute_vertex(double (&vertex)[3], double range) const override;
    void precompute();

    // Derived.
    vec3 shift_direction;
    double maximum_range;
    double range_step;
    std::vector<double> shift_table;

    // Parameters.
    vec3 aperture_direction;
    std::vector<std::pair<float, float>> biaxial_shift; // (range, shift)
};

// Mirror wheel whose frame axis is a nodding mirror (kind 7).
class mirrorwheel_nodding : public mirrorwheel {
public:
    mirrorwheel_nodding(double (&origin)[3], double (&direction)[3]);
    explicit mirrorwheel_nodding(mirrorwheel const& wheel);

    kind_e kind() const override;
    void compute_beam(std::uint32_t facet, double line_angle, double frame_angle) override;
    void precompute();

    // Derived.
    precomp_facet_t nodding_precomputed;

    // Parameters.
    vec3 nodding_axis_origin;
    vec3 nodding_axis_direction;
    facet_t nodding_facet;
};

// Rotating refracting wedge (kind 2).
class wedge : public beamguide {
public:
    wedge(double (&origin)[3], double (&direction)[3]);
    explicit wedge(beamguide const& base);

    kind_e kind() const override;
    std::uint64_t num_facets() const override;
    void compute_beam(std::uint32_t facet, double line_angle, double frame_angle) override;
    void compute_beam_raw(std::uint32_t line_count, std::uint32_t frame_count,
                          std::uint32_t facet) override;
    void precompute();

    // Derived.
    vec3 facet1_parallel;
    vec3 facet1_perpendicular;
    vec3 facet1_cross;
    vec3 facet2_parallel;
    vec3 facet2_perpendicular;
    vec3 facet2_cross;
    double index_sq_minus_1;
    vec3 axis_from_laser;
    vec3 second_plane;

    // Parameters.
    vec3 laser_origin;
    vec3 laser_direction;
    vec3 wedge_axis_origin;
    vec3 wedge_axis_direction;
    vec3 facet1_direction;
    vec3 facet2_direction;
    double facet_distance;
    double refraction_index;
};

// Single mirror on a two-axis gimbal (kind 8).
class gimbalmountmirror : public beamguide {
public:
    gimbalmountmirror(double (&origin)[3], double (&direction)[3]);
    explicit gimbalmountmirror(beamguide const& base);

    kind_e kind() const override;
    std::uint64_t num_facets() const override;
    void compute_beam(std::uint32_t facet, double line_angle, double frame_angle) override;
    void compute_beam_raw(std::uint32_t line_count, std::uint32_t frame_count,
                          std::uint32_t facet) override;
    void precompute();

    // Derived.
    vec3 facet_parallel;
    vec3 facet_perpendicular;
    vec3 facet_cross;

    // Parameters.
    vec3 laser_origin;
    vec3 laser_direction;
    vec3 line_mirror_axis_origin;
    vec3 line_mirror_axis_direction;
    vec3 frame_mirror_axis_origin;
    vec3 frame_mirror_axis_direction;
    vec3 facet_direction;
    double facet_distance;
};

// Correction node of the window and scan-cone distortions.
struct distortion_node {
    double t_rot_angle;
    double s_rot_angle;
};

// Correction node of the facet-surface distortion: at a wheel angle.
struct facetsurface_node {
    double node_position;
    double t_rot_angle;
    double s_rot_angle;
};

// Mirror wheel behind a window whose distortion depends on the sine of the
// beam's angle to the window (kind 10).
class mirrorwheel_windowdistortion : public mirrorwheel {
public:
    using nodes_t = distortion_node;

    mirrorwheel_windowdistortion(double (&origin)[3], double (&direction)[3]);
    explicit mirrorwheel_windowdistortion(mirrorwheel const& wheel);

    kind_e kind() const override;
    void compute_beam(std::uint32_t facet, double line_angle, double frame_angle) override;
    void precompute();

    // Derived.
    std::vector<quaternion> correction_table;
    double table_rate;

    // Parameters.
    vec3 t_axis;
    vec3 s_axis;
    double angle_sin_min;
    double angle_sin_inc;
    std::vector<nodes_t> nodes;
};

// Deflection mirror wheel behind a distorting window (kind 9).
class mirrorwheel_deflection_windowdistortion : public mirrorwheel_deflection {
public:
    using nodes_t = distortion_node;

    mirrorwheel_deflection_windowdistortion(double (&origin)[3], double (&direction)[3]);
    explicit mirrorwheel_deflection_windowdistortion(mirrorwheel_deflection const& wheel);

    kind_e kind() const override;
    void compute_beam(std::uint32_t facet, double line_angle, double frame_angle) override;
    void precompute();

    // Derived.
    std::vector<quaternion> correction_table;
    double table_rate;

    // Parameters.
    vec3 t_axis;
    vec3 s_axis;
    double angle_sin_min;
    double angle_sin_inc;
    std::vector<nodes_t> nodes;
};

// Wedge with a scan-cone distortion over the line angle (kind 11).
class wedge_scanconedistortion : public wedge {
public:
    using nodes_t = distortion_node;

    wedge_scanconedistortion(double (&origin)[3], double (&direction)[3]);
    explicit wedge_scanconedistortion(wedge const& base);

    kind_e kind() const override;
    void compute_beam(std::uint32_t facet, double line_angle, double frame_angle) override;
    // Throws std::runtime_error "scanconedistortion table too small" for
    // fewer than four nodes.
    void precompute();

    // Derived.
    std::vector<quaternion> correction_table;
    double samples_per_radian;

    // Parameters.
    vec3 cone_axis_direction;
    vec3 beam_direction_0;
    std::vector<nodes_t> nodes;
};

// Mirror wheel with a scan-cone distortion (kind 12).
class mirrorwheel_scanconedistortion : public mirrorwheel {
public:
    using nodes_t = distortion_node;

    mirrorwheel_scanconedistortion(double (&origin)[3], double (&direction)[3]);
    explicit mirrorwheel_scanconedistortion(mirrorwheel const& wheel);

    kind_e kind() const override;
    void compute_beam(std::uint32_t facet, double line_angle, double frame_angle) override;
    void compute_beam_raw(std::uint32_t line_count, std::uint32_t frame_count,
                          std::uint32_t facet) override;
    // Throws std::runtime_error "scanconedistortion table too small" for
    // fewer than four nodes.
    void precompute();

    // Derived.
    std::vector<quaternion> correction_table;
    double samples_per_radian;

    // Parameters.
    vec3 cone_axis_direction;
    vec3 beam_direction_0;
    std::vector<nodes_t> nodes;
};

// Mirror wheel with a facet-surface distortion given at wheel angles (kind 13).
class mirrorwheel_facetsurfacedistortion : public mirrorwheel {
public:
    using nodes_t = facetsurface_node;

    mirrorwheel_facetsurfacedistortion(double (&origin)[3], double (&direction)[3]);
    explicit mirrorwheel_facetsurfacedistortion(mirrorwheel const& wheel);

    kind_e kind() const override;
    void compute_beam(std::uint32_t facet, double line_angle, double frame_angle) override;
    void compute_beam_raw(std::uint32_t line_count, std::uint32_t frame_count,
                          std::uint32_t facet) override;
    // Throws std::runtime_error "facetsurfacedistortion table too small" for
    // fewer than four nodes and "inconsistent data in eval_bspl" when the
    // node positions do not cover the turn.
    void precompute();

    // Derived.
    std::vector<quaternion> correction_table;
    double samples_per_radian;

    // Parameters.
    vec3 rotation_axis_for_s_t_axes;
    vec3 beam_direction_0;
    std::vector<nodes_t> nodes;
};

// JSON description of a model: the writer describes the model's kind; the
// reader takes the member of the target's kind and runs its precompute.
// Failures are Boost.PropertyTree's exceptions.
std::ostream& operator<<(std::ostream& os, beamguide const& model);
std::istream& operator>>(std::istream& is, beamguide& model);

namespace detail {
// Periodic cubic B-spline with one coefficient per knot (knots ascending in
// one turn), evaluated at ascending samples that start at or after the first
// knot. Throws std::runtime_error "inconsistent data in eval_bspl".
std::vector<double> eval_bspl(std::vector<double> const& samples,
                              std::vector<double> const& knots,
                              std::vector<double> const& coefficients);
} // namespace detail

} // namespace scanlib
