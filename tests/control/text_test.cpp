// Reply lines and addresses: trim, find, decode and the address split.
#include "cmdcore.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

using namespace std::string_literals;

// The rows pin down the split. An optional lowercase "tcp:" and then "//" are dropped, and the
// rest splits at its first ':'. With no ':' the port is "20002"; a trailing ':' gives an empty
// port, and "::1" gives an empty host.
TEST(ControlText, AddressSplit)
{
    struct row {
        std::string address, host, port;
    };
    const row rows[] = {
        {"tcp://host:4000", "host", "4000"},
        {"tcp:host:4000", "host", "4000"},
        {"//host:4000", "host", "4000"},
        {"host:4000", "host", "4000"},
        {"host", "host", "20002"},
        {"tcp://host", "host", "20002"},
        {"host:", "host", ""},
        // Only "tcp:" in lower case is a scheme; the rest splits at its first ':'.
        {"TCP://host", "TCP", "//host"},
        {"tcp:/host", "/host", "20002"},
        {"::1", "", ":1"},
        {"", "", "20002"},
    };
    for (const row& r : rows) {
        const cmdcore::address_parts p = cmdcore::split_address(r.address);
        EXPECT_EQ(p.host, r.host) << r.address;
        EXPECT_EQ(p.port, r.port) << r.address;
    }
}

// trim removes only trailing bytes below 0x20, NUL included. A trailing tab goes but spaces stay,
// leading bytes are never touched, and 0x7f and bytes of 0x80 and above are kept.
TEST(ControlText, Trim)
{
    struct row {
        std::string in, out;
    };
    const row rows[] = {
        {"abc\r", "abc"},
        {"abc\r\n", "abc"},
        {"abc\x1f\x01"s, "abc"},
        {"a\0b\0"s, "a\0b"s},
        {"\r\r\r", ""},
        {"", ""},
        {" abc \t", " abc "},
        // A UTF-8 character at the end stays whole.
        {"Temperatur 21 \xc2\xb0\r", "Temperatur 21 \xc2\xb0"},
        {"\xff\x80", "\xff\x80"},
        {"abc\x7f", "abc\x7f"},
    };
    for (const row& r : rows) {
        std::string line = r.in;
        cmdcore::trim(line);
        EXPECT_EQ(line, r.out);
    }
}

// find returns the index of the first c outside double quotes, or -1. In "*\"a\"\"=\"=" the quotes
// at 1, 3, 4 and 6 hide the '=' at 5, so 7 is returned; an unclosed quote hides everything after
// it.
TEST(ControlText, Find)
{
    struct row {
        std::string line;
        char c;
        int index;
    };
    const row rows[] = {
        {"", '=', -1},
        {"=", '=', 0},
        {"*a=b", '=', 2},
        {"*\"a=b\"=c", '=', 6},
        {"*\"a=b", '=', -1},
        {"*\"a\"\"=\"=", '=', 7},
        {"*abc", '=', -1},
        {"\"x\"", '"', 0},
        {"a\"x\"", '"', 1},
    };
    for (const row& r : rows)
        EXPECT_EQ(cmdcore::find(r.line, r.c), r.index) << r.line;
}

// decode sets kind to the first character. For a '*' line the value is the text after the first
// unquoted '=', or empty when there is none; for other lines it is the rest of the line. The 'x'
// and "old" starting values show that both outputs are always overwritten.
TEST(ControlText, Decode)
{
    struct row {
        std::string line;
        char kind;
        std::string value;
    };
    const row rows[] = {
        {"*speed=5", '*', "5"},
        {"*", '*', ""},
        {"*speed", '*', ""},
        {"*name=\"a=b\"", '*', "\"a=b\""},
        {"*\"a=b\"=c", '*', "c"},
        {"*x==", '*', "="},
        {"\\a remark", '\\', "a remark"},
        {"\\", '\\', ""},
        {"?unknown property", '?', "unknown property"},
        {"?", '?', ""},
    };
    for (const row& r : rows) {
        char kind = 'x';
        std::string value = "old";
        cmdcore::decode(r.line, kind, value);
        EXPECT_EQ(kind, r.kind) << r.line;
        EXPECT_EQ(value, r.value) << r.line;
    }

    // A line that is empty or starts with any other character, even a space, throws with the whole
    // line quoted.
    for (const std::string line : {"", "ok", " *a=b", ">"}) {
        char kind;
        std::string value;
        try {
            cmdcore::decode(line, kind, value);
            ADD_FAILURE() << "no failure for '" << line << "'";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), "Unexpected response from interface: " + line);
        }
    }
}

// ctrl_error keeps the error code and appends ", code: " and its number to the message.
TEST(ControlText, Errors)
{
    const cmdcore::ctrl_error e(boost::system::error_code(32, boost::system::system_category()),
                                "Cannot write to socket");
    EXPECT_STREQ(e.what(), "Cannot write to socket, code: 32");
    EXPECT_EQ(e.code().value(), 32);
    EXPECT_STREQ(cmdcore::operation_cancelled().what(), "Operation cancelled");
}

} // namespace
