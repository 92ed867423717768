// The point cloud: a packet-decoder layer that builds the scan mechanisms from
// device-geometry packets, times every laser shot, computes its beam and turns
// its echoes into transformed targets (3D points with attributes), and writes
// a JSON meta description of the measurement.
#pragma once

#include "scanlib/beamguide.hpp"
#include "scanlib/compressed_packets.hpp"
#include "scanlib/pktdecoder.hpp"
#include "scanlib/tickadjust.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace scanlib {

// One transformed echo.
struct target {
    float vertex[3];          // metres, scanner frame
    double echo_range;        // metres
    std::uint16_t mta_zone;   // shots back in the ring of recent shots; 0 without MTA processing
    double time;              // shot time: synchronised with sync_to_pps, else internal
    double time_internal;     // internal time of the shot
    float amplitude;          // dB
    float reflectance;        // dB
    float deviation;          // pulse shape deviation
    float shot_value;
    bool sw_echo;
    bool qual_flag0;
    bool qual_flag2;
    bool pps_locked;
    std::uint32_t facet;
    std::uint32_t segment;
};

// Copies a three-element float array field of a packet view into three
// 64-bit floats.
template <class Array>
inline void copy_3(vec3& to, const Array& from)
{
    for (unsigned i = 0; i < 3; ++i) to[i] = static_cast<double>(from[i].get());
}

// The point-cloud decoder layer. Packets go in through dispatch(); every
// finished target is handed to on_echo_transformed.
class xyzset : public compressed_packets {
public:
    enum echo_type { single = 0, first = 1, interior = 2, last = 3, pseudo = 4 };

    explicit xyzset(bool sync_to_pps);
    xyzset(std::ostream& text_output, bool sync_to_pps);
    xyzset(const xyzset&) = delete;
    xyzset& operator=(const xyzset&) = delete;
    ~xyzset() override;

    // Runs the start-of-measurement hooks once.
    void start_measurement();

    // The end of the input: closes the shot in progress as a line, frame or
    // measurement stop would. Its newest echo is held back until the shot is
    // closed, because only then is it known to be the single or last one;
    // here it goes out with that kind (or the shot's pseudo echo), then
    // on_shot_end runs. A caller that feeds packets through its own decoder
    // loop calls this once its decoder reports the end of the input, or the
    // last echo of a recording that ends without a stop is never handed out.
    // Does nothing when no shot is open, so a second call changes nothing.
    void end_of_input();

    // The JSON meta description; throws before the measurement has started.
    void write_meta(std::ostream& os, bool indented);

    // Caller's echo filters (range gate, notch filter, extra MTA zones).
    void set_notch_filter(float range_min, float range_max, float amplitude);
    void set_rangegate(unsigned int zone, double near_limit, double far_limit);
    void set_multi_mta_zones(const std::vector<std::uint32_t>& zones, std::uint32_t zone,
                             double near_limit, double far_limit);

    // Hooks.
    virtual void write_meta_component(std::ostream& os);
    virtual void on_measurement_starting();
    virtual void on_shot();
    virtual void on_shot_end();
    virtual void on_echo_transformed(echo_type type);
    virtual void on_gap();
    virtual void on_pps_synchronized();
    virtual void on_pps_sync_lost();
    virtual void on_check_parameters_before_measurement_starting();

    // Identity, units and parameters.
    void on_header(const header<unsigned int const*>& p) override;
    void on_header_device(const header_device<unsigned int const*>& p) override;
    void on_tvk_parameters(const tvk_parameters<unsigned int const*>& p) override;
    void on_units(const units<unsigned int const*>& p) override;
    void on_units_1(const units_1<unsigned int const*>& p) override;
    void on_units_2(const units_2<unsigned int const*>& p) override;
    void on_units_3(const units_3<unsigned int const*>& p) override;
    void on_units_4(const units_4<unsigned int const*>& p) override;
    void on_atmosphere_2(const atmosphere_2<unsigned int const*>& p) override;
    void on_atmosphere_3(const atmosphere_3<unsigned int const*>& p) override;
    void on_atmosphere_4(const atmosphere_4<unsigned int const*>& p) override;
    void on_range_finder_debug_laser(const range_finder_debug_laser<unsigned int const*>& p) override;
    void on_range_finder_settings(const range_finder_settings<unsigned int const*>& p) override;
    void on_range_finder_program_2(const range_finder_program_2<unsigned int const*>& p) override;
    void on_meas_start(const meas_start<unsigned int const*>& p) override;

    // Scan mechanisms.
    void on_device_geometry(const device_geometry<unsigned int const*>& p) override;
    void on_device_geometry_1(const device_geometry_1<unsigned int const*>& p) override;
    void on_device_geometry_2(const device_geometry_2<unsigned int const*>& p) override;
    void on_device_geometry_3(const device_geometry_3<unsigned int const*>& p) override;
    void on_device_geometry_4(const device_geometry_4<unsigned int const*>& p) override;
    void on_device_geometry_5(const device_geometry_5<unsigned int const*>& p) override;
    void on_device_geometry_6(const device_geometry_6<unsigned int const*>& p) override;
    void on_device_geometry_7(const device_geometry_7<unsigned int const*>& p) override;
    void on_device_geometry_7N(const device_geometry_7N<unsigned int const*>& p) override;
    void on_biaxial_geometry(const biaxial_geometry<unsigned int const*>& p) override;

    // Packet CRC channels.
    void on_id(const package_id& id, const basic_package<unsigned int const*>& package) override;
    void on_crc32_header(const crc32_header<unsigned int const*>& p) override;
    void on_crc32_check(const crc32_check<unsigned int const*>& p) override;

    // Shot timing.
    void on_scan_segments_fov(const scan_segments_fov<unsigned int const*>& p) override;
    void on_pps_sync(const pps_sync<unsigned int const*>& p) override;
    void on_pps_sync_hr(const pps_sync_hr<unsigned int const*>& p) override;
    void on_laser_shot(const laser_shot<unsigned int const*>& p) override;
    void on_laser_shot_1angle(const laser_shot_1angle<unsigned int const*>& p) override;
    void on_laser_shot_2angles(const laser_shot_2angles<unsigned int const*>& p) override;
    void on_laser_shot_2angles_rad(const laser_shot_2angles_rad<unsigned int const*>& p) override;
    void on_laser_shot_6angles(const laser_shot_6angles<unsigned int const*>& p) override;
    void on_laser_shot_2angles_hr(const laser_shot_2angles_hr<unsigned int const*>& p) override;
    void on_laser_shot_utctime_origin_direction(
        const laser_shot_utctime_origin_direction<unsigned int const*>& p) override;
    void on_counter_sync(const counter_sync<unsigned int const*>& p) override;
    void on_counter_sync_2angles_hr(const counter_sync_2angles_hr<unsigned int const*>& p) override;
    void on_pwm_sync(const pwm_sync<unsigned int const*>& p) override;
    void on_echo_gap_data(const echo_gap_data<unsigned int const*>& p) override;
    void on_line_start_segment_1(const line_start_segment_1<unsigned int const*>& p) override;
    void on_line_start_segment_2(const line_start_segment_2<unsigned int const*>& p) override;
    void on_line_start_segment_3(const line_start_segment_3<unsigned int const*>& p) override;
    void on_line_stop(const line_stop<unsigned int const*>& p) override;
    void on_frame_stop(const frame_stop<unsigned int const*>& p) override;
    void on_meas_stop(const meas_stop<unsigned int const*>& p) override;

    // Echoes and correction tables.
    void on_echo(const echo<unsigned int const*>& p) override;
    void on_echo_1(const echo_1<unsigned int const*>& p) override;
    void on_laser_echo(const laser_echo<unsigned int const*>& p) override;
    void on_laser_echo_qual(const laser_echo_qual<unsigned int const*>& p) override;
    void on_laser_echo_sw(const laser_echo_sw<unsigned int const*>& p) override;
    void on_nrange_table(const nrange_table<unsigned int const*>& p) override;
    void on_reftab_table(const reftab_table<unsigned int const*>& p) override;
    void on_arange_table(const arange_table<unsigned int const*>& p) override;
    void on_calib_table(const calib_table<unsigned int const*>& p) override;

    // Notch filter.
    void on_notch_filter(const notch_filter<unsigned int const*>& p) override;
    void on_notch_filter_modification_parameters(
        const notch_filter_modification_parameters<unsigned int const*>& p) override;

    // Range ambiguity and pulse position modulation.
    void on_mta_settings(const mta_settings<unsigned int const*>& p) override;
    void on_mta_settings_1(const mta_settings_1<unsigned int const*>& p) override;
    void on_mta_settings_3(const mta_settings_3<unsigned int const*>& p) override;
    void on_m_sequence_mta(const m_sequence_mta<unsigned int const*>& p) override;
    void on_pulse_position_modulation(const pulse_position_modulation<unsigned int const*>& p) override;
    void on_pulse_position_modulation_1(const pulse_position_modulation_1<unsigned int const*>& p) override;

    // Dynamic trigger.
    void on_dyntrig(const dyntrig<unsigned int const*>& p) override;
    void on_dyntrig_pre(const dyntrig_pre<unsigned int const*>& p) override;
    void on_dyntrig_post(const dyntrig_post<unsigned int const*>& p) override;

    // A packet CRC channel's check failed: the channel, the number of the last
    // check that matched and the number of the failing check.
    virtual void on_crc32_error(std::uint16_t channel, std::uint32_t last_check, std::uint32_t failed_check);

    // ---- units and identity
    double group_velocity;
    double unambiguous_range;
    bool sync_to_pps;
    double sampling_time;
    double shot_time;
    double shot_time_internal;
    double sync_time;
    double beam_direction[3];
    double beam_origin[3];
    std::uint32_t facet;
    std::vector<target> targets;
    std::uint64_t target_count;
    std::vector<std::vector<target>> zone_targets;
    std::string serial;
    std::string type_id;
    std::string build;
    std::string ident;
    std::ostream* text_output;
    bool header_written;
    bool measurement_started;

    struct implementation;
    std::unique_ptr<implementation> impl;

    beamguide base_mechanism;
    std::vector<beamguide*> mechanisms;
    double range_unit;
    double sync_time_unit;
    double sync_time_hr_unit;
    double systime_unit;
    double systime_hr_unit;
    std::uint32_t systime_hr_bits;
    double ampl_unit;
    double refl_unit;
    double utc_direction_unit;
    double utc_origin_unit;
    double utc_time_unit;
    double delta_rg;

    // ---- filters, tables and run-time state
    float notch_range_min;
    float notch_range_max;
    float notch_amplitude;
    std::map<std::uint64_t, std::vector<std::pair<double, double>>> calib_tables;
    std::int32_t notch_count_min;
    std::int32_t notch_count_max;
    std::uint16_t notch_amplitude_count;
    bool notch_user;
    bool notch_units_known;
    std::int32_t angle_notch_mode;
    std::vector<std::int32_t> notch_min_table;
    std::vector<std::int32_t> notch_max_table;
    std::vector<std::uint16_t> notch_amplitude_table;
    double line_angle;
    double frame_angle;
    std::uint32_t line_count;
    std::uint32_t frame_count;
    std::uint32_t shot_segment;
    std::uint32_t current_segment;
    float shot_value;
    // Quality of the next legacy echo, from laser_echo_qual.
    float echo_qual_deviation;
    bool echo_qual_flag0;
    bool echo_qual_flag2;
    bool valid_shot_seen;
    detail::clock_compensator shot_clock;
    detail::clock_compensator sync_clock;
    detail::clock_compensator gap_clock;
    bool units_pending;
    bool shot_pending;
    float nrange_delta;
    std::vector<float> nrange;
    float arange_delta;
    std::vector<std::int32_t> arange;
    float refltab_delta;
    std::vector<float> refltab;
    bool gate_user;
    bool gate_active;
    std::uint32_t gate_zone;
    double gate_low;
    double gate_high;
    std::vector<std::uint32_t> extra_zones;
    double attenuation;
    double pressure;
    double pressure_sl;
    double rel_humidity;
    double rng_scale;
    double temperature;
    std::uint32_t pulse_num_mod_ampl;
    std::uint32_t pulse_code_phase_mode;
    std::uint32_t pulse_phase_step;
    std::vector<double> ppm_intervals;
    bool dyntrig_prepost;
    bool dyntrig_active;
    float dyntrig_offset;
    float dyntrig_scale;
    std::vector<float> thra1;
    std::vector<float> del1;
    std::vector<float> dec1;
    std::vector<float> thra2;
    std::vector<float> del2;
    std::vector<float> dec2;
    double wavelength;

protected:
    // Shot timing.
    void evaluate_shot(unsigned int counter);
    void evaluate_shot_hr(unsigned long counter);
    void calc_time(unsigned int counter);
    void calc_time_hr(unsigned long counter);
    void update_pps(unsigned int counter, unsigned int time);
    void update_pps_hr(unsigned long counter, unsigned long time);

    // Echo transformation.
    void on_echo(int range, unsigned short amplitude, short reflectance, unsigned short flags,
                 short deviation);
    [[gnu::noinline]] void echo_general(int range, unsigned short amplitude, short reflectance, unsigned short flags,
                                        short deviation);
    void send_first_or_interior();
    void send_single_or_last();
    void pseudo_echo(double range);

    // Echo filters: the notch window is converted before each counter-timed
    // shot; notched() tells whether an echo is to be dropped.
    void prepare_notch_filter();
    bool notched(int range, unsigned short amplitude) const;

private:
    void init();
    [[gnu::noinline]] void crc_channels_take(const package_id& id, const basic_package<unsigned int const*>& package);
    void compute_shot_beam();
    void push_shot(std::uint64_t counter);
    void make_ring_entry_current(std::size_t back);
    target& next_slot();
    void legacy_echo(int range, unsigned short amplitude, bool sw);
    void append_mechanism(std::shared_ptr<beamguide> m);
    void replace_last_mechanism(std::shared_ptr<beamguide> m);
    beamguide& shot_mechanism(std::uint32_t segment);

    // Steps of the angle notch tables, range ambiguity and dynamic trigger.
    void convert_notch_window();
    void build_angle_notch_tables();
    void apply_mta_settings(unsigned int zone, double low, double high, double unambiguous);
    void resize_ring(std::uint64_t size);
    std::uint64_t gate_ring_size(std::uint32_t zone, double far_limit) const;
    bool ring_entry_usable(std::uint64_t j) const;
    double ring_offset(std::uint64_t j) const;
    bool resolve_zone(double range, std::uint32_t& zone, double& offset);
    float range_correction(double range) const;
    void vertex_at(float (&vertex)[3], double range) const;
    void close_open_shot();
    void refresh_notch_window();
    void take_shot_time_hr(unsigned long counter);
    void emit_held_echo();
    void fill_target(target& t, double range, unsigned short amplitude, short reflectance,
                     unsigned short flags, short deviation);
    void fill_zone_targets(double range, float correction, unsigned short amplitude, short reflectance,
                           unsigned short flags, short deviation);
    void emit_triggered_targets();
};

// Piecewise-linear interpolation in a table of (x, y) pairs sorted by x: the
// first y at or below the first x, linear extrapolation from the last two
// pairs beyond the last x; NaN for an empty table or a NaN value.
double interpolate(double x, const std::vector<std::pair<double, double>>& table);

} // namespace scanlib
