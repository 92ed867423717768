// Packet text by id, writing: the six kinds of packet type, both text forms,
// texts computed by hand.
#include "scanlib/pkttext.hpp"
#include "scanlib/streamflags.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using scanlib::package_id;

// known is the result pktschema_write should return: true unless the id is unknown.
struct write_case {
    const char* what;
    unsigned main, sub;
    std::vector<unsigned> words;
    bool braceless;
    std::string text;     // expected output
    bool known = true;    // expected result
};

package_id id_of(package_id::type t) { return package_id::name_from_type[t].second; }

// When result is given, it receives pktschema_write's return value, which the cases compare with
// known.
std::string written(const std::vector<unsigned>& w, unsigned main, unsigned sub, bool braceless, bool* result = nullptr)
{
    std::ostringstream os;
    if (braceless) scanlib::set_tvk_braceless(os);
    const bool r = scanlib::pktschema_write(w.data(), w.data() + w.size(), main, sub, os);
    if (result) *result = r;
    return os.str();
}

// Packs up to four characters into a word, lowest byte first, and stops at a NUL; for example "ab"
// gives 0x6261.
unsigned chars(const char* s)
{
    unsigned w = 0;
    for (unsigned k = 0; k < 4 && s[k]; ++k) w |= unsigned(static_cast<unsigned char>(s[k])) << (8 * k);
    return w;
}

TEST(PacketTextWrite, KindsAndForms)
{
    const package_id header = id_of(package_id::header);
    const package_id json = id_of(package_id::json_parameters);
    const package_id pps = id_of(package_id::pps_sync_hr);
    const package_id meas = id_of(package_id::meas_start);
    // The twelve fixed words of a header are all zero except for the texts "ABC" at word 0 and
    // "xy" at word 4. The expected output is three texts, the last one empty, followed by an empty
    // record list.
    std::vector<unsigned> header12(12, 0u);
    header12[0] = chars("ABC");
    header12[4] = chars("xy");
    // Byte k of the 24 words is k, held in word k / 4 at byte k % 4. With braces it is printed as
    // two lists, 0 to 31 and 32 to 95; braceless, all 96 numbers are printed as plain items.
    std::vector<unsigned> versions(24);
    std::string vtext = ", [ ";
    for (unsigned k = 0; k < 96; ++k) {
        versions[k / 4] |= k << (8 * (k % 4));
        if (k == 32) vtext += " ], [ ";
        else if (k) vtext += ", ";
        vtext += std::to_string(k);
    }
    vtext += " ]";
    std::string flat;   // braceless: the 96 numbers as items
    for (unsigned k = 0; k < 96; ++k) flat += ", " + std::to_string(k);

    // Unknown ids are written as hex words, with zero as a plain 0, and return false. The
    // pps_sync_hr words 1, 2 give 2 * 2^32 + 1 = 8589934593, and the words 0xFFFFFFFF, 0 give
    // 4294967295.
    const std::vector<write_case> cases = {
        {"unknown id", 9, 0, {1, 0, 255}, false, ", 0x1, 0, 0xff", false},
        {"unknown id braceless", 9, 0, {1, 0, 255}, true, ", 0x1, 0, 0xff", false},
        {"unknown id without words", 9, 0, {}, false, "", false},
        {"payload-less with words", meas.main, meas.sub, {1, 2}, false, ""},
        {"void data", 65535, 7, {5}, true, ""},
        {"header at 12 words", header.main, header.sub, header12, false, ", \"ABC\", \"xy\", \"\", []"},
        {"header at 12 words braceless", header.main, header.sub, header12, true, ", \"ABC\", \"xy\", \"\", "},
        {"json with an empty text", json.main, json.sub, {7, 0}, false, ", 7, "},
        {"json filling the packet", json.main, json.sub, {7, chars("abcd"), chars("efgh")}, false, ", 7, abcdefgh"},
        {"json braceless", json.main, json.sub, {7, chars("ab")}, true, ", 7, a, b"},
        {"versions", 103, 0, versions, false, vtext},
        {"versions braceless", 103, 0, versions, true, flat},
        {"pps_sync_hr above 2^32", pps.main, pps.sub, {1, 2, 0xFFFFFFFFu, 0}, false, ", 8589934593, 4294967295"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // r starts out as the opposite of the expected result, so a call that never sets it is
        // caught.
        bool r = !c.known;
        EXPECT_EQ(written(c.words, c.main, c.sub, c.braceless, &r), c.text);
        EXPECT_EQ(r, c.known);
    }
}

TEST(PacketTextWrite, RecordCountFollowsFromTheLength)
{
    // Each record is printed inside braces, so counting opening braces counts the records.
    const auto records = [](const std::string& s) { return std::count(s.begin(), s.end(), '{'); };
    const package_id stattrig = id_of(package_id::trigger_debug_stattrig_table);
    const package_id mta = id_of(package_id::m_sequence_mta);
    EXPECT_EQ(records(written({1, 2, 3}, stattrig.main, stattrig.sub, false)), 2);   // (96 - 4) / 36
    EXPECT_EQ(records(written({0xFFFFFFFFu}, mta.main, mta.sub, false)), 16);
    EXPECT_EQ(records(written({0xFFFFFFFFu, 0}, mta.main, mta.sub, false)), 48);
    const package_id ext = id_of(package_id::header_ext);
    // header_ext with no words prints an empty record list instead of refusing.
    EXPECT_EQ(written({}, ext.main, ext.sub, false), ", []");
}

// Each short packet must throw a range_error with its exact message, and nothing may reach the
// stream before the throw.
TEST(PacketTextWrite, ShortPacketsAreRefusedBeforeAnythingIsWritten)
{
    const package_id header = id_of(package_id::header);
    const package_id json = id_of(package_id::json_parameters);
    const struct {
        const char* what;
        package_id id;
        std::size_t words;
        const char* error;
    } cases[] = {
        {"header at 11 words", header, 11, "Missing data for sequence."},
        {"json at 1 word", json, 1, "Buffer too small for utf8seq."},
        {"versions at 23 words", id_of(package_id::versions), 23, "Missing data for the fixed fields of versions."},
        {"pps_sync_hr empty", id_of(package_id::pps_sync_hr), 0, "Missing data for the fixed fields of pps_sync_hr."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<unsigned> w(c.words, 0x41414141u);
        std::ostringstream os;
        try {
            scanlib::pktschema_write(w.data(), w.data() + w.size(), c.id.main, c.id.sub, os);
            ADD_FAILURE() << "no exception";
        } catch (const std::range_error& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
        EXPECT_EQ(os.str(), "");
    }
}

TEST(PacketTextWrite, CallerFormatIsRestoredAndAFailedStreamGetsNothing)
{
    const package_id pps = id_of(package_id::pps_sync_hr);
    const package_id incl = id_of(package_id::inclination_device_4axes);
    const std::vector<unsigned> two{255, 0, 16, 0};
    const std::vector<unsigned> ones(12, 0x3F800000u);   // 1.0f
    std::ostringstream os;
    // The caller's hex, fixed and precision 3 must have no effect on the packet text. After the
    // writes, 255 printing as ff and 0.5 as 0.500 shows the settings were restored.
    os << std::hex << std::fixed << std::setprecision(3);
    scanlib::pktschema_write(two.data(), two.data() + two.size(), pps.main, pps.sub, os);
    os << '|';
    scanlib::pktschema_write(ones.data(), ones.data() + 3, 9, 0, os);   // unknown: hexadecimal words
    os << '|' << 255 << ' ' << 0.5;
    EXPECT_EQ(os.str(), ", 255, 16|, 0x3f800000, 0x3f800000, 0x3f800000|ff 0.500");
    std::ostringstream fl;
    fl << std::hex << std::fixed << std::setprecision(3);
    // Floats are printed in scientific form with 16 digits, whatever fixed and precision 3 ask
    // for, and the stream's settings are the same afterwards.
    scanlib::pktschema_write(ones.data(), ones.data() + ones.size(), incl.main, incl.sub, fl);
    const std::string one = "1.0000000000000000e+00";
    std::string want;
    for (int a = 0; a < 4; ++a) want += ", [ " + one + ", " + one + ", " + one + " ]";
    EXPECT_EQ(fl.str(), want);
    EXPECT_EQ(fl.flags() & std::ios_base::basefield, std::ios_base::hex);
    EXPECT_EQ(fl.precision(), 3);

    // A stream already in a failed state gets no output and keeps its flags, for known and unknown
    // ids alike.
    std::ostringstream bad;
    bad.setstate(std::ios_base::failbit);
    const auto flags = bad.flags();
    scanlib::pktschema_write(two.data(), two.data() + two.size(), pps.main, pps.sub, bad);
    scanlib::pktschema_write(two.data(), two.data() + two.size(), 9, 0, bad);
    EXPECT_EQ(bad.str(), "");
    EXPECT_EQ(bad.flags(), flags);
}

} // namespace
