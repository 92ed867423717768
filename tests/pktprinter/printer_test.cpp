// Packet text output: the lines of the packet printer, the text writers and
// the stream behaviour around them.
#include "printer_test.hpp"
#include "scanlib/pktprinter.hpp"

#include "scanlib/streamflags.hpp"

#include "../support/catalogue_parts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iomanip>
#include <ios>
#include <locale>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

namespace printer_test {

// The packet of id (main, sub) with the given payload, header word first,
// in an allocation of exactly its size.
struct packet {
    // Owns exactly n words, so any read past end() goes beyond the allocation and is not hidden by
    // spare capacity.
    std::unique_ptr<unsigned[]> w;
    std::size_t n;

    packet(std::uint32_t main, std::uint32_t sub, const words& payload)
    {
        words all;
        // Id 65535.65535 is written as the single word 0xFFFFFFFE with no id word; the void_data
        // row uses it.
        if (main == 65535 && sub == 65535) {
            all.push_back(0xFFFFFFFEu);
        } else {
            all.push_back(0xFFFFFFFFu);
            all.push_back((main << 16) | sub);
        }
        all.insert(all.end(), payload.begin(), payload.end());
        n = all.size();
        w.reset(new unsigned[n]);
        std::copy(all.begin(), all.end(), w.get());
    }
    const unsigned* begin() const { return w.get(); }
    const unsigned* end() const { return w.get() + n; }
};

// Prints one packet on a fresh stream, prepared by `prepare`.
template <class Prepare>
std::string print(std::uint32_t main, std::uint32_t sub, const words& payload, bool braceless,
                  Prepare prepare, bool check_lengths = false)
{
    // Each call gets a fresh stream, so flags, locale or state set by one case never reach the
    // next.
    std::ostringstream os;
    // The braceless flag is set before prepare runs, so prepare can add its own flags on top of
    // it.
    if (braceless) scanlib::set_tvk_braceless(os);
    prepare(os);
    scanlib::ostream_packets printer(&os);
    // Length checks are off unless asked for, so short or overlong payloads reach the writers.
    printer.check_lengths = check_lengths;
    const packet p(main, sub, payload);
    printer.dispatch(p.begin(), p.end());
    return os.str();
}
// Overload with a prepare that does nothing.
std::string print(std::uint32_t main, std::uint32_t sub, const words& payload, bool braceless)
{
    return print(main, sub, payload, braceless, [](std::ostream&) {});
}

} // namespace printer_test

namespace {

using namespace std::string_literals;
using scanlib::package_id;
using namespace printer_test;
using testsupport::for_each_part;

// n copies of ", 0"; zeros(5) gives ", 0, 0, 0, 0, 0", which saves writing out long runs of zero
// fields.
std::string zeros(int n)
{
    std::string s;
    for (int i = 0; i < n; ++i) s += ", 0";
    return s;
}

// One hand-computed line: the id part is written out in the row, the field
// list follows it; `braceless` null means the braceless field list is the same.
struct row {
    const char* name;
    std::uint32_t main, sub;
    words payload;
    std::string fields;
    // Braceless lines leave out the name and print main and sub joined by a comma. Lists and
    // arrays lose their brackets and braces there, so "[{0, 10}, {1, 10}]" becomes "0, 10, 1, 10".
    std::optional<std::string> braceless;
};

const std::vector<row>& rows()
{
    // Built once and shared by several tests. Each expected string is the hand-computed text for
    // its payload. In IMU_data, for example, the second word 0x0064FFFB prints as -5 then 100, so
    // the low half comes first and is read as signed.
    static const std::vector<row> r = {
        // Worked examples of the text form.
        {"IMU_data", 61, 0, {0x0001E240, 0x0064FFFB, 0xFFFF0000, 0x80007FFF}, ", 123456, -5, 100, 0, -1, 32767, -32768",
         std::nullopt},
        {"echo_gap_header", 152, 0, {7, 0x3DCCCCCD}, ", 7, 1.0000000149011612e-01", std::nullopt},
        {"receiver_geometry", 147, 0, {0x3F800000}, ", 1.0000000000000000e+00", std::nullopt},
        {"range_finder_program_1", 38, 1, {0x63626103, 0x64, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         ", 3, \"abcd\"", std::nullopt},
        {"hk_float_param", 10018, 0, {3, 0x00043F80, 0x3DCCCCCD},
         ", [{3, 1.0000000000000000e+00}, {4, 1.0000000149011612e-01}]",
         ", 3, 1.0000000000000000e+00, 4, 1.0000000149011612e-01"},
        {"header", 1, 0, {0x00434241, 0, 0, 0, 0x3158, 0, 0, 0, 0, 0, 0, 0, 0x000A0000, 0x000A0001},
         ", \"ABC\", \"X1\", \"\", [{0, 10}, {1, 10}]", ", \"ABC\", \"X1\", \"\", 0, 10, 1, 10"},
        {"header", 1, 0, {0x00434241, 0, 0, 0, 0x3158, 0, 0, 0, 0, 0, 0, 0}, ", \"ABC\", \"X1\", \"\", []",
         ", \"ABC\", \"X1\", \"\", "},
        {"json_parameters", 155, 0, {1, 0x2261227B, 0x007D313A}, ", 1, {\"a\":1}", ", 1, {, \", a, \", :, 1, }"},
        {"unknown", 60000, 2, {0x1A, 0, 0xBEEF}, ", 0x1a, 0, 0xbeef", std::nullopt},
        {"unknown", 60000, 2, {}, "", std::nullopt},
        {"frame_start", 14, 0, {}, "", std::nullopt},
        {"void_data", 65535, 65535, {}, "", std::nullopt},
        // Shots, echoes and synchronisation.
        {"laser_shot_2angles_hr", 67, 0, {5, 0, 0x000064FF, 42}, ", 5, 100, 42", std::nullopt},
        {"echo", 42, 0, {0xFFFFFFF9, 0xFFF70008, 0xFFFF000A}, ", -7, 8, -9, 10, -1", std::nullopt},
        {"packed_key_echo", 47, 0, {0xFFFFFFF9, 0xFFF70008, 0xFFFF000A}, ", -7, 8, -9, 10, 65535", std::nullopt},
        {"pwm_sync", 97, 0, {11, 12, 27}, ", 11, 12, 1, 13", std::nullopt},
        {"laser_shot_utctime_origin_direction", 112, 0,
         {0x00000005, 0x00000000, 0x00FFFE03, 0x9C000700, 0x0005FFFF, 0x00000900},
         ", 5, 3, [ -2, 0, 7 ], [ -100, 5, 9 ]", ", 5, 3, -2, 0, 7, -100, 5, 9"},
        {"packed_frame_laser_shot_2angles", 46, 0, {0xFFFD0201, 0x41F90004, 0xF0037D14},
         ", 1, 2, -3, 4, [{1, -2, 3, 4}, {0, 5, -6, 7}, {-1, 0, 0, 15}]",
         ", 1, 2, -3, 4, 1, -2, 3, 4, 0, 5, -6, 7, -1, 0, 0, 15"},
        {"packed_frame_echo", 48, 0, {0x0A7FFC18, 0x02A7FFA0, 0xFC800006, 0xFB48011F, 0xDEADBEEF},
         ", [{-1000, 20, -3, 4, 5}, {6, -7, 8, 9, -10}]", ", -1000, 20, -3, 4, 5, 6, -7, 8, 9, -10"},
        {"m_sequence_mta", 83, 0, {0x000B0007},
         ", 7, [{1}, {1}, {0}, {1}, {0}, {0}, {0}, {0}, {0}, {0}, {0}, {0}, {0}, {0}, {0}, {0}]",
         ", 7, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0"},
        {"scan_segments_fov", 105, 0, {0x3FC00000, 0xC0000000, 0x3E800000, 0x41100000},
         ", [{1.5000000000000000e+00, -2.0000000000000000e+00, 2.5000000000000000e-01}]",
         ", 1.5000000000000000e+00, -2.0000000000000000e+00, 2.5000000000000000e-01"},
        {"pulse_position_modulation", 120, 0, {0x00020001}, ", 1, 2, []", ", 1, 2, "},
        // Waveform, digitiser and table packets.
        {"slt_dg", 50000, 0, {0xFFFFFFFF, 0, 0, 0xFFFF0000}, ", 255, 1, 1, 3, 4095" + zeros(5), std::nullopt},
        {"sbl_dg_channel", 87, 0,
         {0x44342419, 0x00000454, 0, 0, 0, 0, 0, 0, 0x9999AC80, 0x99999999, 0x000003FB, 0x00001C02, 0xFFFFF000},
         ", 9, \"ABCDE\", 200, 1.0000000000000001e-01, -2.5000000000000000e+00, 1.4012984643248171e-45", std::nullopt},
        {"cc_slice", 133, 0, {0, 0, 0, 0, 0, 0, 0xFC000FFF, 0x03FFF001},
         ", 0.0000000000000000e+00, 0.0000000000000000e+00, 0.0000000000000000e+00, 0.0000000000000000e+00, "
         "0.0000000000000000e+00, 0, 0, [{4095, -16384, 31}, {1, 16383, 0}]",
         ", 0.0000000000000000e+00, 0.0000000000000000e+00, 0.0000000000000000e+00, 0.0000000000000000e+00, "
         "0.0000000000000000e+00, 0, 0, 4095, -16384, 31, 1, 16383, 0"},
        {"trigger_debug_stattrig_table", 96, 0, {0xFFFFFFFF, 0xFFFFFFFF}, ", 15, [{1048575, 65535}]",
         ", 15, 1048575, 65535"},
        {"sbl_dg_channel_expsum", 124, 0, {0x00000003, 0xFF800000, 0x00000003, 0xFE000000, 0xFFFFFFFB},
         ", 3, 1.5000000000000000e+00, -5.0000000000000000e-01, []",
         ", 3, 1.5000000000000000e+00, -5.0000000000000000e-01, "},
        {"blob_uint8", 59, 0, {0xC0000001, 0xFF004241}, ", 1, 3, [{65}, {66}, {0}, {255}]", ", 1, 3, 65, 66, 0, 255"},
        {"packed_sdf", 108, 0, {11, 21}, ", [{11}, {21}]", ", 11, 21"},
        {"channel_combination_table", 56, 0, {0xFFFF07FF}, ", [{255, 7, 1, 32767}]", ", 255, 7, 1, 32767"},
        {"wfm_dg_lp", 50003, 0, {0xFFFFFF00, 0, 0}, zeros(5) + ", []", ", 0, 0, 0, 0, 0, "},
        {"nrange_table", 68, 0, {0x80000000, 0xFFFFFFFF, 0x00008000}, ", -2147483648, -1, [{-32768}, {0}]",
         ", -2147483648, -1, -32768, 0"},
        {"sbl_dg_parameters", 62, 0, {0x7F800000, 0xFF800000, 0x7FC00000}, ", inf, -inf, nan", std::nullopt},
        {"sbl_dg_parameters", 62, 0, {0x80000000, 0x00000001, 0x3DCCCCCD},
         ", -0.0000000000000000e+00, 1.4012984643248171e-45, 1.0000000149011612e-01", std::nullopt},
        // Housekeeping.
        {"hk_string_param", 10019, 0, {0x00410005}, ", 5, [{65}, {0}]", ", 5, 65, 0"},
        {"hk_uint64_param", 10022, 0, {0x03E80007, 0, 0xFFFF0000}, ", [{7, 1000}]", ", 7, 1000"},
        {"hk_pwr", 10003, 0, {0, 0, 0, 0, 0, 0x03020100}, zeros(11) + ", [ 1, 2, 3 ]", ", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3"},
        // Header, device, geometry, navigation and messages.
        {"header_ext", 43, 0, {0x00030001}, ", [{1, 3}]", ", 1, 3"},
        {"crc32_header", 49, 0, {0xFFFFFF05, 0x00070009}, ", 5, [{9, 7}]", ", 5, 9, 7"},
        {"json_parameters", 155, 0, {7, 0x7D7B}, ", 7, {}", ", 7, {, }"},
        {"json_parameters", 155, 0, {7, 0x78}, ", 7, x", std::nullopt},
        {"json_parameters", 155, 0, {7, 0x78007978}, ", 7, xy", ", 7, x, y"},
        {"json_parameters", 155, 0, {7, 0x64636261}, ", 7, abcd", ", 7, a, b, c, d"},
        {"json_parameters", 155, 0, {7, 0}, ", 7, ", std::nullopt},
        {"tvk_parameters", 119, 0, {9, 0x64636261}, ", 9, [{a}, {b}, {c}, {d}]", ", 9, a, b, c, d"},
        {"tvk_parameters", 119, 0, {9, 0x00006261}, ", 9, [{a}, {b}, {\0}, {\0}]"s, ", 9, a, b, \0, \0"s},
        {"ht_dbg_data", 53, 0, {1, 0x00030002, 0xFFFF0004}, ", 1, [{2, 3, 4, 32767, 1}]", ", 1, 2, 3, 4, 32767, 1"},
        {"ublox_lea5t_rxm", 59999, 0,
         {0x00000001, 0xFFFFFFFE, 0xAA04FFFD, 0x00000000, 0x3FF80000, 0x00000000, 0xC0000000, 0x3E800000,
          0x0807FA05},
         ", 1, -2, -3, 4, [{1.5000000000000000e+00, -2.0000000000000000e+00, 2.5000000000000000e-01, 5, -6, 7, 8}]",
         ", 1, -2, -3, 4, 1.5000000000000000e+00, -2.0000000000000000e+00, 2.5000000000000000e-01, 5, -6, 7, 8"},
        {"gravity_socs", 145, 0, {0x00000003, 0x0000FFFC, 0x00003F80, 0x0000BF00, 0x00004000},
         ", 3, -4, [ 1.0000000000000000e+00, -5.0000000000000000e-01, 2.0000000000000000e+00 ]",
         ", 3, -4, 1.0000000000000000e+00, -5.0000000000000000e-01, 2.0000000000000000e+00"},
        {"device_geometry_7", 144, 0,
         {0x3F800000, 0x40000000, 0x40400000, 0x40800000, 0x40A00000, 0x40C00000, 0x3F000000, 0xBE800000},
         ", [ 1.0000000000000000e+00, 2.0000000000000000e+00, 3.0000000000000000e+00 ], [ 4.0000000000000000e+00, "
         "5.0000000000000000e+00, 6.0000000000000000e+00 ], [{5.0000000000000000e-01, -2.5000000000000000e-01}]",
         ", 1.0000000000000000e+00, 2.0000000000000000e+00, 3.0000000000000000e+00, 4.0000000000000000e+00, "
         "5.0000000000000000e+00, 6.0000000000000000e+00, 5.0000000000000000e-01, -2.5000000000000000e-01"},
        {"S10DOF_data", 114, 0, {0, 0, 0, 0, 0, 0, 0x08000000, 0x00008000}, zeros(11) + ", -2048, -524288", std::nullopt},
        // Raw text bytes (quote, comma, line end) and a 64-bit field with all bits set.
        {"alert", 29, 0, {0, 0xFF000000, 0xFFFFFFFF, 0x71FFFFFF, 0x000A2C22, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         ", 0, 0, 0, 0, 18446744073709551615, \"q\",\n\", 0, 0.0000000000000000e+00", std::nullopt},
        // A sub newer than the newest known revision: that revision's name and fields.
        {"laser_shot_2angles", 10, 7, {1, 2, 3}, ", 1, 2, 3", std::nullopt},
    };
    return r;
}

// The braced line is "name (main.sub)" plus fields. The braceless line is "main, sub" plus the
// braceless list, or fields when that is null. Both end in a newline.
std::string expected(const row& r, bool braceless)
{
    if (braceless)
        return std::to_string(r.main) + ", " + std::to_string(r.sub) + r.braceless.value_or(r.fields) +
               "\n";
    return std::string(r.name) + " (" + std::to_string(r.main) + "." + std::to_string(r.sub) + ")" + r.fields + "\n";
}

TEST(PacketLines, HandComputedFixtures)
{
    for (const auto& r : rows()) {
        SCOPED_TRACE(std::string(r.name) + " " + std::to_string(r.payload.size()) + " words");
        // Each row is checked in both forms on separate fresh streams.
        EXPECT_EQ(print(r.main, r.sub, r.payload, false), expected(r, false));
        EXPECT_EQ(print(r.main, r.sub, r.payload, true), expected(r, true));
    }
}

// A locale without a name that formats like the classic one: every value goes
// through the standard inserters, and the lines are the same.
TEST(PacketLines, SameLinesThroughTheStandardInserters)
{
    // A locale combined with a new numpunct has no name ("*"), while formatting like the classic
    // one.
    const std::locale unnamed(std::locale::classic(), new std::numpunct<char>());
    // Guards the premise: if the name were not "*", the test would not go through the standard
    // inserters.
    ASSERT_EQ(unnamed.name(), "*");
    const auto imbue = [&](std::ostream& os) { os.imbue(unnamed); };
    for (const auto& r : rows()) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(print(r.main, r.sub, r.payload, false, imbue), expected(r, false));
        EXPECT_EQ(print(r.main, r.sub, r.payload, true, imbue), expected(r, true));
    }
}

TEST(PacketLines, CallerFlagsShowAndComeBack)
{
    const auto showpos = [](std::ostream& os) { os << std::showpos; };
    // showpos from the caller shows on some fields and not others; the expected line fixes exactly
    // which.
    EXPECT_EQ(print(61, 0, {0x0001E240, 0x0064FFFB, 0xFFFF0000, 0x80007FFF}, false, showpos),
              "IMU_data (61.0), 123456, -5, +100, +0, -1, +32767, -32768\n");
    const auto upper = [](std::ostream& os) { os << std::uppercase; };
    // uppercase turns inf, nan, the exponent and the hex prefix into capitals, as the unknown line
    // below shows with 0X1A.
    EXPECT_EQ(print(62, 0, {0x7F800000, 0x7FC00000, 0x3DCCCCCD}, false, upper),
              "sbl_dg_parameters (62.0), INF, NAN, 1.0000000149011612E-01\n");
    EXPECT_EQ(print(60000, 2, {0x1A, 0, 0xBEEF}, false, upper), "unknown (60000.2), 0X1A, 0, 0XBEEF\n");

    // A writer alone: hex, fixed and precision 3 are back afterwards.
    const unsigned w[] = {7, 0x3DCCCCCD};
    const scanlib::echo_gap_header<unsigned const*> v(w, w + 2);
    // Run once untied and once tied to another stream; the output and the restored state must be
    // the same both times.
    for (bool tie : {false, true}) {
        std::ostringstream os, other;
        if (tie) os.tie(&other);
        // The writer prints in its own format, whatever hex, fixed and precision 3 are set. After
        // it, 255 prints as ff and 0.5 as 0.500, so the caller's settings come back.
        os << std::hex << std::fixed << std::setprecision(3) << v << ' ' << 255 << ' ' << 0.5;
        EXPECT_EQ(os.str(), ", 7, 1.0000000149011612e-01 ff 0.500");
        // skipws is in the expected flags because it is set by default on a new stream.
        EXPECT_EQ(os.flags(), std::ios_base::hex | std::ios_base::fixed | std::ios_base::skipws);
        EXPECT_EQ(os.precision(), 3);
    }
}

TEST(PacketLines, StreamNotReadyGetsNothing)
{
    const unsigned w[] = {7, 0x3DCCCCCD};
    const scanlib::echo_gap_header<unsigned const*> v(w, w + 2);
    std::ostringstream os;
    os << std::hex;
    // With failbit set before any output, neither the writer nor the printer adds text, changes
    // flags or sets further state bits.
    os.setstate(std::ios_base::failbit);
    os << v;
    scanlib::ostream_packets printer(&os);
    for (const auto& r : rows()) {
        const packet p(r.main, r.sub, r.payload);
        printer.dispatch(p.begin(), p.end());
    }
    EXPECT_EQ(os.str(), "");
    EXPECT_EQ(os.flags(), std::ios_base::hex | std::ios_base::skipws);
    EXPECT_EQ(os.rdstate(), std::ios_base::failbit);
}

// A stream buffer that takes `room` characters and refuses the rest.
class short_buffer : public std::streambuf {
public:
    // room is the number of characters accepted in total.
    explicit short_buffer(std::size_t room) : room_(room) {}
    std::string text;

protected:
    // There is no put area, so every character reaches overflow. Once room characters are stored
    // it returns eof, which the stream treats as a failed write.
    int_type overflow(int_type c) override
    {
        // A plain eof (a flush request) is answered with success so that it does not count as a
        // failure.
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        if (text.size() >= room_) return traits_type::eof();
        text += traits_type::to_char_type(c);
        return c;
    }

private:
    std::size_t room_;
};

// A packet the decoder refuses after offering its id leaves nothing behind:
// the lines before and after it are whole.
TEST(PacketPrinter, RefusedPacketLeavesNoPartialLine)
{
    std::ostringstream os;
    scanlib::ostream_packets printer(&os);
    // 83.0 with no payload and 155.0 with one word are refused with range_error. 83.0 with 40
    // words is refused only once check_lengths is on, with packet_error.
    const packet first(14, 0, {}), refused(83, 0, {}), last(15, 0, {});
    const packet short_json(155, 0, {1}), long_seq(83, 0, words(40, 0));
    printer.dispatch(first.begin(), first.end());
    EXPECT_THROW(printer.dispatch(refused.begin(), refused.end()), std::range_error);
    EXPECT_THROW(printer.dispatch(short_json.begin(), short_json.end()), std::range_error);
    printer.check_lengths = true;
    EXPECT_THROW(printer.dispatch(long_seq.begin(), long_seq.end()), scanlib::packet_error);
    printer.dispatch(last.begin(), last.end());
    // Only the lines of the two accepted packets appear, each whole.
    EXPECT_EQ(os.str(), "frame_start (14.0)\nframe_stop (15.0)\n");
}

TEST(PacketPrinter, StreamThrowingInUnknownKeepsItsFlags)
{
    // The three room sizes cut the unknown line at different points, so the restore is checked
    // wherever the throw happens.
    for (std::size_t room : {3, 20, 30}) {
        short_buffer buf(room);
        std::ostream os(&buf);
        // Asking for exceptions on badbit makes the refused character throw ios_base::failure out
        // of dispatch.
        os.exceptions(std::ios_base::badbit);
        os << std::oct << std::scientific << std::setprecision(4);
        const auto flags = os.flags();
        scanlib::ostream_packets printer(&os);
        const packet p(60000, 2, {0x1A, 0, 0xBEEF});
        EXPECT_THROW(printer.dispatch(p.begin(), p.end()), std::ios_base::failure) << room;
        // Flags and precision are back even though the line was left by an exception.
        EXPECT_EQ(os.flags(), flags) << room;
        EXPECT_EQ(os.precision(), 4) << room;
        // The buffer keeps exactly the first room characters of the line.
        EXPECT_EQ(buf.text, "unknown (60000.2), 0x1a, 0, 0xbeef"s.substr(0, room));
    }
}

// A refusing buffer on a stream without exceptions: badbit, a cut line, no throw.
TEST(PacketPrinter, RefusingBufferSetsBadbit)
{
    // Run with the default and the unnamed locale, so both formatting paths meet the refusing
    // buffer.
    for (bool standard : {false, true}) {
        short_buffer buf(12);
        std::ostream os(&buf);
        if (standard) os.imbue(std::locale(std::locale::classic(), new std::numpunct<char>()));
        scanlib::ostream_packets printer(&os);
        const packet p(61, 0, {0x0001E240, 0x0064FFFB, 0xFFFF0000, 0x80007FFF});
        // Without exceptions, dispatch returns normally; the failure shows only as badbit and a
        // line cut after 12 characters.
        printer.dispatch(p.begin(), p.end());
        EXPECT_TRUE(os.bad());
        EXPECT_EQ(buf.text, "IMU_data (61");
    }
}

// Counts the offers the decoder makes, so that each packet is seen once.
struct counting_printer : scanlib::ostream_packets {
    using scanlib::ostream_packets::ostream_packets;
    int offers = 0;
    // Counts each offer, then hands it to the base printer so the printing itself is unchanged.
    void on_id(const package_id& id, const scanlib::basic_package<unsigned const*>& p) override
    {
        ++offers;
        ostream_packets::on_id(id, p);
    }
    // Exposes set_stream so the test can attach a stream after construction.
    void point_at(std::ostream* os) { set_stream(os); }
};

TEST(PacketPrinter, NullStreamConsumesEveryPacketOnce)
{
    // Built with no stream, so nothing is printed, but every packet must still be offered.
    counting_printer printer;
    int packets = 0;
    for (const auto& r : rows()) {
        const packet p(r.main, r.sub, r.payload);
        printer.dispatch(p.begin(), p.end());
        ++packets;
    }
    // One offer per dispatched row shows each packet was seen exactly once, none skipped or
    // repeated.
    EXPECT_EQ(printer.offers, packets);

    // Pointed at a stream later, it prints from then on.
    std::ostringstream os;
    printer.point_at(&os);
    const packet p(10, 2, {1, 2, 3});
    printer.dispatch(p.begin(), p.end());
    // Once a stream is attached, the next packet prints normally and adds exactly one offer.
    EXPECT_EQ(os.str(), "laser_shot_2angles (10.2), 1, 2, 3\n");
    EXPECT_EQ(printer.offers, packets + 1);
}

// For every type with a payload: the bits no member covers (reserved ranges,
// word tails, parts of records) can be set without changing the text.
TEST(TextWriters, UncoveredBitsNeverPrint)
{
    // Fixed seed, so the random bits set in uncovered positions are the same on each run.
    std::mt19937 gen(7);
    int types = 0;
    for_each_part([&](auto part) { check_uncovered_bits<part>(gen, types); });
    // types counts how many parts check_uncovered_bits checked; 251 pins that every expected part
    // was visited.
    EXPECT_EQ(types, 251);
}

// With the length checks off a fixed-part packet of one word reaches the
// printer; its missing members print as 0, read from the view's zero-padded
// copy (the packet's own allocation is exactly one word long).
TEST(PacketPrinter, ShortFixedPacketsPrintMissingMembersAsZero)
{
    int types = 0;
    for_each_part([&](auto part) { check_short_fixed<part>(types); });
    // 175 is the number of parts check_short_fixed checked, so skipping one would change the
    // count.
    EXPECT_EQ(types, 175);
}

} // namespace
