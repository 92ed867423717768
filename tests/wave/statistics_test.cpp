// Hand-computed rules of the waveform layer: its own clock synchronised by
// PPS packets, the statistics of the 80.0 and 88.0 headers, the pulse model
// of 124.0, the channel mask and the phase of the compressed data packets,
// t_null_pdae of the parameter packet and of kind-13 tables, and the queue of
// waveforms at a shot's end.
#include "collector.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <tuple>

using namespace wave_test;
using samples = std::vector<std::uint16_t>;
using testsupport::scan_builder;

namespace {

// 2^-20 s per 32-bit tick, 2^-39 s per tick of a 51-bit high-resolution
// counter: both counters name the same seconds exactly.
scanlib::units_3<void> units()
{
    scanlib::units_3<void> u{};
    u.f1 = 1.0f;
    u.f2 = 360;
    u.f3 = 360;
    u.f4 = 0x1p-20f;
    u.f5 = 0.01f;
    u.f6 = 0x1p-39f;
    u.f7 = 51;
    return u;
}

std::uint32_t at(double seconds) { return static_cast<std::uint32_t>(seconds * 1048576.0); }
std::uint64_t hr_at(double seconds) { return static_cast<std::uint64_t>(seconds * 549755813888.0); }

scanlib::pps_sync<void> pps(double seconds, std::uint32_t ms)
{
    scanlib::pps_sync<void> p{};
    p.f1 = at(seconds);
    p.f2 = ms;
    return p;
}

scanlib::pps_sync_hr<void> pps_hr(double seconds, std::uint64_t us)
{
    scanlib::pps_sync_hr<void> p{};
    p.f1 = hr_at(seconds);
    p.f2 = us;
    return p;
}

scanlib::calib_table<void> calib_13(double c2, double c3, const std::vector<std::int16_t>& second)
{
    scanlib::calib_table<void> t{};
    t.f1 = 13;
    t.f4 = c2;
    t.f5 = c3;
    for (const auto v : second) {
        scanlib::calib_table_record<void> r{};
        r.r2 = v;
        t.seq.push_back(r);
    }
    return t;
}

scanlib::sbl_dg_parameters<void> parameters_62(float g, float s, float d)
{
    scanlib::sbl_dg_parameters<void> p{};
    p.f1 = g;
    p.f2 = s;
    p.f3 = d;
    return p;
}

} // namespace

// Pulses at 1 s (5000 ms: rate 5, recorded) and 2 s (6000 ms: rate 1)
// lock the layer's clock, so a header at 2.5 s opens a waveform at the
// internal time 2.5 s and the synchronised time 6.5 s, locked. One pulse
// gives no rate: under sync_to_pps no waveform opens.
TEST(WaveRules, LayerClockSynchronisedByPps)
{
    scanlib::sbl_dg_header<void> h32{};
    h32.f1 = at(2.5);
    scanlib::sbl_dg_header_hr<void> h64{};
    h64.f1 = hr_at(2.5);
    const struct {
        const char* name;
        scan_builder pulses;
        scan_builder header;
        scan_builder shot;
    } widths[] = {
        {"pps_sync, 18.0", scan_builder().add(pps(1, 5000)).add(pps(2, 6000)), scan_builder().add(h32),
         scan_builder().add(testsupport::shot_packet(at(2.5), 0, 0))},
        {"pps_sync_hr, 80.0", scan_builder().add(pps_hr(1, 5000000)).add(pps_hr(2, 6000000)),
         scan_builder().add(h64), scan_builder().add(testsupport::shot_hr_packet(hr_at(2.5), 0, 0))},
    };
    for (const auto& w : widths) {
        for (const bool sync : {true, false}) {
            collector c(sync);
            scan_builder s;
            s.add(units()).add(channel_packet(0, "reference", 1e9)).append(w.pulses).append(w.header).dispatch(c);
            ASSERT_EQ(c.pending_waveforms.size(), 1u) << w.name;
            const auto& open = *c.pending_waveforms.back();
            EXPECT_EQ(open.time_stamp, 2.5) << w.name;
            EXPECT_NEAR(open.time, sync ? 6.5 : 2.5, 1e-12) << w.name;
            EXPECT_TRUE(open.pps_locked) << w.name;
            // The shot with the same counter takes it, header statistics and all.
            scan_builder rest = w.shot;
            rest.add<scanlib::meas_stop>().dispatch(c);
            ASSERT_EQ(c.got.size(), 1u) << w.name;
            EXPECT_EQ(c.got[0].statistics.size(), 4u) << w.name;
            EXPECT_TRUE(c.got[0].pps_locked) << w.name;
        }
        collector one(true);
        scan_builder s;
        s.add(units()).add(channel_packet(0, "reference", 1e9));
        s.packets.push_back(w.pulses.packets[0]);
        s.append(w.header);
        s.dispatch(one);
        EXPECT_TRUE(one.pending_waveforms.empty()) << w.name;
    }
}

// 80.0: the 16-bit fields at bits 64 and 80 and the 8-bit fields at 96 and
// 104 are channels 1 and 0, scaled by 2^-4 and 2^-2; 88.0: a u20 and a u12
// per record, both scaled by 2^-4. Neither header places its reference
// entry by the fine and coarse positions: its offset is t_null_pdae.
TEST(WaveRules, HeaderStatistics)
{
    const float nanf = std::numeric_limits<float>::quiet_NaN();
    using stat = std::pair<float, float>;
    scanlib::sbl_dg_header_hr<void> hr{};
    hr.f2 = 320;   // channel 1: 20
    hr.f3 = 1600;  // channel 0: 100
    hr.f4 = 12;    // channel 1: 3
    hr.f5 = 10;    // channel 0: 2.5
    hr.f6 = 777;
    hr.f7 = 4096;
    scanlib::sbl_dg_header_hr<void> hr_max = hr;
    hr_max.f3 = 65535;  // 4095.9375
    hr_max.f5 = 255;    // 63.75
    scanlib::sbl_dg_channel_header<void> ch{};
    ch.f2 = 1;
    ch.f3 = 2;
    ch.f4 = 3;
    for (const auto& [a, b] : {std::pair<unsigned, unsigned>{1600, 40}, {1048575, 4095}, {16, 8}}) {
        scanlib::sbl_dg_channel_header_record<void> r{};
        r.r1 = a;
        r.r2 = static_cast<unsigned short>(b);
        ch.seq.push_back(r);
    }
    const struct {
        const char* name;
        scan_builder header;
        std::vector<stat> statistics;
        std::size_t wavelets;
    } cases[] = {
        {"80.0", scan_builder().add(hr), {{100, 2.5f}, {20, 3}, {nanf, nanf}, {nanf, nanf}}, 2},
        {"80.0 at its largest", scan_builder().add(hr_max), {{4095.9375f, 63.75f}, {20, 3}, {nanf, nanf}, {nanf, nanf}},
         2},
        {"88.0", scan_builder().add(ch), {{100, 2.5f}, {65535.9375f, 255.9375f}, {1, 0.5f}}, 1},
    };
    for (const auto& c : cases) {
        collector w;
        scan_builder s;
        s.add(channel_packet(0, "low_power", 1e9, 5e-9f)).append(c.header).dispatch(w);
        ASSERT_EQ(w.pending_waveforms.size(), 1u) << c.name;
        const auto& f = *w.pending_waveforms.back();
        ASSERT_EQ(f.statistics.size(), c.statistics.size()) << c.name;
        for (std::size_t i = 0; i < f.statistics.size(); ++i) {
            const auto& [first, second] = c.statistics[i];
            if (std::isnan(first)) {
                EXPECT_TRUE(std::isnan(f.statistics[i].first) && std::isnan(f.statistics[i].second)) << c.name << i;
            } else {
                EXPECT_EQ(f.statistics[i].first, first) << c.name << " " << i;
                EXPECT_EQ(f.statistics[i].second, second) << c.name << " " << i;
            }
        }
        ASSERT_EQ(f.wavelets.size(), c.wavelets) << c.name;
        EXPECT_EQ(f.wavelets[0].time_offset, static_cast<double>(5e-9f)) << c.name;
        EXPECT_EQ(f.wavelets[0].channel, 3u) << c.name;  // the reference copy of channel 0
        if (c.wavelets == 2) {
            EXPECT_EQ(f.wavelets[1].channel, 2u) << c.name;
            EXPECT_EQ(f.wavelets[1].samples, (samples{777})) << c.name;
        }
    }
}

// 124.0 sets a_lin 0.4 whatever the channel had, its delay (bit 4) and
// scale (bit 68), and replaces the terms.
TEST(WaveRules, ExpsumWithoutALinSetsTheDefault)
{
    collector c;
    c.feed(channel_packet(0, "reference", 1e9));
    scanlib::sbl_dg_channel_expsum_1<void> with{};
    with.f2 = 2.0;
    with.f3 = 3.0;
    with.f4 = 0.5;
    with.seq.resize(2);
    c.feed(with);
    ASSERT_EQ(c.channels[0].a_lin, 0.5);
    scanlib::sbl_dg_channel_expsum<void> e{};
    e.f2 = 7.0;
    e.f3 = 8.0;
    scanlib::sbl_dg_channel_expsum_record<void> r{};
    r.r1 = 1;
    r.r2 = 2;
    r.r3 = 3;
    r.r4 = 4;
    e.seq.push_back(r);
    c.feed(e);
    EXPECT_EQ(c.channels[0].a_lin, 0.4);
    EXPECT_EQ(c.channels[0].delay, 7.0);
    EXPECT_EQ(c.channels[0].scale, 8.0);
    EXPECT_EQ(c.channels[0].expsum_ab, (std::vector<std::complex<double>>{{1, 2}}));
    EXPECT_EQ(c.channels[0].expsum_gamma_omega, (std::vector<std::complex<double>>{{3, 4}}));
}

namespace {

// Code 3, the delta +1, then seven deltas 0 and the zero code: eight
// samples of 1.
const std::vector<std::uint32_t> ones{0x13u};

} // namespace

// The mask is tested by the compressed channel packet (90.0) as by 89.0.
TEST(WaveRules, ChannelMaskOnCompressedChannelData)
{
    const struct {
        std::uint64_t mask;
        unsigned channel;
        bool compressed;
        bool taken;
    } cases[] = {
        {0xFFFF, 1, true, true}, {0x1, 1, true, false}, {0x1, 0, true, true}, {0x1, 1, false, false},
        {0x2, 1, true, true},
    };
    for (const auto& k : cases) {
        collector c;
        c.feed(channel_packet(0, "x", 1e9)).feed(channel_packet(1, "y", 1e9)).feed(channel_packet(2, "reference", 1e9));
        c.feed(header_1(0));
        c.channel_mask = k.mask;
        if (k.compressed)
            c.feed(data_packet<scanlib::sbl_dg_channel_data_compressed>(0, k.channel, 0, 0, ones));
        else
            c.feed(data_packet<scanlib::sbl_dg_channel_data>(0, k.channel, 0, 1, ones));
        const auto& w = c.pending_waveforms.back()->wavelets;
        ASSERT_EQ(w.size(), k.taken ? 2u : 1u) << k.mask << " " << k.channel;
        if (k.taken) {
            EXPECT_EQ(w[1].channel, k.channel);
            EXPECT_EQ(w[1].samples, samples(8, 1));
        }
    }
}

// 78.0 takes the phase truncated, 90.0 to the nearest unit, as 77.0 and
// 89.0 do: 4 ticks per sample, ticks of 0.5 s, time stamps of 7 and 7.6
// ticks: truncated (7 mod 4) * 0.5 = 1.5 s both times; to nearest 1.5 s,
// then (8 mod 4) * 0.5 = 0.
TEST(WaveRules, PhaseOfTheCompressedDataPackets)
{
    for (const auto& [stamp, truncated, nearest] : {std::tuple{3.5, 1.5, 1.5}, std::tuple{3.8, 1.5, 0.0}}) {
        collector c;
        c.feed(channel_packet(0, "x", 2.5e8));
        c.feed(channel_packet(1, "reference", 2.5e8));
        c.feed(header_1(0));
        c.channels[0].sampling_ticks = 4;
        c.hr_counter_unit = 0.5;
        c.pending_waveforms.back()->time_stamp = stamp;
        c.feed(data_packet<scanlib::sbl_dg_data_compressed_hr>(2, 0, 0, 0, ones));
        c.feed(data_packet<scanlib::sbl_dg_channel_data_compressed>(2, 0, 0, 0, ones));
        const auto& w = c.pending_waveforms.back()->wavelets;
        ASSERT_EQ(w.size(), 3u);
        EXPECT_NEAR(w[1].time_offset, 2 * 4e-9 - truncated, 1e-15) << stamp;
        EXPECT_NEAR(w[2].time_offset, 2 * 4e-9 - nearest, 1e-15) << stamp;
        EXPECT_EQ(w[1].samples, samples(8, 1));
    }
}

// A kind-13 table sets t_null_pdae to -c3 - m * c2; m is the second value of
// record 0 up to 7 records and the fifth smallest of the first eight from 8
// records on. Once set so, the parameter packet no longer changes it.
TEST(WaveRules, TNullFromCalibrationTables)
{
    const struct {
        const char* name;
        scan_builder packets;
        double t_null;
    } cases[] = {
        // 9 of record 0: -2e-9 - 9 * 1e-9.
        {"7 records", scan_builder().add(calib_13(1e-9, 2e-9, {9, 1, 4, 8, 2, 7, 3})), -11e-9},
        // 1 2 3 4 6 7 8 9: the fifth smallest is 6.
        {"8 records", scan_builder().add(calib_13(1e-9, 2e-9, {9, 1, 4, 8, 2, 7, 3, 6})), -8e-9},
        {"parameters alone", scan_builder().add(parameters_62(3e8f, 1e-9f, 0.5f)), 0.5},
        {"parameters after a kind-13 table",
         scan_builder().add(calib_13(1e-9, 2e-9, {4})).add(parameters_62(3e8f, 1e-9f, 0.5f)), -6e-9},
    };
    for (const auto& c : cases) {
        collector w;
        c.packets.dispatch(w);
        EXPECT_DOUBLE_EQ(w.t_null_pdae, c.t_null) << c.name;
    }
}

// At a shot's end a first waveform later than the second is dropped, once;
// then waveforms of earlier shots go and the shot's own is delivered. Each
// header here carries one sample naming it.
TEST(WaveRules, QueueAtTheShotsEnd)
{
    const auto counter = [](int k) { return 1000000 + 5000 * static_cast<std::uint64_t>(k); };
    const struct {
        const char* name;
        std::vector<int> headers;
        int shot;
        int delivered;  // the header whose waveform the shot gets, 0 for none
        std::size_t left;
    } cases[] = {
        {"5 3, shot 3: the head goes", {5, 3}, 3, 3, 0},
        {"5 3, shot 5: the head goes, 3 is gone", {5, 3}, 5, 0, 0},
        {"3 5, shot 3: in order", {3, 5}, 3, 3, 1},
        {"7 5 3, shot 3: one head per shot", {7, 5, 3}, 3, 0, 2},
    };
    for (const auto& c : cases) {
        scan_builder s;
        s.add(units()).add(channel_packet(0, "x", 1e9)).add(channel_packet(1, "reference", 1e9));
        for (const int h : c.headers) {
            s.add(header_1(counter(h)));
            s.add(data_packet<scanlib::sbl_dg_channel_data>(0, 0, 16, 16, {static_cast<std::uint32_t>(h)}));
        }
        s.add(testsupport::shot_hr_packet(counter(c.shot), 0, 0)).add<scanlib::meas_stop>();
        collector w;
        s.dispatch(w);
        ASSERT_EQ(w.got.size(), 1u) << c.name;
        const auto& got = w.got[0].wavelets;
        if (c.delivered == 0) {
            EXPECT_EQ(got.size(), 1u) << c.name;
        } else {
            ASSERT_EQ(got.size(), 2u) << c.name;
            EXPECT_EQ(got[1].samples, (samples{static_cast<std::uint16_t>(c.delivered)})) << c.name;
        }
        EXPECT_EQ(w.pending_waveforms.size(), c.left) << c.name;
    }
}
