// Text readers on hand-computed fixtures: the words, the stream state and the
// record counts that given field lists produce, the failures and cut values,
// the bits no field covers and the bound of the words under the view.
#include "../support/text_readers.hpp"

#include "scanlib/pktreaders.hpp"
#include "scanlib/streamflags.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

namespace {

using scanlib::package_id;
constexpr auto good = std::ios_base::goodbit;
constexpr auto fail = std::ios_base::failbit;
constexpr auto eof = std::ios_base::eofbit;

// An input stream over `text`, braceless on request; `standard` imbues an
// unnamed locale that parses like the classic one.
struct input {
    std::istringstream is;
    input(const std::string& text, bool braceless, bool standard) : is(text)
    {
        if (braceless) scanlib::set_tvk_braceless(is);
        if (standard) is.imbue(std::locale(std::locale::classic(), new std::numpunct<char>()));
    }
};

std::uint64_t bits_at(const std::vector<unsigned>& w, unsigned pos, unsigned width)
{
    std::uint64_t v = 0;
    for (unsigned j = 0; j < width; ++j) v |= std::uint64_t{(w[(pos + j) / 32] >> ((pos + j) % 32)) & 1u} << j;
    return v;
}

struct fixture {
    package_id::type type;
    bool braceless;
    std::string text;
    std::vector<unsigned> words;   // the words the packet keeps; the rest stay 0
    std::ios_base::iostate state;
    std::uint64_t count;           // records read (sequence types)
    std::uint64_t highest;
    std::string rest;              // text left in the stream
};

const std::vector<fixture> fixtures = {
    {package_id::crc32_check, false, ", 56, 5433012, 4071050724\n", {0x52E6B438, 0xF2A74DE4}, good, 0, 0, "\n"},
    {package_id::crc32_check, false, ", 56, 5433012, 4071050724", {0x52E6B438, 0xF2A74DE4}, eof, 0, 0, ""},
    {package_id::packed_frame_laser_shot_2angles, false,
     ", 1, 2, 3, 4, [{-1, 9, 5, 15}, {0, 0, 0, 1}, {1, 1, 1, 1}]\n", {0x00030201, 0xF2A70004, 0x10851000}, good,
     3, 2, "\n"},
    // The closing bracket is no number: nothing looks past it.
    {package_id::packed_frame_laser_shot_2angles, false, ", 1, 2, 3, 4, [{-1, 9, 5, 15}, {0, 0, 0, 1}, {1, 1, 1, 1}]",
     {0x00030201, 0xF2A70004, 0x10851000}, good, 3, 2, ""},
    {package_id::packed_frame_laser_shot_2angles, true, ", 1, 2, 3, 4, -1, 9, 5, 15, 0, 0, 0, 1, 1, 1, 1, 1\n",
     {0x00030201, 0xF2A70004, 0x10851000}, good, 3, 2, "\n"},
    {package_id::packed_frame_laser_shot_2angles, true, ", 1, 2, 3, 4, -1, 9, 5, 15, 0, 0, 0, 1, 1, 1, 1, 1",
     {0x00030201, 0xF2A70004, 0x10851000}, eof, 3, 2, ""},
    // Free white space around commas, none needed.
    {package_id::packed_frame_laser_shot_2angles, false,
     "  ,1 ,2 ,3 ,4 ,[ {-1 ,9 ,5 ,15},{0 ,0 ,0 ,1},\n{1 ,1 ,1 ,1} ]\n", {0x00030201, 0xF2A70004, 0x10851000}, good,
     3, 2, "\n"},
    {package_id::laser_shot_utctime_origin_direction, false,
     ", 1000000000000, 3, [ -2, 0, 7 ], [ -100000, 5, 8388607 ]\n",
     {0xD4A51000, 0x000000E8, 0x00FFFE03, 0x60000700, 0x0005FE79, 0x7FFFFF00}, good, 0, 0, "\n"},
    {package_id::laser_shot_utctime_origin_direction, true, ", 1000000000000, 3, -2, 0, 7, -100000, 5, 8388607\n",
     {0xD4A51000, 0x000000E8, 0x00FFFE03, 0x60000700, 0x0005FE79, 0x7FFFFF00}, good, 0, 0, "\n"},
    {package_id::packed_frame_echo, false, ", [{-1000, 20, -3, 4, 5}, {6, -7, 8, 9, -10}]\n",
     {0x0A7FFC18, 0x02A7FFA0, 0xFC800006, 0xFB48011F}, good, 2, 1, "\n"},
    {package_id::packed_frame_echo, true, ", -1000, 20, -3, 4, 5, 6, -7, 8, 9, -10\n",
     {0x0A7FFC18, 0x02A7FFA0, 0xFC800006, 0xFB48011F}, good, 2, 1, "\n"},
    {package_id::packed_frame_echo, false, ", [ ]\n", {}, good, 0, 0, "\n"},
    {package_id::hk_time, false, ", 1000, 20, 1, 2, 3, 4, 5, -6\n", {0x000003E8, 0x02010014, 0xFA050403}, good, 0, 0,
     "\n"},
    {package_id::hk_time, true, ", 1000, 20, 1, 2, 3, 4, 5, -6\n", {0x000003E8, 0x02010014, 0xFA050403}, good, 0, 0,
     "\n"},
    {package_id::hk_pwr, false, ", -1, 2, -3, 4, 5, 6, 7, 8, 9, -10, 11, [ 1, 2, 3 ]\n",
     {0x0002FFFF, 0x0004FFFD, 0x00060005, 0x00080007, 0xFFF60009, 0x0302010B}, good, 0, 0, "\n"},
    {package_id::hk_pwr, true, ", -1, 2, -3, 4, 5, 6, 7, 8, 9, -10, 11, 1, 2, 3\n",
     {0x0002FFFF, 0x0004FFFD, 0x00060005, 0x00080007, 0xFFF60009, 0x0302010B}, good, 0, 0, "\n"},
    {package_id::hk_float_param, false, ", [{7, 1.5}, {8, -2.25}]\n", {0x00000007, 0x00083FC0, 0xC0100000}, good, 2, 1,
     "\n"},
    {package_id::hk_float_param, true, ", 7, 1.5, 8, -2.25\n", {0x00000007, 0x00083FC0, 0xC0100000}, good, 2, 1, "\n"},
    {package_id::hk_float_param, false, ", []\n", {}, good, 0, 0, "\n"},
    // Records back to back, and a comma behind the last one.
    {package_id::hk_float_param, false, ", [{7, 1.5}{8, -2.25},]\n", {0x00000007, 0x00083FC0, 0xC0100000}, good, 2, 1,
     "\n"},
    {package_id::hk_uint64_param, false, ", [{7, 1000}]\n", {0x03E80007, 0, 0}, good, 1, 0, "\n"},
    {package_id::hk_uint64_param, true, ", 7, 1000\n", {0x03E80007, 0, 0}, good, 1, 0, "\n"},
    {package_id::hk_float64_param, false, ", [{3, 0.5}]\n", {0x00000003, 0, 0x00003FE0}, good, 1, 0, "\n"},
    {package_id::echo, false, ", -5, 7, -2, 9, 3\n", {0xFFFFFFFB, 0xFFFE0007, 0x00030009}, good, 0, 0, "\n"},
    {package_id::header_ext, false, ", [{1, 2}, {3, 4}]\n", {0x00020001, 0x00040003}, good, 2, 1, "\n"},
    {package_id::header_ext, true, ", 1, 2, 3, 4\n", {0x00020001, 0x00040003}, good, 2, 1, "\n"},
    {package_id::operating_time, false, ", \"ab\", \"\", \"\", \"\"\n",
     {0x00006261, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, good, 0, 0, "\n"},
    // Braceless, the separator that the writer leaves for a packet without
    // records, followed by blanks only, is the empty sequence.
    {package_id::pulse_position_modulation, true, ", 1, 2, \n", {0x00020001}, good, 0, 0, "\n"},
    {package_id::pulse_position_modulation, true, ", 1, 2, \t \nnext", {0x00020001}, good, 0, 0, "\nnext"},
    {package_id::pulse_position_modulation, true, ", 1, 2, 1.5\n", {0x00020001, 0x3FC00000}, good, 1, 0, "\n"},
    // A blank before the comma ends a braceless sequence; the rest stays.
    {package_id::header_ext, true, ", 1, 2 , 3, 4\n", {0x00020001}, good, 1, 0, " , 3, 4\n"},
};

TEST(PacketTextReaders, FixturesGiveTheirWordsStateAndRecords)
{
    for (const bool standard : {false, true}) {
        for (const auto& f : fixtures) {
            SCOPED_TRACE(package_id::name_from_type[f.type].first + (f.braceless ? " braceless: " : ": ") + f.text);
            input in(f.text, f.braceless, standard);
            std::vector<unsigned> w(testsupport::working_size(f.type), 0u);
            const auto o = testsupport::read_packet(f.type, in.is, w.data(), w.size());
            EXPECT_EQ(o.state, f.state);
            EXPECT_EQ(o.kept, f.words.size());
            for (std::size_t i = 0; i < w.size(); ++i)
                EXPECT_EQ(w[i], i < f.words.size() ? f.words[i] : 0u) << "word " << i;
            if (testsupport::has_sequence(f.type)) {
                EXPECT_EQ(o.count, f.count);
                EXPECT_EQ(o.highest, f.highest);
                EXPECT_EQ(o.touched, f.count != 0);
            }
            in.is.clear();
            std::string rest(std::istreambuf_iterator<char>(in.is), {});
            EXPECT_EQ(rest, f.rest);
        }
    }
}

struct failure {
    package_id::type type;
    bool braceless;
    std::string text;
    std::ios_base::iostate state;
    unsigned bit = 0, width = 0;   // a field to check, when width != 0
    std::uint64_t value = 0;       // its expected bits
};

const std::vector<failure> failures = {
    // Numbers outside the parse type.
    {package_id::hk_time, false, ", 1000, 70000, 1, 2, 3, 4, 5, -6\n", fail},
    {package_id::echo, false, ", -5, 7, 40000, 9, 3\n", fail},
    {package_id::echo, false, ", -5, 7, -40000, 9, 3\n", fail},
    {package_id::crc32_check, false, ", 56, 5433012, 4294967296\n", fail},
    {package_id::slt_dg_4, false, ", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32768\n", fail},
    // Decimal only: 0x10 stops after the 0 and the next comma is missing.
    {package_id::crc32_check, false, ", 0x10, 1, 2\n", fail},
    // Floats: no nan, no inf, nothing beyond the float range.
    {package_id::device_mounting, false, ", nan, 1, 2, 3, 4\n", fail},
    {package_id::device_mounting, false, ", 1, inf, 2, 3, 4\n", fail},
    {package_id::device_mounting, false, ", 1, 2, -inf, 3, 4\n", fail},
    {package_id::device_mounting, false, ", 1e39, 1, 2, 3, 4\n", fail},
    {package_id::hk_float_param, false, ", [{7, nan}]\n", fail},
    // Char texts: n characters whole, n + 1 fail, quotes required in both forms.
    {package_id::operating_time, false, ", \"0123456789abcdef\", \"\", \"\", \"\"\n", good, 120, 8, 'f'},
    {package_id::operating_time, false, ", \"0123456789abcdefg\", \"\", \"\", \"\"\n", fail},
    {package_id::operating_time, false, ", ab, \"\", \"\", \"\"\n", fail},
    {package_id::operating_time, true, ", \"ab\", \"\", \"\", cd\n", fail},
    {package_id::operating_time, true, ", \", a\", \"\", \"\", \"\"\n", good, 0, 32, 0x61202C},
    // Brackets in a braceless read, none in a bracketed one.
    {package_id::hk_pwr, true, ", -1, 2, -3, 4, 5, 6, 7, 8, 9, -10, 11, [ 1, 2, 3 ]\n", fail},
    {package_id::hk_pwr, false, ", -1, 2, -3, 4, 5, 6, 7, 8, 9, -10, 11, 1, 2, 3\n", fail},
    {package_id::hk_pwr, false, ", -1, 2, -3, 4, 5, 6, 7, 8, 9, -10, 11, [ 1, 2 ]\n", fail},
    {package_id::header_ext, false, ", 1, 2\n", fail},
    {package_id::header_ext, true, ", {1, 2}\n", fail},
    // Sequences: a blank between "}" and ",", records short of values.
    {package_id::header_ext, false, ", [{1, 2} , {3, 4}]\n", fail},
    {package_id::header_ext, false, ", [{1}]\n", fail},
    {package_id::header_ext, true, ", 1, 2, 3\n", fail | eof},
    {package_id::packed_frame_laser_shot_2angles, true, ", 1, 2, 3, 4, -1, 9, 5, 15, 0, 0, 0, 1, 1, 1, 1, 1, 1\n",
     fail | eof},
    {package_id::header_ext, false, ", [{1, 2}\n", fail | eof},
    // The braceless empty sequence at the end of the input.
    {package_id::pulse_position_modulation, true, ", 1, 2, ", eof},
    // A short line goes on into the next one.
    {package_id::echo, false, ", -5, 7\n, -2, 9, 3\n", good, 64, 16, 9},
    // Values cut to their field's width without failure.
    {package_id::hk_time, false, ", 1000, 20, 300, 2, 3, 4, 5, -6\n", good, 48, 8, 44},
    {package_id::hk_time, false, ", 1000, 20, -1, 2, 3, 4, 5, -6\n", good, 48, 8, 255},
    {package_id::hk_time, false, ", 1000, 20, 1, 2, 3, 4, 5, -200\n", good, 88, 8, 56},
    {package_id::crc32_check, false, ", 56, 16777217, 1\n", good, 8, 24, 1},
    {package_id::packed_frame_laser_shot_2angles, false, ", 1, 2, 3, 4, [{2, 16, 0, 0}]\n", good, 48, 7, 0x42},
    {package_id::laser_shot_utctime_origin_direction, false, ", 1, 3, [ 0, 0, 0 ], [ 8388608, 0, 0 ]\n", good, 120,
     24, 0x800000},
    {package_id::pwm_sync, false, ", 0, 0, 3, 0\n", good, 64, 1, 1},
    {package_id::slt_dg_4, false, ", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1, -32768, 0, 0, 0, 0, 0, 0, 0, 0, 0\n",
     good, 240, 32, 0x8000FFFF},
    {package_id::tgt_dg, false, ", 0, 0, 0, 0, 65536, 0, 0, 0, 0, 0, 0\n", fail},
    {package_id::hk_rad, false, ", -1, 0, 0, 0, 40000, 0\n", fail, 0, 16, 65535},
    {package_id::hk_gps_hr, false,
     ", 1, -9223372036854775808" + std::string(29, ',') + "\n", fail, 32, 64, 0x8000000000000000},
    {package_id::hk_gps_hr, false, ", 1, 1e3, 0\n", fail, 32, 64, 1},
    // A literal that is missing fails at the end of the input.
    {package_id::echo, false, ", -5, 7, -2, 9", fail | eof},
    {package_id::echo, false, "  \n ", fail | eof},
    {package_id::echo, false, "", fail | eof},
};

TEST(PacketTextReaders, FailuresAndCutValues)
{
    for (const bool standard : {false, true}) {
        for (const auto& f : failures) {
            SCOPED_TRACE(package_id::name_from_type[f.type].first + (standard ? " standard" : "") +
                         (f.braceless ? " braceless: " : ": ") + f.text);
            input in(f.text, f.braceless, standard);
            std::vector<unsigned> w(testsupport::working_size(f.type), 0u);
            const auto o = testsupport::read_packet(f.type, in.is, w.data(), w.size());
            EXPECT_EQ(o.state, f.state);
            if (f.width != 0) {
                EXPECT_EQ(bits_at(w, f.bit, f.width), f.value);
            }
        }
    }
}

TEST(PacketTextReaders, BitsNoFieldCoversKeepTheirValue)
{
    {
        input in(", 5, 6, 7\n", false, false);
        std::vector<unsigned> w(testsupport::working_size(package_id::laser_shot_2angles_hr), 0xFFFFFFFFu);
        const auto o = testsupport::read_packet(package_id::laser_shot_2angles_hr, in.is, w.data(), w.size());
        EXPECT_EQ(o.state, good);
        EXPECT_EQ(w, (std::vector<unsigned>{5, 0, 0x000006FF, 7, 0xFFFFFFFF}));
    }
    {
        input in(", 255, 3, 3, 5, 4096, 1, 2, 3, 4, 5, 6\n", false, false);
        std::vector<unsigned> w(testsupport::working_size(package_id::tgt_dg), 0xFFFFFFFFu);
        const auto o = testsupport::read_packet(package_id::tgt_dg, in.is, w.data(), w.size());
        EXPECT_EQ(o.state, good);
        EXPECT_EQ(w, (std::vector<unsigned>{0xF0007FFF, 0x00020001, 0x00040003, 0x00060005, 0xFFFFFFFF}));
    }
}

// A text with more records than the words under the view hold fails at the
// first record that does not fit, before storing it; the words behind stay.
TEST(PacketTextReaders, RecordsBeyondTheWordsFailWithoutStoring)
{
    const auto type = package_id::hk_float_param;
    const std::size_t ws = testsupport::working_size(type);
    ASSERT_EQ(ws, 385u);
    for (const bool braceless : {false, true}) {
        for (const unsigned records : {256u, 257u}) {
            SCOPED_TRACE(std::to_string(records) + (braceless ? " braceless" : ""));
            std::string text = braceless ? "" : ", [";
            for (unsigned i = 0; i < records; ++i)
                text += braceless ? ", " + std::to_string(i) + ", -1.5"
                                  : std::string(i ? ", " : "") + "{" + std::to_string(i) + ", -1.5}";
            text += braceless ? "\n" : "]\n";
            input in(text, braceless, false);
            std::vector<unsigned> w(ws + 1, 0u);
            w[ws] = 0xA5A5A5A5u;
            testsupport::read_outcome o;
            ASSERT_NO_THROW(o = testsupport::read_packet(type, in.is, w.data(), ws));
            EXPECT_EQ(w[ws], 0xA5A5A5A5u);
            EXPECT_EQ(o.capacity, 256u);
            EXPECT_EQ(o.count, 256u);
            EXPECT_EQ(o.highest, 255u);
            EXPECT_EQ(o.state, records == 256 ? good : fail);
            EXPECT_EQ(o.kept, 384u);
            EXPECT_EQ(bits_at(w, 255 * 48, 16), 255u);
        }
    }
}

// A stream that is not good, or a view laid over nothing but the stream,
// leaves the words as they were.
TEST(PacketTextReaders, FailedStreamReadsNothing)
{
    input in(", -5, 7, -2, 9, 3\n", false, false);
    in.is.setstate(std::ios_base::failbit);
    std::vector<unsigned> w(4, 0x12345678u);
    const auto o = testsupport::read_packet(package_id::echo, in.is, w.data(), w.size());
    EXPECT_EQ(o.state, fail);
    EXPECT_EQ(w, std::vector<unsigned>(4, 0x12345678u));
}

} // namespace
