// Packet text by id, reading: the catalogue-wide print-read round trip
// through the dispatch, what round trips miss, the working sizes, and the
// packet extractor.
#include "../support/text_readers.hpp"
#include "scanlib/pkttext.hpp"
#include "scanlib/streamflags.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using scanlib::package_id;

// Looks the type up in name_from_type, whose second member is the id that the reading and writing
// calls take as main and sub.
package_id id_of(package_id::type t) { return package_id::name_from_type[t].second; }

// Replaces what does not print in a readable form (non-finite floats, a
// quote inside a char text) in the payload of a type with a generated reader.
void sanitize(unsigned type, std::vector<unsigned>& w) { testsupport::sanitize(type, w.data(), w.data() + w.size()); }

// Prints the payload words through pktschema_write; the braceless flag is set on the stream before
// writing, so the same words can be seen in both text forms.
std::string text_of(const std::vector<unsigned>& w, package_id id, bool braceless)
{
    std::ostringstream os;
    if (braceless) scanlib::set_tvk_braceless(os);
    scanlib::pktschema_write(w.data(), w.data() + w.size(), id.main, id.sub, os);
    return os.str();
}

// ok is what pktschema_read returned, words is the vector as the read left it, and rest is every
// character the read did not consume.
struct read_result {
    bool ok;
    std::vector<unsigned> words;
    std::string rest;
};

// The words argument lets a case fill the vector in advance, to see whether a read appends to it,
// replaces it or leaves bits alone.
read_result read_text(const std::string& text, package_id id, bool braceless, std::vector<unsigned> words = {})
{
    std::istringstream is(text);
    if (braceless) scanlib::set_tvk_braceless(is);
    const bool ok = scanlib::pktschema_read(words, id.main, id.sub, is);
    is.clear();
    // Takes what is left in the buffer after the read, so a case can check where reading stopped;
    // in the round trip this should be only the trailing newline.
    std::string rest((std::istreambuf_iterator<char>(is)), std::istreambuf_iterator<char>());
    return {ok, std::move(words), rest};
}

// Every type with a generated reader gets random words, which are sanitized, written, read back
// and written again. The two texts are compared rather than the words, because bits that no field
// covers need not come back.
TEST(PacketTextRead, EveryTypeReadsBackWhatItsWriterPrints)
{
    // A fixed seed gives the same random payloads on every run, so a failure can be repeated.
    std::mt19937 gen(20261218);
    for (unsigned type = 1; type < scanlib::packet_layouts.size(); ++type) {
        if (!testsupport::has_reader(type)) continue;
        const package_id id = id_of(static_cast<package_id::type>(type));
        const auto& l = scanlib::packet_layouts[type];
        const bool seq = testsupport::has_sequence(type);
        // Sequence types are tried with zero, one and three records; every other type runs once,
        // with a record count of 0.
        for (const unsigned records : {0u, 1u, 3u}) {
            if (!seq && records != 0) continue;
            // For a sequence, the size is the bits of the fixed part plus records times
            // record_bits, turned into words by words_for; the product is formed in 64 bits.
            const std::size_t n =
                seq ? scanlib::detail::words_for(l.var_start + std::uint64_t{l.record_bits} * records) : l.min_words;
            // The buffer never drops below min_words, so the fixed fields are always covered.
            std::vector<unsigned> src(std::max<std::size_t>(n, l.min_words));
            for (auto& w : src) w = static_cast<unsigned>(gen());
            sanitize(type, src);
            for (const bool braceless : {false, true}) {
                SCOPED_TRACE(package_id::name_from_type[type].first + (braceless ? " braceless, " : ", ") +
                             std::to_string(records) + " records");
                const std::string text = text_of(src, id, braceless);
                const read_result r = read_text(text + "\n", id, braceless);
                EXPECT_TRUE(r.ok) << text;
                EXPECT_EQ(r.rest, "\n");
                // Only for sequences is the read length checked, since the number of records read
                // back follows from it.
                if (seq) {
                    EXPECT_EQ(r.words.size(), src.size());
                }
                EXPECT_EQ(text_of(r.words, id, braceless), text);
            }
        }
    }
}

// Each record sequence type must have exactly the working size listed under its name.
TEST(PacketTextRead, WorkingSizesOfTheRecordSequenceTypes)
{
    const std::map<std::string, std::size_t> sizes = {
        {"arange_table", 130}, {"avg_fine_ref_dg", 1026}, {"biaxial_geometry", 36}, {"blob_uint32", 262146},
        {"blob_uint8", 262146}, {"calib_2D_table", 262158}, {"calib_table", 1033}, {"calib_waveform", 4111},
        {"calib_waveform_1", 4111}, {"calib_waveform_L2", 12303}, {"calib_waveform_L2_1", 12303},
        {"cc_slice", 65543}, {"channel_combination_table", 17}, {"crc32_header", 256}, {"debug_hw_dg", 258},
        {"debug_sw_dg", 258}, {"device_geometry", 46}, {"device_geometry_3", 51}, {"device_geometry_4", 56},
        {"device_geometry_6", 51}, {"device_geometry_7", 135}, {"device_geometry_7N", 199},
        {"device_geometry_passive_channel", 46}, {"dyntrig", 771}, {"dyntrig_post", 2081}, {"dyntrig_pre", 2081},
        {"echo_gap_data", 26}, {"fp_samples", 262147}, {"fp_table", 2051}, {"fp_trace2ampl", 257},
        {"fp_wghts", 515}, {"header", 267}, {"header_ext", 255}, {"hk_float64_param", 641},
        {"hk_float_param", 385}, {"hk_string_param", 65}, {"hk_uint64_param", 641}, {"ht_dbg_data", 2050},
        {"m_sequence_mta", 33}, {"nrange_table", 35}, {"packed_frame_echo", 32767}, {"packed_frame_echo_hr", 32767},
        {"packed_frame_echo_hr_1", 32767}, {"packed_frame_laser_shot_2angles", 8194},
        {"packed_frame_laser_shot_2angles_hr", 16386}, {"packed_frame_laser_shot_2angles_rad", 16386},
        {"packed_sdf", 2049}, {"packed_shot_echos_hr", 2049}, {"packed_shot_echos_sbl_hr", 2049},
        {"pulse_model_expsum", 805}, {"pulse_position_modulation", 1026}, {"pulse_position_modulation_1", 258},
        {"reftab_table", 994}, {"rel_refl_table", 33}, {"sbl_dg_channel_data", 2050},
        {"sbl_dg_channel_data_compressed", 2050}, {"sbl_dg_channel_expsum", 805}, {"sbl_dg_channel_expsum_1", 807},
        {"sbl_dg_channel_fp", 262147}, {"sbl_dg_channel_header", 21}, {"sbl_dg_channel_header_1", 21},
        {"sbl_dg_channel_logamp", 131074}, {"sbl_dg_data", 1026}, {"sbl_dg_data_compressed", 1026},
        {"sbl_dg_data_compressed_hr", 16386}, {"sbl_dg_data_hr", 16386}, {"scan_segments_fov", 10},
        {"timed_blob", 262148}, {"trigger_debug_dyntrig_table", 1025}, {"trigger_debug_stattrig_table", 2305},
        {"tvk_parameters", 1048578}, {"ublox_lea5t_rxm", 124}, {"wfm_dg_hp", 4100}, {"wfm_dg_lp", 4100},
        {"wfm_dg_shp", 4100}};
    std::size_t seen = 0;
    for (unsigned type = 1; type < scanlib::packet_layouts.size(); ++type) {
        if (scanlib::packet_layouts[type].kind != scanlib::detail::payload_kind::sequence) continue;
        const std::string& name = package_id::name_from_type[type].first;
        // An unlisted sequence type stops the test here, because sizes.at would otherwise throw.
        ASSERT_TRUE(sizes.count(name)) << name;
        EXPECT_EQ(scanlib::detail::text_working_size(type), sizes.at(name)) << name;
        ++seen;
    }
    // Together with the assertion above, this makes the table and the sequence types match one to
    // one, so no listed name can go stale.
    EXPECT_EQ(seen, sizes.size());
    // Two types that the loop skips, as they are not of sequence kind, are checked by id.
    EXPECT_EQ(scanlib::detail::text_working_size(package_id::json_parameters), 250002u);
    EXPECT_EQ(scanlib::detail::text_working_size(package_id::scan_rect_fov_1), 8u);
}

TEST(PacketTextRead, CasesRoundTripsMiss)
{
    const package_id header = id_of(package_id::header);
    const package_id pps = id_of(package_id::pps_sync_hr);
    const package_id json = id_of(package_id::json_parameters);
    const package_id meas = id_of(package_id::meas_start);

    {   // unknown id: raw words appended to what the vector holds
        // For an unknown id, hex and decimal words are both accepted (0x1f is 31, 0x2a is 42) and
        // are added after the 7 already in the vector.
        const read_result r = read_text(", 0x1f, 0, 0x2a\n", {9, 0}, false, {7});
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.words, (std::vector<unsigned>{7, 31, 0, 42}));
        EXPECT_EQ(r.rest, "\n");
        EXPECT_FALSE(read_text("", {9, 0}, false).ok);           // no words, end of input
        EXPECT_TRUE(read_text("\nnext", {9, 0}, false).ok);      // no words, a further line
    }
    {   // payload-less: nothing consumed
        // For a type without payload the vector is emptied (it held 5) and the stream is left
        // where it was.
        const read_result r = read_text(", 1\n", meas, false, {5});
        EXPECT_TRUE(r.ok);
        EXPECT_TRUE(r.words.empty());
        EXPECT_EQ(r.rest, ", 1\n");
    }
    {   // header with two id records, and exactly the element limit
        // A header is 12 fixed words and one word per id record; 254 records is the most that
        // reads back intact.
        for (const std::size_t records : {2u, 254u}) {
            std::vector<unsigned> w(12 + records, 0u);
            // Record k holds k + 1 in its high 16 bits and k in its low 16, so any misplaced
            // record shows up.
            for (std::size_t k = 0; k < records; ++k) w[12 + k] = (unsigned(k + 1) << 16) | unsigned(k);
            const read_result r = read_text(text_of(w, header, false) + "\n", header, false);
            EXPECT_TRUE(r.ok);
            EXPECT_EQ(r.words, w);
        }
    }
    {   // one record past the capacity (255 id records) fails inside the vector
        std::vector<unsigned> w(12 + 256, 0u);
        for (const bool braceless : {false, true}) {
            const read_result r = read_text(text_of(w, header, braceless) + "\n", header, braceless);
            EXPECT_FALSE(r.ok);
            // Even on failure, the vector never grows past the type's working size.
            EXPECT_LE(r.words.size(), scanlib::detail::text_working_size(package_id::header));
        }
    }
    {   // text ending at its last number; a bad third field
        // Text that ends right after the last number fails to read, while the same text with a
        // newline succeeds.
        EXPECT_FALSE(read_text(", 5, 6", pps, false).ok);
        EXPECT_TRUE(read_text(", 5, 6\n", pps, false).ok);
        const package_id incl = id_of(package_id::inclination_device_4axes);
        EXPECT_FALSE(read_text(", [ 1, 2, x, 4 ]\n", incl, false).ok);
    }
    {   // bits no field covers keep the vector's old values
        // The vector starts all ones and is read from all-zero text. In word 6 only bit 0 is
        // cleared, so a field covers just that bit and the other 31 keep their old value.
        const package_id fov = id_of(package_id::scan_rect_fov_1);
        std::vector<unsigned> zero(7, 0u);
        const std::string text = text_of(zero, fov, false) + "\n";
        const read_result r = read_text(text, fov, false, std::vector<unsigned>(7, 0xFFFFFFFFu));
        ASSERT_TRUE(r.ok);
        ASSERT_EQ(r.words.size(), 7u);
        EXPECT_EQ(r.words[6], 0xFFFFFFFEu);
    }
    {   // the parameter text of json_parameters is read back in both forms
        // The first word is 7; the text's bytes follow, lowest byte first in each word.
        const std::vector<unsigned> w{7, 0x3a22617bu /* {"a: */, 0x7d3120u /*  1} */};
        for (const bool braceless : {false, true}) {
            SCOPED_TRACE(braceless);
            const std::string text = text_of(w, json, braceless);
            const read_result r = read_text(text + "\n", json, braceless);
            EXPECT_TRUE(r.ok) << text;
            EXPECT_EQ(r.words, w);
            EXPECT_EQ(r.rest, "\n");
            // An empty parameter text still reads, as one zero word after the 7.
            const read_result empty = read_text(", 7, \n", json, braceless);
            EXPECT_TRUE(empty.ok);
            EXPECT_EQ(empty.words, (std::vector<unsigned>{7, 0}));
        }
        EXPECT_FALSE(read_text(", 7\n", json, false).ok);      // the text dropped
        EXPECT_FALSE(read_text(", 7, a, \n", json, true).ok);  // an item missing
    }
}

// tvk_parameters holds one character per record, so in the braceless form each character is
// printed as its own item; both forms must read back the same words.
TEST(PacketTextRead, ParameterTextOneCharacterPerRecord)
{
    const package_id par = id_of(package_id::tvk_parameters);
    const std::vector<unsigned> w{3, 0x63626161u /* aabc */};
    for (const bool braceless : {false, true}) {
        const std::string text = text_of(w, par, braceless);
        const read_result r = read_text(text + "\n", par, braceless);
        EXPECT_TRUE(r.ok) << text;
        EXPECT_EQ(r.words, w);
    }
}

// The packet is extracted right after its package_id. Its id ends up as the id read from the text,
// and begin points into its own words.
TEST(PacketTextRead, ExtractorTakesTheIdFromTheSlots)
{
    {   // an id the table does not know
        // An id with no entry in the table is kept as it was written (9.3), and its payload is
        // taken as raw words.
        std::istringstream is("unknown (9.3), 0x1f, 0, 0x2a\n");
        package_id id;
        scanlib::tvk_packet p;
        ASSERT_TRUE(is >> id >> p);
        EXPECT_EQ(p.words, (std::vector<unsigned>{31, 0, 42}));
        EXPECT_EQ(p.id, package_id(9, 3));
        EXPECT_EQ(p.begin, p.words.data());
        EXPECT_EQ(p.size(), 3u);
    }
    {   // the name "unknown" for a known id: raw words, the text's id kept
        // Giving the name unknown to a known id still reads the payload as raw words, and the id
        // 70.0 is kept, which equals pps_sync_hr.
        std::istringstream is("unknown (70.0), 0x5\n");
        package_id id;
        scanlib::tvk_packet p;
        ASSERT_TRUE(is >> id >> p);
        EXPECT_EQ(p.words, std::vector<unsigned>{5});
        EXPECT_EQ(p.id, id_of(package_id::pps_sync_hr));
    }
    {   // payload-less
        // A type without payload leaves begin and end null and the words empty.
        std::ostringstream os;
        os << id_of(package_id::meas_start) << '\n';
        std::istringstream is(os.str());
        package_id id;
        scanlib::tvk_packet p;
        ASSERT_TRUE(is >> id >> p);
        EXPECT_EQ(p.begin, nullptr);
        EXPECT_EQ(p.end, nullptr);
        EXPECT_TRUE(p.words.empty());
    }
    {   // failure: the packet emptied with id {0, 0}
        // The packet starts out holding an id and words; after the failed read it is reset to id
        // {0, 0}, with no words and a null begin.
        std::ostringstream os;
        os << id_of(package_id::pps_sync_hr) << ", 1, x\n";
        std::istringstream is(os.str());
        package_id id;
        scanlib::tvk_packet p(id_of(package_id::pps_sync_hr), nullptr, nullptr);
        p.words = {1, 2};
        is >> id >> p;
        EXPECT_TRUE(is.fail());
        EXPECT_EQ(p.id, package_id(0, 0));
        EXPECT_TRUE(p.words.empty());
        EXPECT_EQ(p.begin, nullptr);
    }
}

} // namespace
