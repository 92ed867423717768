// Channel descriptions, pulse models, calibration tables, the measurement
// start fix-up, the "wave" parameters and the meta description.
#include "collector.hpp"

#include <gtest/gtest.h>

#include <sstream>

using namespace wave_test;

namespace {

scanlib::sbl_dg_parameters<void> parameters_62(float g, float s, float d)
{
    scanlib::sbl_dg_parameters<void> p{};
    p.f1 = g;
    p.f2 = s;
    p.f3 = d;
    return p;
}

scanlib::calib_table<void> calib(unsigned kind, double c2, double c3, const std::vector<std::int16_t>& second)
{
    scanlib::calib_table<void> t{};
    t.f1 = static_cast<unsigned short>(kind);
    t.f2 = 1.0;
    t.f3 = 2.0;
    t.f4 = c2;
    t.f5 = c3;
    std::int16_t first = 0;
    for (const auto v : second) {
        scanlib::calib_table_record<void> r{};
        r.r1 = first++;
        r.r2 = v;
        t.seq.push_back(r);
    }
    return t;
}

scanlib::sbl_dg_channel_expsum_1<void> expsum_1(unsigned channel, double a_lin, double delay, double scale,
                                                const std::vector<std::array<double, 4>>& terms)
{
    scanlib::sbl_dg_channel_expsum_1<void> e{};
    e.f1 = static_cast<unsigned char>(channel);
    e.f2 = delay;
    e.f3 = scale;
    e.f4 = a_lin;
    for (const auto& t : terms) {
        scanlib::sbl_dg_channel_expsum_1_record<void> r{};
        r.r1 = t[0];
        r.r2 = t[1];
        r.r3 = t[2];
        r.r4 = t[3];
        e.seq.push_back(r);
    }
    return e;
}

std::string wave_meta(collector& c)
{
    std::ostringstream os;
    c.write_meta(os, false);
    const std::string s = os.str();
    const auto at = s.find(",\"wave\":");
    return at == std::string::npos ? std::string() : s.substr(at);
}

} // namespace

TEST(WaveChannels, ParametersAndChannelPackets)
{
    collector c;
    // A parameters packet alone makes four channels with fixed names, 12 bits and a_lin 0.4. Its
    // fields are float, so each expected value is the float widened to double. f1 lands in
    // group_velocity, f2 in sampling_time and f3 in delta_st and t_null_pdae.
    c.feed(parameters_62(3.0e8f, 1.25e-9f, 2.0e-8f));
    ASSERT_EQ(c.channels.size(), 4u);
    const char* names[] = {"high_power", "low_power", "super_high_power", "reference"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(c.channels[i].name, names[i]);
        EXPECT_EQ(c.channels[i].sampling_time, static_cast<double>(1.25e-9f));
        EXPECT_EQ(c.channels[i].adc_resolution_bits, 12u);
        EXPECT_EQ(c.channels[i].delta_st, static_cast<double>(2.0e-8f));
        EXPECT_EQ(c.channels[i].a_lin, 0.4);
    }
    EXPECT_EQ(c.reference_channel_index, 3u);
    EXPECT_EQ(c.t_null_pdae, static_cast<double>(2.0e-8f));
    EXPECT_EQ(c.group_velocity, static_cast<double>(3.0e8f));
    EXPECT_EQ(c.sampling_time, static_cast<double>(1.25e-9f));
    // A second parameters packet appends four more channels instead of replacing them, and the
    // reference index moves to the last one.
    c.feed(parameters_62(3.0e8f, 1.25e-9f, 2.0e-8f));
    EXPECT_EQ(c.channels.size(), 8u);
    EXPECT_EQ(c.reference_channel_index, 7u);

    // The first channel packet replaces the channels made from parameters.
    c.feed(channel_packet(1, "low_power", 8.0e8, 3e-8f, 1064.0f));
    // Index 1 gives a list of two, and slot 0 keeps a default channel with an empty name and zero
    // sampling time.
    ASSERT_EQ(c.channels.size(), 2u);
    EXPECT_TRUE(c.channels[0].name.empty());
    EXPECT_EQ(c.channels[0].sampling_time, 0.0);
    EXPECT_EQ(c.channels[1].name, "low_power");
    // The rate is per second and the wavelength is in nanometres: 1/8e8 gives 1.25e-9 s, and 1064
    // nm gives 1.064e-6 m.
    EXPECT_DOUBLE_EQ(c.channels[1].sampling_time, 1.25e-9);
    EXPECT_DOUBLE_EQ(c.channels[1].wavelength, 1.064e-6);
    EXPECT_EQ(c.channels[1].sampling_ticks, 1u);
    EXPECT_EQ(c.reference_channel_index, 1u);
    EXPECT_EQ(c.t_null_pdae, static_cast<double>(3e-8f));

    // A name of 32 characters without NUL; later revisions reach the handler.
    const std::string long_name(32, 'n');
    // sbl_dg_channel_4 fills all 32 name bytes with no terminator, so the name must still come out
    // as exactly 32 characters; f4 is the rate, and 1e9 gives 1e-9 s.
    scanlib::sbl_dg_channel_4<void> r4{};
    r4.f1 = 2;
    for (int i = 0; i < 32; ++i) r4.f2[i] = 'n';
    r4.f4 = 1e9;
    c.feed(r4);
    // Index 2 grows the list by one, to three entries.
    ASSERT_EQ(c.channels.size(), 3u);
    EXPECT_EQ(c.channels[2].name, long_name);
    EXPECT_DOUBLE_EQ(c.channels[2].sampling_time, 1e-9);

    // Pulse models: replaced per channel; beyond the list ignored; a channel
    // packet that redefines the channel drops them.
    c.feed(expsum_1(1, 0.5, 2.0, 3.0, {{1, 2, 3, 4}, {5, 6, 7, 8}}));
    // Channel 9 lies past the three channels, so this packet changes nothing.
    c.feed(expsum_1(9, 0.5, 2.0, 3.0, {{1, 2, 3, 4}}));
    ASSERT_EQ(c.channels[1].expsum_ab.size(), 2u);
    // Each term's third and fourth values form the complex gamma_omega entry, so the second term
    // gives (7, 8).
    EXPECT_EQ(c.channels[1].expsum_gamma_omega[1], std::complex<double>(7, 8));
    EXPECT_EQ(c.channels[1].a_lin, 0.5);
    // Only channel 1 is checked here: the model packet clears its terms, sets delay from f1 and
    // puts a_lin back to 0.4.
    scanlib::pulse_model_expsum<void> pm{};
    pm.f1 = 9.0;
    pm.f2 = 10.0;
    c.feed(pm);
    EXPECT_TRUE(c.channels[1].expsum_ab.empty());
    EXPECT_EQ(c.channels[1].delay, 9.0);
    EXPECT_EQ(c.channels[1].a_lin, 0.4);
    // Redefining channel 1 resets its delay from 9 to 0.
    c.feed(channel_packet(1, "low_power", 8.0e8));
    EXPECT_EQ(c.channels[1].delay, 0.0);
}

TEST(WaveChannels, CalibrationKindsFillTheirTables)
{
    collector c;
    // Kinds n and n+10 share one table for n from 0 to 3; any other kind maps to null.
    const auto t = [&](unsigned kind) -> const scanlib::wave::lookup_table* {
        if (kind == 1 || kind == 11) return &c.table_1_11;
        if (kind == 0 || kind == 10) return &c.table_0_10;
        if (kind == 3 || kind == 13) return &c.table_3_13;
        if (kind == 2 || kind == 12) return &c.table_2_12;
        return nullptr;
    };
    for (const unsigned kind : {0u, 1u, 2u, 3u, 4u, 9u, 10u, 11u, 12u, 14u, 65535u}) {
        // Each kind writes its own mark, so a table holding it must have been written by this
        // kind.
        const std::int16_t mark = static_cast<std::int16_t>(100 + kind);
        c.feed(calib(kind, 0.0, 0.0, {mark, -1}));
        for (const unsigned other : {0u, 1u, 2u, 3u}) {
            // For a kind with no table, t(kind) is null while t(other) never is, so no table may
            // hold the new mark.
            const bool mine = t(kind) == t(other);
            EXPECT_EQ(!t(other)->second_values.empty() && t(other)->second_values[0] == mark, mine)
                << kind << " " << other;
        }
        if (const auto* table = t(kind)) {
            // First values are the record numbers 0 and 1 from calib, and coefficients[1] receives
            // the 2.0 that calib puts in f3.
            EXPECT_EQ(table->first_values, (std::vector<std::int16_t>{0, 1}));
            EXPECT_EQ(table->coefficients[1], 2.0);
        }
    }
    // With zero c2 and c3, none of the kinds above moves t_null_pdae from 0.
    EXPECT_EQ(c.t_null_pdae, 0.0);

    // Kind 13: the upper median of the first eight second values.
    c.feed(calib(13, 1e-9, 2e-9, {5, 1, 4, 8, 2, 7, 3, 6, 100, 100}));
    // The two trailing 100s lie past the eighth value, so they must not move the result.
    EXPECT_DOUBLE_EQ(c.t_null_pdae, -7e-9);
    // With only three records, only those three count.
    c.feed(calib(13, 1e-9, 2e-9, {-3, 50, 60}));
    EXPECT_DOUBLE_EQ(c.t_null_pdae, 1e-9);
    // Without records: the table empties, t_null_pdae stays.
    c.feed(calib(13, 1e-9, 2e-9, {}));
    EXPECT_TRUE(c.table_3_13.second_values.empty());
    EXPECT_DOUBLE_EQ(c.t_null_pdae, 1e-9);
}

TEST(WaveChannels, TNullPrecedence)
{
    // low_power sets it; a kind-13 table wins over later channel and
    // parameter packets and the fix-up; the "t_null_pdae" key over all.
    collector c;
    c.feed(channel_packet(1, "low_power", 1e9, 4e-9f));
    // With no kind-13 table yet, the low_power channel's delta_st sets t_null_pdae.
    EXPECT_EQ(c.t_null_pdae, static_cast<double>(4e-9f));
    c.feed(calib(13, 0.0, 1e-9, {0}));
    c.feed(channel_packet(1, "low_power", 1e9, 5e-9f));
    c.feed(parameters_62(3e8f, 1e-9f, 6e-9f));
    c.feed(scanlib::meas_start<void>{});
    EXPECT_DOUBLE_EQ(c.t_null_pdae, -1e-9);

    // Channel 0 has the delta_st 7e-9 that the fix-up at meas_start uses.
    collector d;
    d.feed(channel_packet(0, "a", 1e9, 7e-9f));
    d.feed(channel_packet(1, "low_power", 1e9, 4e-9f));
    d.feed(parameters_packet(R"({"wave":{"channel_properties":[{"name":"low_power","delta_st":"8e-9"},)"
                             R"({"name":"nobody","delta_st":"1"}]}})"));
    d.feed(scanlib::meas_start<void>{});
    EXPECT_EQ(d.t_null_pdae, 8e-9);  // fix-up gave 7e-9, the entry for low_power 8e-9
    EXPECT_EQ(d.channels[1].delta_st, 8e-9);

    collector e;
    e.feed(calib(13, 0.0, 1e-9, {0}));
    e.feed(channel_packet(1, "low_power", 1e9, 4e-9f));
    // The t_null_pdae key beats the kind-13 table. "14 " with a trailing space still parses as 14,
    // and the wavelength "x" leaves the value at 0.0.
    e.feed(parameters_packet(R"({"wave":{"t_null_pdae":"2.5e-9","channel_properties":[{"name":"low_power",)"
                             R"("delta_st":"8e-9","adc_resolution_bits":"14 ","wavelength":"x"}]}})"));
    e.feed(scanlib::meas_start<void>{});
    EXPECT_EQ(e.t_null_pdae, 2.5e-9);
    EXPECT_EQ(e.channels[1].adc_resolution_bits, 14u);
    EXPECT_EQ(e.channels[1].wavelength, 0.0);
}

TEST(WaveChannels, ReferenceFixUpAndIllegalChannel3)
{
    collector c;
    // Only channels 0 and 1 exist before the start, so the fix-up appends up to index 3. The new
    // channel is named reference, has 0 bits and copies delta_st and sampling_ticks from channel
    // 0, while index 2 stays unnamed.
    c.feed(channel_packet(0, "a", 1e9, 7e-9f));
    c.feed(channel_packet(1, "b", 5e8));
    c.feed(scanlib::meas_start<void>{});
    ASSERT_EQ(c.channels.size(), 4u);
    EXPECT_EQ(c.channels[3].name, "reference");
    EXPECT_EQ(c.channels[3].adc_resolution_bits, 0u);
    EXPECT_EQ(c.channels[3].delta_st, c.channels[0].delta_st);
    EXPECT_EQ(c.channels[3].sampling_ticks, c.channels[0].sampling_ticks);
    EXPECT_TRUE(c.channels[2].name.empty());
    EXPECT_EQ(c.reference_channel_index, 3u);
    EXPECT_EQ(c.t_null_pdae, static_cast<double>(7e-9f));

    // Channel 3 already named: the error comes back with every start attempt.
    collector d;
    // Five channels (0 to 4) are defined, and channel 3 carries the name x instead of reference.
    for (unsigned i = 0; i < 5; ++i) d.feed(channel_packet(i, i == 3 ? "x" : "c", 1e9));
    // Each header attempt throws the same error, queues no waveform and leaves measurement_started
    // false.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            d.feed(header_1(100));
            ADD_FAILURE() << "started";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "wave: illegal name for channel 3 found: x");
        }
        EXPECT_TRUE(d.pending_waveforms.empty());
    }
    EXPECT_FALSE(d.measurement_started);
}

TEST(WaveChannels, MetaDescription)
{
    collector none;
    // Without channels the meta has no wave key, so wave_meta returns an empty string.
    none.feed(scanlib::meas_start<void>{});
    EXPECT_EQ(wave_meta(none), "");

    collector c;
    // A rate of 4 gives sampling_time 0.25. Channel 1 is already named reference, so it becomes
    // the reference index; no channel is appended and t_null_pdae stays 0.
    c.feed(channel_packet(0, "a", 4.0, 0.5f));
    c.feed(channel_packet(1, "reference", 4.0, 0.5f, 0.0f, 0));
    c.feed(scanlib::meas_start<void>{});
    const std::string channels =
        R"({"channel_properties":[{"name":"a","sampling_time":"0.25","adc_resolution_bits":"12",)"
        R"("wavelength":"0","delta_st":"0.5"},{"name":"reference","sampling_time":"0.25",)"
        R"("adc_resolution_bits":"0","wavelength":"0","delta_st":"0.5")";
    const std::string tail = R"(}],"reference_channel_index":"1","t_null_pdae":"0"})";
    EXPECT_EQ(wave_meta(c), ",\"wave\":" + channels + tail + "\n}");

    // Terms on the reference channel appear after delta_st as an expsum list, followed by a_lin,
    // delay and scale.
    c.feed(expsum_1(1, 0.5, 2.0, 3.0, {{1, -1, 0.25, 4}}));
    EXPECT_EQ(wave_meta(c), ",\"wave\":" + channels +
                                R"(,"expsum":[{"A":"1","B":"-1","gamma":"0.25","omega":"4"}],)"
                                R"("a_lin":"0.5","delay":"2","scale":"3")" + tail + "\n}");
    // Lists of different lengths are left out.
    c.channels[1].expsum_ab.emplace_back(1.0, 2.0);
    EXPECT_EQ(wave_meta(c), ",\"wave\":" + channels + tail + "\n}");

    // "expsum" of the parameters replaces the terms a channel had.
    collector d;
    d.feed(channel_packet(0, "reference", 4.0));
    d.feed(expsum_1(0, 0.5, 2.0, 3.0, {{9, 9, 9, 9}}));
    const std::string term = R"({"A":"1","B":"2","gamma":"3","omega":"4"})";
    // Three parameter terms replace the single {9,9,9,9} term, and delay 5 replaces 2, while a_lin
    // 0.5 and scale 3 come from the expsum_1 packet.
    d.feed(parameters_packet(R"({"wave":{"channel_properties":[{"name":"reference","expsum":[)" + term + "," +
                             term + "," + term + R"(],"delay":"5"}]}})"));
    d.feed(scanlib::meas_start<void>{});
    const std::string m = wave_meta(d);
    EXPECT_NE(m.find(R"("expsum":[)" + term + "," + term + "," + term + R"(],"a_lin":"0.5","delay":"5","scale":"3")"),
              std::string::npos)
        << m;
}
