/*
 * Tests the text form of bit fields and field arrays: numbers, quoted character arrays, bracketed
 * comma-separated lists, and a scope guard that sets a stream up for packet output.
 * package_ostream_entry saves a stream's format state when built and puts it back when destroyed,
 * and in_packet wraps a writer in one so its text can be checked in that format. Reads go through
 * the same kind of fields and arrays as writes, so round trips compare raw words.
 */
#include "scanlib/fieldtext.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <iomanip>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>

namespace {

using binary::base_type;
using binary::field;
using scanlib::package_ostream_entry;

using u8 = base_type<unsigned, 8>;
template <unsigned N, unsigned OFF = 0>
using text_w = binary::array<char, N, u8, OFF, unsigned int*>;
template <unsigned N, unsigned OFF = 0>
using text_r = binary::array<char, N, u8, OFF, unsigned int const*>;

// Runs write while an entry is active and returns all it wrote; the entry ends at the inner
// closing brace, before the text is taken.
template <class F>
std::string in_packet(F&& write)
{
    std::ostringstream os;
    {
        package_ostream_entry e(os);
        write(os);
    }
    return os.str();
}

TEST(FieldText, PrintsFieldsAsNumbersInPacketFormat)
{
    unsigned int w[4] = {};
    field<unsigned char, u8, 0, unsigned int*>{w} = 200;
    field<signed char, base_type<int, 8>, 8, unsigned int*>{w} = static_cast<signed char>(0b11001000);
    field<short, base_type<int, 16>, 16, unsigned int*>{w} = -5;
    field<float, base_type<float, 32>, 32, unsigned int*>{w} = 0.1f;
    field<double, base_type<float, 64>, 64, unsigned int*>{w} = 0.1;
    const unsigned int* r = w;
    std::string text = in_packet([&](std::ostream& os) {
        os << field<unsigned char, u8, 0, unsigned int const*>(r) << ' '
           << field<signed char, base_type<int, 8>, 8, unsigned int const*>(r) << ' '
           << field<short, base_type<int, 16>, 16, unsigned int const*>(r) << ' '
           << field<float, base_type<float, 32>, 32, unsigned int const*>(r) << ' '
           << field<double, base_type<float, 64>, 64, unsigned int const*>(r);
    });
    // 200 prints as a number, not a character; the signed byte 0b11001000 reads back as 200 - 256
    // = -56; both floats print in scientific form with 16 digits after the point, so the float
    // shows its widened value.
    EXPECT_EQ(text, "200 -56 -5 1.0000000149011612e-01 1.0000000000000001e-01");
}

TEST(FieldText, PacketEntryRestoresStreamSettings)
{
    std::ostringstream os;
    os << std::hex << std::fixed << std::setprecision(3) << std::showpos;
    unsigned int w[1] = {255};
    {
        package_ostream_entry e(os);
        EXPECT_TRUE(static_cast<bool>(e));
        // Inside the entry 255 prints in decimal despite hex, and 1.5 in scientific form with 16
        // digits despite fixed and precision 3, while showpos still applies.
        os << field<unsigned short, base_type<unsigned, 16>, 0, unsigned int const*>(w) << ' ' << 1.5;
        os << std::oct;  // a writer's own change is undone too
    }
    EXPECT_EQ(os.str(), "255 +1.5000000000000000e+00");  // showpos marks signed values only
    // After the entry ends, hex, fixed and precision 3 are back, and neither the oct set inside
    // nor the entry's scientific mode remains.
    EXPECT_TRUE(os.flags() & std::ios_base::hex);
    EXPECT_TRUE(os.flags() & std::ios_base::fixed);
    EXPECT_FALSE(os.flags() & std::ios_base::scientific);
    EXPECT_EQ(os.precision(), 3);

    // A stream that is not good is left alone.
    std::ostringstream bad;
    bad.setstate(std::ios_base::badbit);
    bad << std::hex;
    {
        package_ostream_entry e(bad);
        // The false conversion tells the writer not to print; the flag check below shows the entry
        // changed nothing.
        EXPECT_FALSE(static_cast<bool>(e));
    }
    EXPECT_TRUE(bad.flags() & std::ios_base::hex);
}

TEST(FieldText, ParsesEightBitFieldsWithoutRangeCheck)
{
    struct Case {
        const char* text;
        unsigned stored;  // raw bits of the field
        bool ok;
    };
    // Each number is read wider and cut to its low 8 bits: 300 - 256 = 44, 256 becomes 0, -1
    // becomes 255; leading blanks are skipped, and only non-numeric text fails.
    const Case unsigned_cases[] = {{"300", 44, true}, {"256", 0, true}, {"-1", 255, true},
                                   {"  7", 7, true},  {"x", 0, false}};
    for (auto const& c : unsigned_cases) {
        unsigned int w[1] = {0};
        std::istringstream is(c.text);
        is >> field<unsigned char, u8, 0, unsigned int*>(w);
        EXPECT_EQ(!is.fail(), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(w[0], c.stored) << c.text;
        }
    }
    unsigned int w[1] = {0};
    std::istringstream is("200 5");
    is >> field<signed char, base_type<int, 8>, 0, unsigned int*>(w);
    // 200 is read as a number into the signed char field, leaving the bit pattern 0b11001000.
    EXPECT_EQ(w[0], 0b11001000u);
    is >> field<unsigned char, base_type<unsigned, 2>, 8, unsigned int*>(w);
    // 5 is 0b101; the 2-bit field at bit 8 keeps 0b01, and the stream does not fail.
    EXPECT_EQ(w[0] >> 8, 1u);
    EXPECT_FALSE(is.fail());
}

TEST(FieldText, TextArrays)
{
    std::array<unsigned int, 8> w{};
    text_w<16> t(w.data());
    const unsigned int* r = w.data();
    auto print = [&] {
        std::ostringstream os;
        // Char arrays print as quoted text ending at the first NUL or after all N characters.
        scanlib::write_array(os, 16, text_r<16>(r));
        return os.str();
    };
    const char* word = "scanner";
    for (unsigned i = 0; i < 7; ++i) t[i] = word[i];
    EXPECT_EQ(print(), "\"scanner\"");
    for (unsigned i = 0; i < 16; ++i) t[i] = static_cast<char>('a' + i);
    EXPECT_EQ(print(), "\"abcdefghijklmnop\"");
    std::ostringstream braceless;
    braceless << scanlib::set_tvk_braceless;
    scanlib::write_array(braceless, 16, text_r<16>(r));
    // The braceless flag leaves quoted text unchanged.
    EXPECT_EQ(braceless.str(), "\"abcdefghijklmnop\"");
    t[0] = '\0';
    EXPECT_EQ(print(), "\"\"");

    // Off the byte grid: a 9-character text at bit 4.
    std::array<unsigned int, 4> v{};
    binary::array<char, 9, u8, 4, unsigned int*> nine(v.data());
    std::istringstream is(" \"abc\" rest");
    // Leading blanks are skipped, the quoted characters stored, the rest of the array filled with
    // NUL, and the stream left just after the closing quote.
    scanlib::read_array(is, 9, nine);
    EXPECT_FALSE(is.fail());
    const char expect[9] = {'a', 'b', 'c', 0, 0, 0, 0, 0, 0};
    for (unsigned i = 0; i < 9; ++i) EXPECT_EQ(nine[i].get(), expect[i]) << i;
    // The array starts at bit 4, so the low four bits of word 0 must stay zero.
    EXPECT_EQ(v[0] & 0xFu, 0u);
    std::string rest;
    is >> rest;
    EXPECT_EQ(rest, "rest");

    std::istringstream too_long("\"abcdefghij\"");
    scanlib::read_array(too_long, 9, nine);
    // Ten characters do not fit in nine slots, so the read fails.
    EXPECT_TRUE(too_long.fail());

    std::istringstream at_end("");
    scanlib::read_array(at_end, 9, nine);
    EXPECT_TRUE(at_end.fail());

    // Exactly N characters: no NUL; blanks before the closing quote are skipped.
    std::istringstream exact("\"abcdefghi\"  ");
    scanlib::read_array(exact, 9, nine);
    EXPECT_FALSE(exact.fail());
    EXPECT_EQ(nine[8].get(), 'i');

    // An inner quote ends the text and is taken as the closing one.
    std::istringstream inner("\"ab\"cd\"");
    scanlib::read_array(inner, 9, nine);
    EXPECT_FALSE(inner.fail());
    EXPECT_EQ(nine[1].get(), 'b');
    EXPECT_EQ(nine[2].get(), '\0');
    std::string left;
    inner >> left;
    // Everything after the quote that ended the text stays in the stream.
    EXPECT_EQ(left, "cd\"");
}

TEST(FieldText, NumericArrays)
{
    using u32 = base_type<unsigned, 32>;
    std::array<unsigned int, 4> w{7, 4294967295u, 0, 0};
    const unsigned int* r = w.data();
    binary::array<unsigned int, 2, u32, 0, unsigned int const*> pair(r);
    std::ostringstream os;
    scanlib::write_array(os, 2, pair);
    // Numeric arrays print as "[ a, b ]"; the braceless flag drops the brackets but keeps the
    // commas.
    EXPECT_EQ(os.str(), "[ 7, 4294967295 ]");
    std::ostringstream bl;
    bl << scanlib::set_tvk_braceless;
    scanlib::write_array(bl, 2, pair);
    EXPECT_EQ(bl.str(), "7, 4294967295");

    binary::array<unsigned int, 2, u32, 0, unsigned int*> wpair(w.data());
    struct Case {
        const char* text;
        bool braceless, ok;
    };
    // Blanks around brackets, numbers and commas are allowed, and braceless input needs the flag
    // on the input stream; a value above 2^32 - 1, a missing or wrong separator, or a missing
    // closing bracket each make the read fail.
    const Case cases[] = {{"[1,2]", false, true},         {" [ 1 , 2 ] ", false, true},
                          {"1, 2", true, true},           {"[ 7, 4294967296 ]", false, false},
                          {"[ 1 2 ]", false, false},      {"[ 1; 2 ]", false, false},
                          {"[ 1, 2", false, false}};
    for (auto const& c : cases) {
        std::istringstream is(c.text);
        if (c.braceless) is >> scanlib::set_tvk_braceless;
        scanlib::read_array(is, 2, wpair);
        EXPECT_EQ(!is.fail(), c.ok) << c.text;
        if (c.ok) {
            // Each accepted case has 2 as its second element, so w[1] shows the read succeeded.
            EXPECT_EQ(w[1], 2u) << c.text;
        }
    }

    using u8b = base_type<unsigned, 8>;
    binary::array<unsigned char, 3, u8b, 0, unsigned int*> bytes(w.data() + 2);
    std::istringstream b("[ 256, 1, 3 ]");
    scanlib::read_array(b, 3, bytes);
    EXPECT_FALSE(b.fail());
    // Eight-bit elements are cut without a range check, so 256 stores 0 and the bytes 0, 1, 3 fill
    // w[2] from the low end.
    EXPECT_EQ(w[2] & 0xFFFFFFu, 0x030100u);
    binary::array<unsigned short, 2, base_type<unsigned, 16>, 0, unsigned int*> shorts(w.data() + 3);
    std::istringstream s("[ 70000, 1 ]");
    scanlib::read_array(s, 2, shorts);
    // A 16-bit element, unlike the 8-bit ones, rejects 70000.
    EXPECT_TRUE(s.fail());

    std::ostringstream bo;
    scanlib::write_array(bo, 3, binary::array<unsigned char, 3, u8b, 0, unsigned int const*>(w.data() + 2));
    EXPECT_EQ(bo.str(), "[ 0, 1, 3 ]");
}

TEST(FieldText, FloatArraysRoundTripFiniteValues)
{
    using f32 = base_type<float, 32>;
    std::array<unsigned int, 3> w{};
    binary::array<float, 3, f32, 0, unsigned int*> a(w.data());
    const float values[3] = {1.0f, 0.0f, -1.0f};
    for (unsigned i = 0; i < 3; ++i) a[i] = values[i];
    std::string text = in_packet([&](std::ostream& os) {
        scanlib::write_array(os, 3, binary::array<float, 3, f32, 0, unsigned int const*>(w.data()));
    });
    EXPECT_EQ(text, "[ 1.0000000000000000e+00, 0.0000000000000000e+00, -1.0000000000000000e+00 ]");

    // 0.1f, the most negative finite float and the smallest positive subnormal check that the
    // printed digits carry every bit; back must equal w word for word.
    const float odd[3] = {0.1f, -3.4028235e38f, 1.4e-45f};
    for (unsigned i = 0; i < 3; ++i) a[i] = odd[i];
    text = in_packet([&](std::ostream& os) {
        scanlib::write_array(os, 3, binary::array<float, 3, f32, 0, unsigned int const*>(w.data()));
    });
    std::array<unsigned int, 3> back{};
    binary::array<float, 3, f32, 0, unsigned int*> b(back.data());
    std::istringstream is(text);
    scanlib::read_array(is, 3, b);
    EXPECT_FALSE(is.fail()) << text;
    EXPECT_EQ(back, w);

    a[1] = std::numeric_limits<float>::quiet_NaN();
    text = in_packet([&](std::ostream& os) {
        scanlib::write_array(os, 3, binary::array<float, 3, f32, 0, unsigned int const*>(w.data()));
    });
    std::istringstream nan_in(text);
    scanlib::read_array(nan_in, 3, b);
    // The text printed for a NaN is not accepted back, so the read fails.
    EXPECT_TRUE(nan_in.fail());
}

TEST(FieldText, ExpectCharacter)
{
    std::istringstream is("  , ;x");
    is >> ',';
    EXPECT_FALSE(is.fail());
    is >> ',';
    EXPECT_TRUE(is.fail());
    is.clear();
    char c = 0;
    is >> c;
    // The mismatched ';' is expected to have been taken too, so the next read gives 'x'.
    EXPECT_EQ(c, 'x') << "the wrong character was consumed";
}

} // namespace
