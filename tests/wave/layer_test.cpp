// Waveforms through the whole layer: headers open them, data packets fill
// them, each shot's end hands its own to on_wave.
#include "collector.hpp"

#include "../support/subpackets.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <tuple>

using namespace wave_test;
using samples = std::vector<std::uint16_t>;
using testsupport::scan_builder;

namespace {

// Field meanings follow the units() helper in the statistics tests: f4 and f6 are seconds per tick
// of the 32-bit and high-resolution counters, f7 is the high-resolution counter's width. Here a
// high-resolution tick is 1e-9 s across 49 bits.
scanlib::units_3<void> units_3_packet()
{
    scanlib::units_3<void> u{};
    u.f1 = 0.001f;
    u.f2 = 360000;
    u.f3 = 360000;
    u.f4 = 1e-7f;
    u.f5 = 0.01f;
    u.f6 = 1e-9f;
    u.f7 = 49;
    return u;
}

// f1 is the counter of the pulse and f2 its time, as pps_hr in the statistics tests fills them.
scanlib::pps_sync_hr<void> pps_packet(std::uint64_t counter, std::uint64_t time)
{
    scanlib::pps_sync_hr<void> p{};
    p.f1 = counter;
    p.f2 = time;
    return p;
}

// Units, the wheel and three channels; the reference channel is made from
// channel 0 when the measurement starts.
scan_builder setup()
{
    scan_builder b;
    // The units packet comes first so later counters can be scaled to seconds.
    b.add(units_3_packet());
    b.add(testsupport::wheel_packet());
    // The measurement start copies channel 0 as the reference, so it lands at index 3 after these
    // three, and every waveform's first entry names channel 3.
    b.add(channel_packet(0, "high_power", 1e9, 1e-8f, 1064.0f));
    b.add(channel_packet(1, "low_power", 1e9, 2e-8f, 1064.0f));
    b.add(channel_packet(2, "super_high_power", 1e9, 3e-8f, 1064.0f));
    // A single pulse gives the layer's clock no rate. Collectors built without arguments still
    // open waveforms from this setup, as EveryShotGetsItsOwnWaveform shows.
    b.add(pps_packet(1000, 0));
    return b;
}

// Distinct, rising counters 5000 apart, so a header and a shot built from the same k match:
// counter(3) is 1015000.
std::uint64_t counter(int k)
{
    return 1000000 + 5000 * static_cast<std::uint64_t>(k);
}

// Samples of 12 bits, packed.
std::vector<std::uint32_t> pack12(const samples& s)
{
    bit_writer b;
    for (const auto v : s) b.put(v, 12);
    // Only the words are returned. Callers pass the bit count mod 32 as data_packet's third
    // argument (five samples take 60 bits, so 28), with 0 standing for a full last word.
    return b.words;
}

} // namespace

// The last shot's waveform comes with the measurement stop, or, in an input
// that ends without one, with the end of the input.
TEST(WaveLayer, EveryShotGetsItsOwnWaveform)
{
    for (const bool stop : {true, false}) {
        SCOPED_TRACE(stop ? "measurement stop" : "end of input");
        const samples s0{100, 200, 300, 400, 500}, s3{7, 8, 9}, s1{1, 2, 3, 4};
        scan_builder b = setup();
        // Each shot packet comes before the header with the same counter, and each data packet
        // goes to the waveform of the header just before it. The shot's end therefore hands over
        // the previous shot's waveform; the last one waits for the stop or the end of input.
        b.add(testsupport::shot_hr_packet(counter(0), 100, 0));
        // Each triple is a statistic's index and its two raw values: 1600 * 2^-4 = 100 and 10 *
        // 2^-2 = 2.5 for index 0, 32 and 4 giving 2 and 1 for index 1.
        b.add(header_1(counter(0), {{0, 1600, 10}, {1, 32, 4}}));
        b.add(data_packet<scanlib::sbl_dg_channel_data>(2, 0, 60 % 32, 12, pack12(s0)));
        // Channel 3 is the reference copy, so these samples fill the waveform's first entry
        // instead of adding one.
        b.add(data_packet<scanlib::sbl_dg_channel_data>(0, 3, 36 % 32, 12, pack12(s3)));
        b.add(testsupport::shot_hr_packet(counter(1), 200, 0));
        b.add(header_1(counter(1)));
        // The first sample index is -1, one sample before the phase; the samples must still arrive
        // whole.
        b.add(data_packet<scanlib::sbl_dg_channel_data>(-1, 1, 48 % 32, 12, pack12(s1)));
        // Shot 2 has no header and no data. It still gets a waveform, holding only the reference
        // entry and no statistics.
        b.add(testsupport::shot_hr_packet(counter(2), 300, 0));  // no digitised data
        // Shot 3 gets a header without data: one entry, yet 16 statistics.
        b.add(testsupport::shot_hr_packet(counter(3), 400, 0));
        b.add(header_1(counter(3)));
        if (stop) b.add<scanlib::meas_stop>();
        collector c;
        b.dispatch(c);
        if (!stop) {
            // Calling end_of_input twice checks that the second call delivers nothing again: the
            // count below stays at four.
            c.end_of_input();
            c.end_of_input();
        }

        ASSERT_EQ(c.got.size(), 4u);
        ASSERT_EQ(c.shots.size(), 4u);
        for (std::size_t k = 0; k < 4; ++k) {
            const auto& w = c.got[k];
            // Every waveform takes its time, angle, origin and direction from the shot that ended
            // it, not from its neighbour.
            EXPECT_EQ(w.time_stamp, c.shots[k].time) << k;
            EXPECT_EQ(w.time, c.shots[k].time) << k;
            EXPECT_EQ(w.line_angle, c.shots[k].line_angle) << k;
            for (int i = 0; i < 3; ++i) {
                EXPECT_EQ(w.origin[i], c.shots[k].origin[i]) << k;
                EXPECT_EQ(w.direction[i], c.shots[k].direction[i]) << k;
            }
            ASSERT_FALSE(w.wavelets.empty());
            EXPECT_EQ(w.wavelets[0].channel, 3u);
            if (k > 0) {
                EXPECT_DOUBLE_EQ(w.wavelets[0].time_offset, c.channels[0].delta_st);
            }
        }
        EXPECT_EQ(c.channels[3].name, "reference");
        // Shot 0: the reference channel's packet fills the reference entry.
        ASSERT_EQ(c.got[0].wavelets.size(), 2u);
        EXPECT_EQ(c.got[0].wavelets[0].samples, s3);
        EXPECT_EQ(c.got[0].wavelets[1].channel, 0u);
        EXPECT_EQ(c.got[0].wavelets[1].samples, s0);
        // Headers of this kind carry 16 statistics, even when header_1 is given no triples, as
        // shot 3 shows.
        ASSERT_EQ(c.got[0].statistics.size(), 16u);
        EXPECT_EQ(c.got[0].statistics[0].first, 100.0f);
        EXPECT_EQ(c.got[0].statistics[0].second, 2.5f);
        EXPECT_EQ(c.got[0].statistics[1].first, 2.0f);
        EXPECT_EQ(c.got[0].statistics[1].second, 1.0f);
        // Shot 1: its own channel-1 samples, the first index -1 before the phase.
        ASSERT_EQ(c.got[1].wavelets.size(), 2u);
        EXPECT_EQ(c.got[1].wavelets[1].samples, s1);
        // No packet fed channel 3 for shot 1, so the reference entry stays empty.
        EXPECT_TRUE(c.got[1].wavelets[0].samples.empty());
        // Shot 2: the reference entry alone, no statistics.
        EXPECT_EQ(c.got[2].wavelets.size(), 1u);
        EXPECT_TRUE(c.got[2].statistics.empty());
        EXPECT_EQ(c.got[3].wavelets.size(), 1u);
        EXPECT_EQ(c.got[3].statistics.size(), 16u);
        EXPECT_TRUE(c.pending_waveforms.empty());
    }
}

TEST(WaveLayer, QueueDropsAnOutOfOrderHeadAndWaveformsOfGoneShots)
{
    scan_builder b = setup();
    // The head, counter 5, is later than the entry behind it, so shot 3 drops it once and then
    // receives its own waveform. The data packet went to the waveform opened last, the one for 3;
    // the 16-bit words read low half first, giving {1, 2}.
    b.add(header_1(counter(5)));
    b.add(header_1(counter(3)));
    b.add(data_packet<scanlib::sbl_dg_channel_data>(0, 0, 0, 16, {0x00020001u}));
    b.add(testsupport::shot_hr_packet(counter(3), 1, 0));
    b.add<scanlib::meas_stop>();
    collector c;
    b.dispatch(c);
    ASSERT_EQ(c.got.size(), 1u);
    EXPECT_EQ(c.got[0].wavelets.back().samples, (samples{1, 2}));
    EXPECT_TRUE(c.pending_waveforms.empty());

    // Headers of shots that never came are dropped by a later shot.
    scan_builder d = setup();
    // Neither shot 1 nor shot 2 arrives. Shot 4 drops both earlier waveforms and gets one with
    // only its reference entry.
    d.add(header_1(counter(1)));
    d.add(header_1(counter(2)));
    d.add(testsupport::shot_hr_packet(counter(4), 1, 0));
    d.add<scanlib::meas_stop>();
    collector e;
    d.dispatch(e);
    ASSERT_EQ(e.got.size(), 1u);
    EXPECT_EQ(e.got[0].wavelets.size(), 1u);
    EXPECT_TRUE(e.pending_waveforms.empty());
}

TEST(WaveLayer, ThrowingOnWaveIsNotDeliveredAgain)
{
    scan_builder b = setup();
    b.add(testsupport::shot_hr_packet(counter(0), 1, 0));
    b.add(header_1(counter(0)));
    b.add(data_packet<scanlib::sbl_dg_channel_data>(0, 0, 0, 16, {0x00020001u}));
    b.add(testsupport::shot_hr_packet(counter(1), 2, 0));
    b.add(header_1(counter(1)));
    b.add(data_packet<scanlib::sbl_dg_channel_data>(0, 0, 0, 16, {0x00040003u}));
    b.add(testsupport::shot_hr_packet(counter(2), 3, 0));
    collector c;
    // With throw_at 0 exactly one dispatch throws. Feeding packets one at a time lets the loop go
    // on after it. The waveform {1, 2} that failed in on_wave must not appear among the later
    // deliveries.
    c.throw_at = 0;
    std::size_t failures = 0;
    for (const auto& p : b.packets) {
        const auto w = scan_builder::whole(p);
        const unsigned* begin = w.data();
        const unsigned* end = begin + w.size();
        try {
            c.dispatch(begin, end);
        } catch (const std::runtime_error&) {
            ++failures;
        }
    }
    EXPECT_EQ(failures, 1u);
    for (const auto& w : c.got)
        for (const auto& l : w.wavelets) EXPECT_NE(l.samples, (samples{1, 2}));
}

TEST(WaveLayer, NoWaveformOpensBeforeThePpsClockHasARate)
{
    // No PPS packet at all. Under the sync flag, neither the header nor the shot may open or
    // deliver a waveform.
    scan_builder b;
    b.add(units_3_packet());
    b.add(channel_packet(0, "reference", 1e9));
    b.add(header_1(counter(0)));
    b.add(data_packet<scanlib::sbl_dg_channel_data>(0, 0, 0, 16, {1}));
    b.add(testsupport::shot_hr_packet(counter(0), 1, 0));
    b.add<scanlib::meas_stop>();
    collector c(true);
    b.dispatch(c);
    EXPECT_TRUE(c.pending_waveforms.empty());
    EXPECT_TRUE(c.got.empty());
}

TEST(WaveLayer, PackedShotsGiveTheWaveformsOfPlainPackets)
{
    const std::vector<std::uint32_t> data{0x12345678u, 0x9ABCDEF0u, 0x0FEDCBA9u};
    scan_builder plain = setup();
    plain.add(testsupport::shot_hr_packet(counter(0), 5, 6));
    plain.add(header_1(counter(0), {{5, 80, 8}}));
    // Sample index -3, channel 1, 20 valid bits in the last word, width 0 as every compressed
    // packet uses.
    plain.add(data_packet<scanlib::sbl_dg_channel_data_compressed>(-3, 1, 20, 0, data));
    plain.add<scanlib::meas_stop>();

    testsupport::subpackets v3(3);
    v3.full_shot(counter(0), 5, 6);
    v3.header(0, {{5, 80, 8}});
    v3.data(-3, 1, 20, 0, data);
    scanlib::packed_shot_echos_sbl_hr<void> packed{};
    // Each 32-bit word of the subpacket stream becomes one record of the packed shot packet.
    for (const auto w : v3.words) {
        scanlib::packed_shot_echos_sbl_hr_record<void> r{};
        r.r1 = w;
        packed.seq.push_back(r);
    }
    scan_builder sub = setup();
    sub.add(packed);
    sub.add<scanlib::meas_stop>();

    collector a, c;
    plain.dispatch(a);
    sub.dispatch(c);
    ASSERT_EQ(a.got.size(), 1u);
    ASSERT_EQ(c.got.size(), 1u);
    const auto& x = a.got[0];
    const auto& y = c.got[0];
    EXPECT_EQ(x.time_stamp, y.time_stamp);
    ASSERT_EQ(x.wavelets.size(), 2u);
    ASSERT_EQ(y.wavelets.size(), x.wavelets.size());
    EXPECT_FALSE(x.wavelets[1].samples.empty());
    for (std::size_t i = 0; i < x.wavelets.size(); ++i) {
        EXPECT_EQ(x.wavelets[i].samples, y.wavelets[i].samples);
        EXPECT_EQ(x.wavelets[i].channel, y.wavelets[i].channel);
        EXPECT_EQ(x.wavelets[i].time_offset, y.wavelets[i].time_offset);
    }
    ASSERT_EQ(y.statistics.size(), 16u);
    // 80 * 2^-4 = 5 and 8 * 2^-2 = 2 at statistic index 5, as the triple {5, 80, 8} asks.
    EXPECT_EQ(y.statistics[5].first, 5.0f);
    EXPECT_EQ(y.statistics[5].second, 2.0f);
}

// Hand-computed headers and data packets, each on a fresh layer with one
// open waveform.
TEST(WaveLayer, HeaderAndDataFixtures)
{
    // 18.0: reference channel 3 with 1e-9 s sampling time.
    {
        collector c;
        for (unsigned i = 0; i < 3; ++i) c.feed(channel_packet(i, "c" + std::to_string(i), 1e9));
        // The reference channel is named explicitly here, so it sits at index 3.
        c.feed(channel_packet(3, "reference", 1e9));
        scanlib::sbl_dg_header<void> h{};
        h.f1 = 1234;
        h.f3 = 1600;
        h.f5 = 10;
        h.f2 = 32;
        h.f4 = 4;
        // f6 becomes the single sample of a channel-2 entry, as the check at the end of this block
        // shows.
        h.f6 = 777;
        h.f7 = 2048;
        h.f8 = 100;
        c.feed(h);
        ASSERT_EQ(c.pending_waveforms.size(), 1u);
        const auto& w = *c.pending_waveforms.back();
        EXPECT_DOUBLE_EQ(w.wavelets[0].time_offset, 9.95e-8);
        EXPECT_EQ(w.wavelets[0].channel, 3u);
        // An 18.0 header yields only four statistics; the last two stay NaN.
        ASSERT_EQ(w.statistics.size(), 4u);
        EXPECT_EQ(w.statistics[0].first, 100.0f);
        EXPECT_EQ(w.statistics[0].second, 2.5f);
        EXPECT_EQ(w.statistics[1].first, 2.0f);
        EXPECT_EQ(w.statistics[1].second, 1.0f);
        EXPECT_TRUE(std::isnan(w.statistics[2].first) && std::isnan(w.statistics[3].second));
        ASSERT_EQ(w.wavelets.size(), 2u);
        EXPECT_EQ(w.wavelets[1].channel, 2u);
        EXPECT_EQ(w.wavelets[1].samples, (samples{777}));
    }
    // Phases: 4 ticks per sample, time stamps of 7 and 7.6 ticks (a tick of
    // 0.5 s keeps the quotients exact).
    for (const auto& [stamp, truncated, nearest] :
         {std::tuple{3.5, 1.5, 1.5}, std::tuple{3.8, 1.5, 0.0}}) {
        collector c;
        c.feed(channel_packet(0, "x", 2.5e8));
        c.feed(channel_packet(1, "reference", 2.5e8));
        c.feed(header_1(0));
        // Set after the header, so the fixture's values override whatever the channel and units
        // packets gave.
        c.channels[0].sampling_ticks = 4;
        c.hr_counter_unit = 0.5;
        c.pending_waveforms.back()->time_stamp = stamp;
        // Stamp 3.5 s is 7 ticks of 0.5 s; truncated, 7 mod 4 = 3 ticks is a 1.5 s phase,
        // subtracted from index 2 times 4e-9 s. Stamp 3.8 s is 7.6 ticks: truncated still 1.5 s,
        // but rounded to 8 it gives 8 mod 4 = 0.
        c.feed(data_packet<scanlib::sbl_dg_data_hr>(2, 0, 0, 16, {1}));
        c.feed(data_packet<scanlib::sbl_dg_channel_data>(2, 0, 0, 16, {1}));
        const auto& w = c.pending_waveforms.back()->wavelets;
        ASSERT_EQ(w.size(), 3u);
        EXPECT_NEAR(w[1].time_offset, 2 * 4e-9 - truncated, 1e-15) << stamp;
        EXPECT_NEAR(w[2].time_offset, 2 * 4e-9 - nearest, 1e-15) << stamp;
    }
    // 19.0 and 55.0: three records fill two words, the fourth record is
    // padding and the flag drops it; kept raw, 55.0 marks them compressed.
    for (const bool expand : {true, false}) {
        collector c(false, expand);
        c.feed(channel_packet(0, "reference", 1e9));
        c.feed(header_1(0));
        scanlib::sbl_dg_data<void> d{};
        d.f1 = 4;
        d.f3 = 1;
        for (const std::uint16_t v : {10, 20, 30}) {
            scanlib::sbl_dg_data_record<void> r{};
            r.r1 = v;
            d.seq.push_back(r);
        }
        c.feed(d);
        scanlib::sbl_dg_data_compressed<void> z{};
        z.f3 = 1;
        // Code 2, deltas +1 +1 -1 -2 +1 0 0 0, then code 0; a padding record.
        bit_writer g;
        g.put(2, 4);
        for (const std::uint32_t v : {1u, 1u, 3u, 2u, 1u, 0u, 0u, 0u}) g.put(v, 2);
        // Four, sixteen and four bits make 24 in all, so the whole stream sits in the first word.
        // Its halves become two records, and the 0xFFFF record after them is never read because
        // the zero code ends decoding. The running sums are 1, 2, 1, -1 (0xFFFF), then 0 four
        // times.
        g.put(0, 4);
        const auto rec0 = static_cast<std::uint16_t>(g.words[0]);
        const auto rec1 = static_cast<std::uint16_t>(g.words[0] >> 16);
        for (const std::uint16_t v : {rec0, rec1, std::uint16_t{0xFFFF}}) {
            scanlib::sbl_dg_data_compressed_record<void> r{};
            r.r1 = v;
            z.seq.push_back(r);
        }
        c.feed(z);
        const auto& w = c.pending_waveforms.back()->wavelets;
        ASSERT_EQ(w.size(), 3u);
        EXPECT_EQ(w[1].samples, (samples{10, 20, 30}));
        EXPECT_DOUBLE_EQ(w[1].time_offset, 4e-9);
        EXPECT_EQ(w[2].compressed, !expand);
        // Kept raw, the entry holds the three records as they came, padding included.
        EXPECT_EQ(w[2].samples, (expand ? samples{1, 2, 1, 0xFFFF, 0, 0, 0, 0} : samples{rec0, rec1, 0xFFFF}));
    }
}

// Packets the layer ignores instead of failing.
TEST(WaveLayer, UnusablePacketsAreIgnored)
{
    collector c;
    c.feed(channel_packet(0, "x", 1e9));
    c.feed(channel_packet(1, "reference", 0.0));  // sampling rate 0: infinite sampling time
    c.feed(header_1(8));
    ASSERT_EQ(c.channels.size(), 2u);
    // A zero rate gives an infinite sampling time, and converting that to ticks at the measurement
    // start yields 0.
    EXPECT_EQ(c.channels[1].sampling_ticks, 0u);  // from infinity, at the measurement start
    const auto& w = c.pending_waveforms.back()->wavelets;
    // Widths 0 and above 16, and a channel outside the list: nothing.
    c.feed(data_packet<scanlib::sbl_dg_data_hr>(0, 0, 0, 0, {~0u}));
    c.feed(data_packet<scanlib::sbl_dg_data_hr>(0, 0, 0, 17, {~0u}));
    c.feed(data_packet<scanlib::sbl_dg_channel_data>(0, 1, 0, 0, {~0u}));
    c.feed(data_packet<scanlib::sbl_dg_channel_data>(0, 5, 0, 8, {~0u}));
    c.feed(data_packet<scanlib::sbl_dg_data_compressed_hr>(0, 3, 0, 0, {~0u}));
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].time_offset, 0.0);
    EXPECT_TRUE(w[0].samples.empty());
    // Masked channels are ignored too.
    c.channel_mask = 0x1;
    c.feed(data_packet<scanlib::sbl_dg_channel_data>(0, 1, 0, 8, {~0u}));
    EXPECT_EQ(w.size(), 1u);
    // Zero ticks per sample: phase 0 (the offset is the index times an
    // infinite sampling time, which is the channel's own affair).
    c.channel_mask = 0xFFFF;
    c.feed(data_packet<scanlib::sbl_dg_channel_data>(0, 0, 0, 8, {~0u}));
    c.channels[0].sampling_ticks = 0;
    // With zero ticks per sample the phase is 0, so the offset is just index 3 times the sampling
    // time.
    c.feed(data_packet<scanlib::sbl_dg_data_hr>(3, 0, 0, 8, {~0u}));
    ASSERT_EQ(w.size(), 3u);
    EXPECT_DOUBLE_EQ(w[2].time_offset, 3 * c.channels[0].sampling_time);

    // An 18.0 header whose reference channel is not in the list: offset
    // t_null_pdae, and the data after it land in its own waveform.
    collector e;
    e.feed(channel_packet(0, "reference", 1e9, 5e-9f));
    e.feed(parameters_packet(R"({"wave":{"reference_channel_index":"9"}})"));
    e.feed(scanlib::sbl_dg_header<void>{});
    e.feed(data_packet<scanlib::sbl_dg_channel_data>(0, 0, 0, 8, {~0u}));
    // The header holds only zero fields, yet it still opens a waveform, and the data packet joins
    // it.
    ASSERT_EQ(e.pending_waveforms.size(), 1u);
    const auto& v = e.pending_waveforms.back()->wavelets;
    EXPECT_EQ(v[0].time_offset, 0.0);
    EXPECT_EQ(v[0].channel, 9u);
    ASSERT_EQ(v.size(), 3u);
    // One 32-bit word at width 8 gives four samples.
    EXPECT_EQ(v[2].samples.size(), 4u);
    // Data without an open waveform.
    collector f;
    f.feed(channel_packet(0, "reference", 1e9));
    // With no header nothing is queued; the data packet is dropped without opening a waveform.
    f.feed(data_packet<scanlib::sbl_dg_channel_data>(0, 0, 0, 8, {~0u}));
    EXPECT_TRUE(f.pending_waveforms.empty());
}
