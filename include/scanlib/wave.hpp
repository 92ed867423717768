// The waveform layer: a point cloud that also collects, for every laser shot,
// the sampled echo waveforms the scanner's digitiser sends in its own packets,
// and hands them to on_wave once per shot, beside the shot's points.
#pragma once

#include "scanlib/bitaddress.hpp"
#include "scanlib/tickadjust.hpp"
#include "scanlib/xyzset.hpp"

#include <complex>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace scanlib {

// ------------------------------------------------------------ sample decoders
//
// The digitiser packs its samples into little-endian 32-bit words. Each
// decoder reads a bit stream of `bits` bits that starts at the cursor `from`
// and appends the decoded samples to `out`. Nothing is read at or past
// `words_end`: bits beyond the last word read as 0 (a last sample may run past
// it). Each returns the number of samples appended.

using sample_cursor = bpl::bit_address<const unsigned*, bpl::little_endian, std::ptrdiff_t>;

// Bit-packed samples of `width` bits each, least significant bit first, one
// per `width` bits while the position lies before the end. A width of 0 or
// above 16 yields nothing.
std::size_t decode_packed_samples(sample_cursor from, const unsigned* words_end, std::uint64_t bits,
                                  unsigned width, std::vector<std::uint16_t>& out);

// Compressed groups: a 4-bit width code w (0 ends the samples), then up to
// eight deltas of w bits in two's complement, each added (16-bit wrapping) to
// a running value that starts at 0 and appended. The end of the stream ends
// the samples too, also inside a group.
std::size_t decode_compressed_samples(sample_cursor from, const unsigned* words_end, std::uint64_t bits,
                                      std::vector<std::uint16_t>& out);

// Legacy expansion: the group scheme over `records` 16-bit records that
// start at the cursor (record k is bits 16k to 16k + 15 of the stream).
std::size_t decode_legacy_samples(sample_cursor from, const unsigned* words_end, std::size_t records,
                                  std::vector<std::uint16_t>& out);

// ------------------------------------------------------------ the layer

class wave : public xyzset {
public:
    // One digitiser channel.
    struct channel_t {
        std::string name;
        double sampling_time = 0.0;               // seconds between two samples
        std::uint32_t adc_resolution_bits = 0;
        double wavelength = 0.0;                  // metres
        double delta_st = 0.0;                    // time offset, seconds
        std::uint64_t sampling_ticks = 0;         // sampling_time in hr counter units
        double a_lin = 0.0;
        double delay = 0.0;
        double scale = 0.0;
        std::vector<std::complex<double>> expsum_ab;           // (A, B) per term
        std::vector<std::complex<double>> expsum_gamma_omega;  // (gamma, omega) per term
    };

    // One calibration table.
    struct lookup_table {
        double coefficients[4] = {0.0, 0.0, 0.0, 0.0};
        std::vector<std::int16_t> first_values;
        std::vector<std::int16_t> second_values;
        double operator()(double) const { return 0.0; }
    };

    // One sampled stretch of one channel.
    struct wavelet {
        double time_offset = 0.0;   // seconds from the waveform's time_stamp to the first sample
        std::uint64_t channel = 0;
        bool compressed = false;    // samples still hold legacy compressed words
        std::vector<std::uint16_t> samples;
    };

    // The waveform of one shot.
    struct waveform {
        struct statistic_t {
            float first = 0.0f;
            float second = 0.0f;
        };
        double time_stamp = 0.0;    // internal time of the waveform header
        double time = 0.0;          // shot time: synchronised with sync_to_pps, else internal
        double origin[3] = {0.0, 0.0, 0.0};
        double direction[3] = {0.0, 0.0, 0.0};
        std::uint32_t facet = 0;
        double line_angle = 0.0;
        double frame_angle = 0.0;
        bool pps_locked = false;
        std::vector<wavelet> wavelets;  // the first is the reference entry
        std::vector<statistic_t> statistics;
    };

    wave(bool sync_to_pps, bool expand_compressed);
    ~wave() override;
    wave(const wave&) = delete;
    wave& operator=(const wave&) = delete;

    // Point-cloud hooks.
    void write_meta_component(std::ostream& os) override;
    void on_measurement_starting() override;
    void on_shot_end() override;
    void on_check_parameters_before_measurement_starting() override;

    // Packets the point cloud handles too; its handler runs first.
    void on_tvk_parameters(const tvk_parameters<unsigned int const*>& p) override;
    void on_units(const units<unsigned int const*>& p) override;
    void on_units_2(const units_2<unsigned int const*>& p) override;
    void on_units_3(const units_3<unsigned int const*>& p) override;
    void on_pps_sync(const pps_sync<unsigned int const*>& p) override;
    void on_pps_sync_hr(const pps_sync_hr<unsigned int const*>& p) override;
    void on_calib_table(const calib_table<unsigned int const*>& p) override;

    // One waveform per shot; the record is valid only during the call.
    virtual void on_wave(waveform& w) = 0;

    void on_sbl_dg_parameters(const sbl_dg_parameters<unsigned int const*>& p) override;
    void on_sbl_dg_header(const sbl_dg_header<unsigned int const*>& p) override;
    void on_sbl_dg_data(const sbl_dg_data<unsigned int const*>& p) override;
    void on_sbl_dg_data_compressed(const sbl_dg_data_compressed<unsigned int const*>& p) override;
    void on_sbl_dg_header_hr(const sbl_dg_header_hr<unsigned int const*>& p) override;
    void on_sbl_dg_data_hr(const sbl_dg_data_hr<unsigned int const*>& p) override;
    void on_sbl_dg_data_compressed_hr(const sbl_dg_data_compressed_hr<unsigned int const*>& p) override;
    void on_sbl_dg_channel(const sbl_dg_channel<unsigned int const*>& p) override;
    void on_sbl_dg_channel_header(const sbl_dg_channel_header<unsigned int const*>& p) override;
    void on_sbl_dg_channel_header_1(const sbl_dg_channel_header_1<unsigned int const*>& p) override;
    void on_sbl_dg_channel_expsum(const sbl_dg_channel_expsum<unsigned int const*>& p) override;
    void on_sbl_dg_channel_expsum_1(const sbl_dg_channel_expsum_1<unsigned int const*>& p) override;
    void on_sbl_dg_channel_data(const sbl_dg_channel_data<unsigned int const*>& p) override;
    void on_sbl_dg_channel_data_compressed(const sbl_dg_channel_data_compressed<unsigned int const*>& p) override;
    void on_pulse_model_expsum(const pulse_model_expsum<unsigned int const*>& p) override;

    // Fills a table from a calibration packet.
    void fill_lookup_table(lookup_table& table, const calib_table<unsigned int const*>& p);

protected:
    struct parameter_store;

    std::uint64_t channel_mask;
    std::vector<channel_t> channels;
    std::uint64_t reference_channel_index;
    double t_null_pdae;
    lookup_table table_1_11;
    lookup_table table_0_10;
    lookup_table table_3_13;
    lookup_table table_2_12;
    std::unique_ptr<parameter_store> parameters;
    double header_time[2];
    double hr_counter_unit;
    std::uint32_t hr_counter_bits;
    double counter_unit;
    detail::clock_compensator clock;
    std::deque<std::unique_ptr<waveform>> pending_waveforms;
    bool wave_data_seen;
    bool expand_compressed;
    bool channels_from_parameters;

private:
    waveform* open_waveform(std::pair<double, double> times);
    // The wavelet a data packet of `channel` fills, or nullptr when the
    // packet is to be ignored; `reference` selects the reference entry for the
    // reference channel.
    wavelet* data_target(std::uint64_t channel, bool reference);
    wavelet* open_samples(std::uint64_t channel, double ticks, bool reference);
    double phase(const channel_t& c, double time_stamp, bool to_nearest) const;
    // The shot's end with waveforms waiting or channels known: the shot's
    // waveform (or a reference-only one) goes to on_wave.
    void hand_over_waveform();

    // The record handed out for a shot without digitised data.
    waveform reference_only_;
};

} // namespace scanlib
