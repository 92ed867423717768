/*
 * Checks the text of scanlib_exception and of the throw_exception helper, the library's version
 * constants, and the preamble bytes of basic_tvkframe. A message with an empty source path is the
 * whole text. With a source path, the text is a version-and-tag prefix followed by the path, the
 * line and the message, separated by " : ". Copies keep the same text.
 */
#include "scanlib/faultbase.hpp"
#include "scanlib/tvkframe.hpp"

#include <gtest/gtest.h>

#include <string>

using scanlib::scanlib_exception;

namespace {

std::string prefix()
{
    // build_version is only required to be non-empty, so the expected prefix is built at run time.
    return "kelvox-2.6.0." + scanlib::build_version + " : x86_64_linux_gcc11 : ";
}

TEST(ScanlibException, TextWithAndWithoutSourcePath)
{
    struct Case {
        std::string message, source;
        std::uint32_t line;
        std::string expected;
    };
    // An empty source drops the prefix whatever the line is; the largest uint32 line prints in
    // full, and " : " inside the message is kept unchanged.
    const Case cases[] = {
        {"Bad preamble.", "", 513, "Bad preamble."},
        {"", "", 0, ""},
        {"Bad preamble.", "scanlib/src/tvkframe", 513,
         prefix() + "scanlib/src/tvkframe : 513 : Bad preamble."},
        {"", "scanlib/src/kqsframe", 7, prefix() + "scanlib/src/kqsframe : 7 : "},
        {"m", "x", 0, prefix() + "x : 0 : m"},
        {"a : b", "x", 4294967295u, prefix() + "x : 4294967295 : a : b"},
    };
    for (auto const& c : cases) {
        scanlib_exception e(c.message, c.source, c.line);
        EXPECT_EQ(std::string(e.what()), c.expected);
        scanlib_exception copy(e);
        EXPECT_EQ(std::string(copy.what()), c.expected);
    }
}

TEST(ScanlibException, ThrowHelperAndVersionTexts)
{
    try {
        scanlib::throw_exception("Bad preamble.", "scanlib/src/tvkframe", 513);
        FAIL() << "no exception";
    } catch (std::exception const& e) {
        EXPECT_EQ(std::string(e.what()), prefix() + "scanlib/src/tvkframe : 513 : Bad preamble.");
    }
    EXPECT_EQ(scanlib::version, "2.6.0");
    EXPECT_EQ(scanlib::build_tag, "x86_64_linux_gcc11");
    EXPECT_EQ(scanlib::pktschema, "2.99995.9999");
    EXPECT_EQ(scanlib_exception::default_msg_arg, "scanlib_exception");
    EXPECT_FALSE(scanlib::build_version.empty());
}

TEST(Preamble, Bytes)
{
    auto const& p = scanlib::basic_tvkframe::preamble;
    const unsigned char expected[16] = {0x10, 0, 0, 0, 0, 0, 0, 0x0B,
                                        'V', 'a', 'n', 't', 'r', 'e', 'l', 'X'};
    // The bytes are compared one at a time, so a mismatch reports its index.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(p[i], expected[i]) << i;
}

} // namespace
