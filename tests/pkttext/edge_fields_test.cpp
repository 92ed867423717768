// Packet text by id at the edges of field widths and signs: the texts and
// words are worked out by hand from the field layouts, so that a wrong width,
// position or sign of a field fails here whatever the type tables say.
#include "scanlib/pkttext.hpp"
#include "scanlib/streamflags.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using scanlib::package_id;
using words = std::vector<unsigned>;

std::string written(const words& w, package_id id, bool braceless = false)
{
    std::ostringstream os;
    if (braceless) scanlib::set_tvk_braceless(os);
    scanlib::pktschema_write(w.data(), w.data() + w.size(), id.main, id.sub, os);
    return os.str();
}

struct read_result {
    bool ok;
    words w;
};

read_result read(const std::string& text, package_id id, bool braceless = false)
{
    std::istringstream is(text);
    if (braceless) scanlib::set_tvk_braceless(is);
    words w;
    const bool ok = scanlib::pktschema_read(w, id.main, id.sub, is);
    return {ok, w};
}

const package_id pps_sync_hr(70, 0), sbl_dg_header(18, 0), sbl_dg_channel(87, 0), hk_gps_hr(10020, 0),
    unsolicited_message(41, 0), rel_refl_table(33, 0);

// Two bytes of text into a word from byte `at` on.
unsigned text2(char a, char b, unsigned at) { return (unsigned(a) | unsigned(b) << 8) << (8 * at); }

// unsolicited_message: 32 bits at 0, 16 at 32, unsigned 8 at 48 to 80,
// signed 8 at 88, unsigned 8 at 96, 32 at 104 and 136, a 128-byte text at
// 168, 32 bits at 1192, a 64-byte text at 1224; 55 words.
words message_words(unsigned signed_byte = 0xFF)
{
    words w(55, 0u);
    w[0] = 1;
    w[1] = 2 | 0xFFu << 16 | 3u << 24;  // 2, 255, 3
    w[2] = 0x00060504u | signed_byte << 24;  // 4, 5, 6, then the signed field
    w[3] = 0xFFu | 7u << 8;             // 255, then 7 from bit 104
    w[4] = 8u << 8;                     // 8 from bit 136
    w[5] = text2('h', 'i', 1);          // the text from payload byte 21
    w[37] = 9u << 8;                    // 9 from bit 1192
    w[38] = text2('o', 'k', 1);         // the text from payload byte 153
    return w;
}
const std::string message_text = ", 1, 2, 255, 3, 4, 5, 6, -1, 255, 7, 8, \"hi\", 9, \"ok\"";

} // namespace

TEST(PacketTextEdges, WrittenFromHandLaidWords)
{
    const struct {
        const char* what;
        package_id id;
        words w;
        std::string text;
        std::string braceless;  // empty: the same as text
    } rows[] = {
        {"64-bit fields all ones and only the top bit", pps_sync_hr, {0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0x80000000u},
         ", 18446744073709551615, 9223372036854775808", ""},
        {"sbl_dg_header 18- and 14-bit fields all ones", sbl_dg_header, {1, 0x00030002u, 0x00060504u, 0xFFFFFFFFu},
         ", 1, 2, 3, 4, 5, 6, 262143, 16383", ""},
        {"sbl_dg_header 18- and 14-bit fields in place", sbl_dg_header, {1, 0x00030002u, 0x00060504u, 0x48D2A5A5u},
         ", 1, 2, 3, 4, 5, 6, 173477, 4660", ""},
        {"unsolicited_message signed -1 and unsigned 255", unsolicited_message, message_words(), message_text, ""},
        {"unsolicited_message signed bits C8", unsolicited_message, message_words(0xC8),
         ", 1, 2, 255, 3, 4, 5, 6, -56, 255, 7, 8, \"hi\", 9, \"ok\"", ""},
        {"rel_refl_table of three words: one record", rel_refl_table, {0x3F800000u, 0x40000000u, 0x40400000u},
         ", [{1.0000000000000000e+00, 2.0000000000000000e+00}]", ", 1.0000000000000000e+00, 2.0000000000000000e+00"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(written(r.w, r.id), r.text);
        EXPECT_EQ(written(r.w, r.id, true), r.braceless.empty() ? r.text : r.braceless);
    }
}

// The eight signed 64-bit fields of hk_gps_hr (bits 32, 96, 160, 256, 320,
// 672, 736 and 800) at the lowest value: a minus sign and 19 digits each,
// every other field 0.
TEST(PacketTextEdges, HkGpsHrLowestValues)
{
    words w(32, 0u);
    for (const unsigned bit : {32u, 96u, 160u, 256u, 320u, 672u, 736u, 800u}) w[bit / 32 + 1] = 0x80000000u;
    const std::string text = written(w, hk_gps_hr);
    const std::string m = "-9223372036854775808";
    const std::string prefix = ", 0, " + m + ", " + m + ", " + m + ", 0, " + m + ", " + m + ", ";
    EXPECT_EQ(text.substr(0, prefix.size()), prefix);
    std::istringstream fields(text.substr(2));
    int lowest = 0, zero = 0, other = 0;
    for (std::string f; std::getline(fields, f, ',');) {
        if (f.front() == ' ') f.erase(0, 1);
        (f == m ? lowest : f == "0" ? zero : other)++;
    }
    EXPECT_EQ(lowest, 8);
    EXPECT_EQ(other, 0) << text;
    EXPECT_GT(zero, 0);
    // And read back.
    const auto r = read(text + "\n", hk_gps_hr);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.w, w);
}

TEST(PacketTextEdges, ReadIntoHandLaidWords)
{
    const struct {
        const char* what;
        package_id id;
        std::string text;
        bool ok;
        words w;  // when ok
    } rows[] = {
        {"64-bit all ones", pps_sync_hr, ", 18446744073709551615, 9223372036854775808\n", true,
         {0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0x80000000u}},
        {"64-bit one past", pps_sync_hr, ", 18446744073709551616, 0\n", false, {}},
        {"sbl_dg_header at the widths", sbl_dg_header, ", 1, 2, 3, 4, 5, 6, 262143, 16383\n", true,
         {1, 0x00030002u, 0x00060504u, 0xFFFFFFFFu}},
        {"sbl_dg_header in place", sbl_dg_header, ", 1, 2, 3, 4, 5, 6, 173477, 4660\n", true,
         {1, 0x00030002u, 0x00060504u, 0x48D2A5A5u}},
        // Parsed as 32 and 16 bits, the low 18 and 14 bits stored.
        {"sbl_dg_header one past", sbl_dg_header, ", 1, 2, 3, 4, 5, 6, 262144, 16384\n", true,
         {1, 0x00030002u, 0x00060504u, 0}},
        {"sbl_dg_header 14-bit field beyond 16 bits", sbl_dg_header, ", 1, 2, 3, 4, 5, 6, 0, 65536\n", false, {}},
        // Character k at bits 4 + 8k: "ABCDE" spans words 0 and 1; then 200
        // at 260, the double 0.1 at 268, the floats -2.5 at 332 and 0.25 at 364.
        {"sbl_dg_channel bit placement", sbl_dg_channel,
         ", 9, \"ABCDE\", 200, 1.0000000000000001e-01, -2.5, 0.25\n", true,
         {0x44342419u, 0x00000454u, 0, 0, 0, 0, 0, 0, 0x9999AC80u, 0x99999999u, 0x000003FBu, 0x00000C02u,
          0x000003E8u}},
        {"unsolicited_message", unsolicited_message, message_text + "\n", true, message_words()},
        {"unsolicited_message signed field 200", unsolicited_message,
         ", 1, 2, 255, 3, 4, 5, 6, 200, 255, 7, 8, \"hi\", 9, \"ok\"\n", true, message_words(0xC8)},
        {"rel_refl_table", rel_refl_table, ", [{1.0, 2.0}]\n", true, {0x3F800000u, 0x40000000u}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const auto got = read(r.text, r.id);
        EXPECT_EQ(got.ok, r.ok);
        if (r.ok) {
            EXPECT_EQ(got.w, r.w);
        }
    }
}
