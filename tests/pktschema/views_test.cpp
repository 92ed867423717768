// Packet views: bit numbering, record sequences, texts and bounds.
#include "scanlib/pktschema.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using words = std::vector<unsigned>;

template <class V>
V view_of(const words& w)
{
    return V(w.data(), w.data() + w.size());
}

TEST(Views, RecordCountsFollowThePayloadLength)
{
    struct row {
        unsigned type;
        std::size_t payload_words;
        long records;   // -1: binding refused
    };
    // The catalogue's sequence edge cases: 36-, 80-, 48-, 64-, 1- and 16-bit
    // records, starts off the word and byte grid.
    const row rows[] = {
        {scanlib::package_id::trigger_debug_stattrig_table, 2, 1},
        {scanlib::package_id::trigger_debug_stattrig_table, 0, -1},
        {scanlib::package_id::hk_float64_param, 2, 0},
        {scanlib::package_id::hk_float64_param, 5, 2},
        {scanlib::package_id::hk_float_param, 3, 2},
        {scanlib::package_id::channel_combination_table, 0, 0},
        {scanlib::package_id::m_sequence_mta, 1, 16},
        {scanlib::package_id::m_sequence_mta, 33, 1040},
        {scanlib::package_id::wfm_dg_hp, 2, -1},
        {scanlib::package_id::wfm_dg_hp, 3, 0},
        {scanlib::package_id::packed_frame_echo, 3, 1},
        {scanlib::package_id::packed_frame_laser_shot_2angles, 2, 1},
        {scanlib::package_id::header, 11, -1},
        {scanlib::package_id::header, 12, 0},
        {scanlib::package_id::crc32_header, 1, 0},
        {scanlib::package_id::fp_trace2ampl, 1, 0},
        {scanlib::package_id::fp_trace2ampl, 2, 1},
        {scanlib::package_id::blob_uint8, 2, 4},
        {scanlib::package_id::scan_segments_fov, 10, 3},
        {scanlib::package_id::sbl_dg_channel_expsum, 13, 1},
    };
    for (const auto& r : rows) {
        const auto& l = scanlib::packet_layouts[r.type];
        SCOPED_TRACE(scanlib::package_id::name_from_type[r.type].first + " " + std::to_string(r.payload_words));
        const long bits = 32 * long(r.payload_words);
        const long expected = bits < long(l.var_start) ? -1 : (bits - l.var_start) / l.record_bits;
        EXPECT_EQ(expected, r.records);
    }
    // The same through the views themselves.
    words w(2, 0);
    w[0] = 0xA5000000u;   // record 0 bits 20..35 of the 36-bit record = payload bits 24..39
    w[1] = 0x0000003Cu;
    const auto st = view_of<scanlib::trigger_debug_stattrig_table<const unsigned*>>(w);
    ASSERT_EQ(st.seq.size(), 1u);
    EXPECT_EQ(static_cast<unsigned>(st.seq[0].r2), 0x3CA5u);
    EXPECT_THROW(st.seq[1], std::out_of_range);

    EXPECT_THROW(view_of<scanlib::wfm_dg_hp<const unsigned*>>(words(2)), std::range_error);
    EXPECT_EQ(view_of<scanlib::m_sequence_mta<const unsigned*>>(words(33)).seq.size(), 1040u);
    EXPECT_EQ(view_of<scanlib::hk_float64_param<const unsigned*>>(words(5)).seq.size(), 2u);
}

TEST(Views, RecordFieldsStraddleWords)
{
    // hk_float64_param: 80-bit records, a 16-bit field then a 64-bit float.
    words w(5, 0);
    scanlib::hk_float64_param<unsigned*> out(w.data(), w.data() + w.size());
    out.seq[1].r1 = 0xBEEF;
    out.seq[1].r2 = -1.5;
    // Record 1 starts at bit 80: r1 at bits 80..95, r2 at bits 96..159.
    EXPECT_EQ(w[2] & 0xFFFF0000u, 0xBEEF0000u);
    EXPECT_EQ(w[3], 0u);
    EXPECT_EQ(w[4], 0xBFF80000u);
    EXPECT_EQ(out.size_in_words(), 5u);
    const auto in = view_of<scanlib::hk_float64_param<const unsigned*>>(w);
    EXPECT_EQ(static_cast<double>(in.seq[1].r2), -1.5);

    // m_sequence_mta: 1-bit records from bit 16.
    words m(1, 0);
    scanlib::m_sequence_mta<unsigned*> ms(m.data(), m.data() + 1);
    ms.seq[0] = scanlib::m_sequence_mta_record<void>{};
    ms.seq[15].r1 = 1;
    EXPECT_EQ(m[0], 0x80000000u);

    // sbl_dg_channel_expsum: 64-bit floats at bit 4 and 68, records at 132.
    words e(13, 0);
    scanlib::sbl_dg_channel_expsum<unsigned*> ex(e.data(), e.data() + e.size());
    ex.f2 = 1.0;   // 0x3FF0000000000000 << 4
    EXPECT_EQ(e[0], 0u);
    EXPECT_EQ(e[1], 0xFF000000u);
    EXPECT_EQ(e[2], 0x3u);
    ex.seq[0].r4 = 2.0;   // record bits 192..255 = payload bits 324..387
    EXPECT_EQ(e[11], 0x00000000u);
    EXPECT_EQ(e[12], 0x4u);   // the top 4 bits of 0x4000000000000000
    EXPECT_EQ(static_cast<double>(view_of<scanlib::sbl_dg_channel_expsum<const unsigned*>>(e).seq[0].r4), 2.0);
}

TEST(Views, FixedMembersOffTheByteGrid)
{
    // S10DOF_data: signed 12-bit at 208 and 20-bit at 220 (straddles words 6 and 7).
    words s(8, 0);
    scanlib::S10DOF_data<unsigned*> sw(s.data(), s.data() + s.size());
    sw.f12 = -2;
    sw.f13 = -300000;
    EXPECT_EQ(s[6], 0xFFE0000u | ((0xB6C20u & 0xFu) << 28));
    EXPECT_EQ(s[7], 0xB6C20u >> 4);
    const auto sr = view_of<scanlib::S10DOF_data<const unsigned*>>(s);
    EXPECT_EQ(static_cast<int>(sr.f13), -300000);
    EXPECT_EQ(static_cast<int>(sr.f12), -2);

    // laser_shot_utctime_origin_direction: 24-bit signed array elements at 120, 144, 168.
    words u(6, 0);
    scanlib::laser_shot_utctime_origin_direction<unsigned*> uw(u.data(), u.data() + u.size());
    uw.f4[0] = -1;
    uw.f4[1] = 0x123456;
    EXPECT_EQ(u[3], 0xFF000000u);
    EXPECT_EQ(u[4], 0x3456FFFFu);
    EXPECT_EQ(u[5] & 0xFFu, 0x12u);

    // sbl_dg_filter: a 256-byte text from bit 322, bytes off the byte grid.
    words f(75, 0);
    scanlib::sbl_dg_filter<unsigned*> fw(f.data(), f.data() + f.size());
    fw.f11[0] = 'A';   // bits 322..329: word 10 bits 2..9
    fw.f12 = 0xFFFF;   // bits 2370..2385: word 74 bits 2..17
    EXPECT_EQ(f[10], 0x41u << 2);
    EXPECT_EQ(f[74], 0xFFFFu << 2);
    const auto fr = view_of<scanlib::sbl_dg_filter<const unsigned*>>(f);
    EXPECT_EQ(scanlib::text_of(fr.f11), "A");
}

TEST(Views, CharacterTexts)
{
    words w(21, 0);
    scanlib::header_device<unsigned*> hw(w.data(), w.data() + w.size());
    const char full[] = "0123456789ABCDEF";
    for (unsigned i = 0; i < 16; ++i) hw.f3[i] = full[i];
    const auto hr = view_of<scanlib::header_device<const unsigned*>>(w);
    EXPECT_EQ(scanlib::text_of(hr.f3), "0123456789ABCDEF");   // no NUL: all 16
    EXPECT_EQ(scanlib::text_of(hr.f4), "");                   // first byte NUL
    // Characters after a NUL are kept but are not part of the text.
    hw.f3[3] = '\0';
    const scanlib::header_device<void> v(view_of<scanlib::header_device<const unsigned*>>(w));
    EXPECT_EQ(scanlib::text_of(v.f3), "012");
    EXPECT_EQ(v.f3[4], '4');
}

TEST(Views, ShortPacketsReadZerosBeyondTheirEnd)
{
    // An IMU_data packet of 1 word: its later members read as 0, the first as stored.
    const words w{0x12345678u};
    const auto v = view_of<scanlib::IMU_data<const unsigned*>>(w);
    EXPECT_EQ(static_cast<unsigned>(v.f1), 0x12345678u);
    EXPECT_EQ(static_cast<int>(v.f2), 0);
    EXPECT_EQ(v.size_in_words(), 4u);
    // A copy of a padded view reads its own copy of the words.
    const auto copy = v;
    EXPECT_EQ(static_cast<unsigned>(copy.f1), 0x12345678u);
    EXPECT_NE(copy.f1.words(), v.f1.words());
    // A long enough packet is read in place.
    const words full{1, 2, 3, 4};
    const auto inplace = view_of<scanlib::IMU_data<const unsigned*>>(full);
    EXPECT_EQ(inplace.f1.words(), full.data());
}

TEST(Views, WritesBeyondTheBufferAreRefusedAndWriteNothing)
{
    // A write view over less than the fixed part.
    words small(2, 0);
    using imu = scanlib::IMU_data<unsigned*>;
    EXPECT_THROW(imu(small.data(), small.data() + 2), std::out_of_range);

    // Record index at the capacity.
    words w(4, 0);
    scanlib::wfm_dg_hp<unsigned*> hp(w.data(), w.data() + 4);
    EXPECT_EQ(hp.seq.capacity(), 2u);
    EXPECT_THROW(hp.seq[2].r1 = 1, std::out_of_range);
    EXPECT_EQ(w, words(4, 0));

    // A value record with more records than fit.
    scanlib::wfm_dg_hp<void> value;
    value.f1 = 7;
    value.seq.resize(3);
    EXPECT_THROW(hp = value, std::out_of_range);
    EXPECT_EQ(w, words(4, 0));
    value.seq.resize(2);
    value.seq[1].r1 = 0xABCD;
    hp = value;
    EXPECT_EQ(w[3], 0xABCD0000u);
    EXPECT_EQ(w[0], 7u);

    // A text longer than the text tail.
    words j(3, 0);
    scanlib::json_parameters<unsigned*> jp(j.data(), j.data() + 3);
    EXPECT_EQ(jp.utf8seq.capacity(), 8u);
    EXPECT_THROW(jp.utf8seq.assign("123456789"), std::out_of_range);
    EXPECT_EQ(j, words(3, 0));
}

TEST(Views, SizeInWordsOfWriteViews)
{
    words w(20, 0);
    scanlib::wfm_dg_hp<unsigned*> hp(w.data(), w.data() + w.size());
    EXPECT_EQ(hp.size_in_words(), 3u);   // no record accessed
    hp.seq[9].r1 = 1;
    EXPECT_EQ(hp.size_in_words(), 8u);   // ceil((96 + 16 * 10) / 32)
    words c(4, 0);
    scanlib::channel_combination_table<unsigned*> cc(c.data(), c.data());
    EXPECT_EQ(cc.size_in_words(), 0u);
    EXPECT_EQ(scanlib::unsolicited_message_2<unsigned*>::size_in_words(), 64u);
    EXPECT_EQ(scanlib::frame_start<unsigned*>::size_in_words(), 0u);
}

TEST(Views, JsonParametersText)
{
    EXPECT_THROW(view_of<scanlib::json_parameters<const unsigned*>>(words(1)), std::range_error);
    try {
        view_of<scanlib::json_parameters<const unsigned*>>(words(1));
    } catch (const std::range_error& e) {
        EXPECT_STREQ(e.what(), "Buffer too small for utf8seq.");
    }
    // A text filling the packet without NUL.
    const words full{9, 0x64636261u, 0x68676665u};
    const auto f = view_of<scanlib::json_parameters<const unsigned*>>(full);
    EXPECT_EQ(f.utf8seq.size(), 8u);
    EXPECT_EQ(f.utf8seq.str(), "abcdefgh");
    EXPECT_EQ(static_cast<unsigned>(f.f1), 9u);
    // A 5-byte text: 3 words, the rest of the last word left as it was.
    words w(4, 0xEEEEEEEEu);
    scanlib::json_parameters<unsigned*> jw(w.data(), w.data() + w.size());
    jw.utf8seq.assign("{\"a\"}");
    EXPECT_EQ(jw.size_in_words(), 3u);
    EXPECT_EQ(w[1], 0x2261227Bu);
    EXPECT_EQ(w[2], 0xEEEEEE7Du);
    // Value record round trip.
    scanlib::json_parameters<void> v;
    v.f1 = 1;
    v.utf8seq = "{}";
    words out(3, 0);
    scanlib::json_parameters<unsigned*> ow(out.data(), out.data() + out.size());
    ow = v;
    const scanlib::json_parameters<void> back(view_of<scanlib::json_parameters<const unsigned*>>(out));
    EXPECT_EQ(back.utf8seq, "{}");
    EXPECT_EQ(back.f1, 1u);
}

TEST(Views, RecordAccessIsTracked)
{
    words w(10, 0);
    scanlib::header_ext<unsigned*> hw(w.data(), w.data() + w.size());
    EXPECT_FALSE(hw.seq.touched);
    EXPECT_EQ(hw.seq.element_count, 10u);
    (void)static_cast<unsigned>(hw.seq[4].r1);
    EXPECT_TRUE(hw.seq.touched);
    EXPECT_EQ(hw.seq.highest_index, 4u);
    (void)static_cast<unsigned>(hw.seq[2].r1);
    EXPECT_EQ(hw.seq.highest_index, 4u);
    // A read view counts every record as read.
    const auto hr = view_of<scanlib::header_ext<const unsigned*>>(w);
    EXPECT_TRUE(hr.seq.touched);
    EXPECT_EQ(hr.seq.highest_index, 9u);
    EXPECT_EQ(hr.size_in_words(), 10u);
    // An empty value record leaves the sequence unaccessed.
    scanlib::header_ext<void> empty;
    hw = empty;
    words w2(10, 0);
    scanlib::header_ext<unsigned*> hw2(w2.data(), w2.data() + w2.size());
    hw2 = empty;
    EXPECT_FALSE(hw2.seq.touched);
    EXPECT_EQ(hw2.seq.element_count, 0u);
}

TEST(Views, PayloadLessTypesIgnoreTrailingWords)
{
    const words w{1, 2, 3};
    const auto fs = view_of<scanlib::frame_start<const unsigned*>>(w);
    EXPECT_EQ(fs.size_in_words(), 0u);
    // context_end (21.1) read through generic_end (21.0) shows no members.
    EXPECT_EQ(scanlib::generic_end_info::extent_bits, 0u);
    EXPECT_EQ(scanlib::context_end_info::extent_bits, 32u);
}

} // namespace

// Signed members read from words computed by hand, one row per signed kind
// and width the catalogue uses (fixed members, array elements and record
// fields): a member declared unsigned by mistake reads a large positive value.
TEST(Views, SignedMembersReadNegativeValues)
{
    using scanlib::package_id;
    struct row {
        const char* what;
        words w;
        std::function<long long(const words&)> read;
        long long expected;
    };
    auto at = [](std::size_t n, std::initializer_list<std::pair<std::size_t, unsigned>> set) {
        words w(n, 0u);
        for (auto [i, v] : set) w[i] = v;
        return w;
    };
#define SIGNED_READ(type, expr) [](const words& w) { const auto v = view_of<scanlib::type<const unsigned*>>(w); return static_cast<long long>(expr); }
    const row rows[] = {
        {"int8 hk_cam.f1", at(35, {{0, 0xF6u}}), SIGNED_READ(hk_cam, v.f1), -10},
        {"int16 IMU_data.f2", at(4, {{1, 0xFFFEu}}), SIGNED_READ(IMU_data, v.f2), -2},
        {"int12 S10DOF_data.f12", at(8, {{6, 0x0FFE0000u}, {7, 0xB6C2u}}), SIGNED_READ(S10DOF_data, v.f12), -2},
        {"int20 S10DOF_data.f13", at(8, {{6, 0x0FFE0000u}, {7, 0xB6C2u}}), SIGNED_READ(S10DOF_data, v.f13), -300000},
        {"int32 S10DOF_data_1.f15", at(11, {{8, 0x32EB0000u}, {9, 0xF8A4u}}), SIGNED_READ(S10DOF_data_1, v.f15), -123456789},
        {"int64 hk_gps_hr.f2", at(32, {{1, 0xFFFFFFFBu}, {2, 0xFFFFFFFFu}}), SIGNED_READ(hk_gps_hr, v.f2), -5},
        {"int16[] hk_ph_data.f27[1]", at(29, {{14, 0xFD000000u}, {15, 0xFFu}}), SIGNED_READ(hk_ph_data, v.f27[1]), -3},
        {"int24[] laser_shot_utctime_origin_direction.f4[0]", at(6, {{3, 0xFE000000u}, {4, 0xFFFFu}}),
         SIGNED_READ(laser_shot_utctime_origin_direction, v.f4[0]), -2},
        {"int2 record", at(2, {{1, 0x07C30000u}}), SIGNED_READ(packed_frame_laser_shot_2angles, v.seq[0].r1), -1},
        {"int5 record", at(2, {{1, 0x07C30000u}}), SIGNED_READ(packed_frame_laser_shot_2angles, v.seq[0].r2), -16},
        {"int5 record, positive", at(2, {{1, 0x07C30000u}}), SIGNED_READ(packed_frame_laser_shot_2angles, v.seq[0].r3), 15},
        {"int18 record", at(3, {{2, 0x00FE0000u}}), SIGNED_READ(packed_frame_laser_shot_2angles_hr, v.seq[0].r1), -131072},
        {"int5 hr record", at(3, {{2, 0x00FE0000u}}), SIGNED_READ(packed_frame_laser_shot_2angles_hr, v.seq[0].r2), -1},
        {"int23 record", at(2, {{0, 0x007FFFFFu}, {1, 0x8003FFF0u}}), SIGNED_READ(packed_frame_echo, v.seq[0].r1), -1},
        {"int14 record", at(2, {{0, 0x007FFFFFu}, {1, 0x8003FFF0u}}), SIGNED_READ(packed_frame_echo, v.seq[0].r2), -8192},
        {"int14 record, positive", at(2, {{0, 0x007FFFFFu}, {1, 0x8003FFF0u}}), SIGNED_READ(packed_frame_echo, v.seq[0].r3), 8191},
        {"int9 record", at(2, {{0, 0x007FFFFFu}, {1, 0x8003FFF0u}}), SIGNED_READ(packed_frame_echo, v.seq[0].r5), -256},
        {"int25 record", at(2, {{0, 0x01000000u}, {1, 0xFFE0FFF0u}}), SIGNED_READ(packed_frame_echo_hr, v.seq[0].r1), -16777216},
        {"int12 record", at(2, {{0, 0x01000000u}, {1, 0xFFE0FFF0u}}), SIGNED_READ(packed_frame_echo_hr, v.seq[0].r2), -2048},
        {"int11 record", at(2, {{0, 0x01000000u}, {1, 0xFFE0FFF0u}}), SIGNED_READ(packed_frame_echo_hr, v.seq[0].r5), -1},
        {"int15 record", at(7, {{6, 0x1C000005u}}), SIGNED_READ(cc_slice, v.seq[0].r2), -16384},
        {"int16 record", at(2, {{1, 0x8000u}}), SIGNED_READ(arange_table, v.seq[0].r1), -32768},
    };
#undef SIGNED_READ
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(r.read(r.w), r.expected);
    }
}
