// Protocol text of the TCP packet-stream client and the connection error types.
#include "scanlib/qstplink.hpp"

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using scanlib::detail::qstp_compose;
using scanlib::detail::qstp_keys;
using scanlib::detail::qstp_parse;

namespace {

// Each case gives the input line, the word that qstp_parse is expected to return, and the keys it
// is expected to leave in an empty map.
struct parse_case {
    std::string line;
    std::string word;
    qstp_keys keys;
};

TEST(QstpProtocol, ParseLines)
{
    // The expected results show that the word is upper-cased, key names are lower-cased and values
    // keep their case, whitespace around keys and values is trimmed, a later duplicate wins ("k="
    // then "k=last" gives "last"), and a newline separates keys as ';' does. A leading space gives
    // an empty word, so "12 a" becomes a key.
    const std::vector<parse_case> cases = {
        {"current Key1=val1;key2 = val2", "CURRENT", {{"key1", "val1"}, {"key2", "val2"}}},
        {"FILE encoding=chunked; id=abc\n", "FILE", {{"encoding", "chunked"}, {"id", "abc"}}},
        {"512 acknowledge-token=A\r\n", "512", {{"acknowledge-token", "A"}}},
        {"x flag; k=;  v = a b \t;k=last", "X", {{"flag", ""}, {"k", "last"}, {"v", "a b"}}},
        {"EOF", "EOF", {}},
        {"EOF\n", "EOF", {}},
        {" 12 a=1", "", {{"12 a", "1"}}},
        {"W ;;; a=1\nb=2", "W", {{"a", "1"}, {"b", "2"}}},
        {"W a=\t \n", "W", {{"a", ""}}},
        {"W A=Mixed Case", "W", {{"a", "Mixed Case"}}},
        {"", "", {}},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh map, because qstp_parse writes into the map it is given and does
        // not clear it.
        qstp_keys keys;
        EXPECT_EQ(qstp_parse(c.line, keys), c.word) << c.line;
        EXPECT_EQ(keys, c.keys) << c.line;
    }
}

TEST(QstpProtocol, ParseOverwritesGivenKeys)
{
    // Only the parsed key is replaced: "format" becomes "x" while "encoding", which is absent from
    // the line, is kept.
    qstp_keys keys{{"format", "tvk"}, {"encoding", "chunked"}};
    EXPECT_EQ(qstp_parse("current Format=x", keys), "CURRENT");
    EXPECT_EQ(keys, (qstp_keys{{"format", "x"}, {"encoding", "chunked"}}));
}

TEST(QstpProtocol, ComposeInByteOrder)
{
    // With no keys, the word comes back alone, with no trailing space.
    EXPECT_EQ(qstp_compose("CURRENT", {}), "CURRENT");
    // An empty word still gets the space before the first key.
    EXPECT_EQ(qstp_compose("", {{"format", "tvk"}}), " format=tvk");
    // Keys come out in byte order, joined by "; ", and an empty value gives the bare key.
    EXPECT_EQ(qstp_compose("CURRENT", {{"format", "tvk"},
                                       {"encoding", "chunked"},
                                       {"continuation-token", "T"},
                                       {"continuation-offset", "5"},
                                       {"flag", ""}}),
              "CURRENT continuation-offset=5; continuation-token=T; encoding=chunked; flag; "
              "format=tvk");
}

TEST(QstpProtocol, FromString)
{
    struct c {
        const char* text;
        bool ok;
        std::uint64_t value;
    };
    // Leading whitespace and '+' are skipped, and parsing stops at the first non-digit ("12x"
    // gives 12). Overflow past UINT64_MAX, '-', and text without a leading digit all fail.
    const std::vector<c> cases = {
        {"512", true, 512},        {"12x", true, 12},   {" \t7 rest", true, 7},
        {"+5", true, 5},           {"0", true, 0},      {"18446744073709551615", true, UINT64_MAX},
        {"18446744073709551616", false, 0},              {"-1", false, 0},
        {"x12", false, 0},         {"", false, 0},      {"EOF", false, 0},
    };
    for (const auto& k : cases) {
        // The 99 shows that the result is overwritten with 0 on failure as well.
        std::uint64_t v = 99;
        EXPECT_EQ(scanlib::from_string(v, k.text), k.ok) << k.text;
        EXPECT_EQ(v, k.value) << k.text;
    }
}

TEST(QstpErrors, QstplinkErrorText)
{
    const boost::system::error_code ec(32, boost::system::system_category());
    const scanlib::qstplink_error e(ec, "handle_send");
    // what() gives the location and the numeric code, not the system message.
    EXPECT_STREQ(e.what(), "handle_send, code: 32");
    EXPECT_EQ(e.code(), ec);
    // The base keeps Boost's own text.
    EXPECT_EQ(std::string(e.boost::system::system_error::what()).rfind("handle_send: ", 0), 0u);

    // An empty location still keeps the ", code: " separator, and a negative code prints with its
    // sign.
    EXPECT_STREQ(scanlib::qstplink_error(
                     boost::system::error_code(-4, boost::system::generic_category()), "")
                     .what(),
                 ", code: -4");
    EXPECT_STREQ(scanlib::cancelled("Operation canceled").what(), "Operation canceled");
}

TEST(QstpConnection, ConstructorAddressRules)
{
    // An empty host, an empty port after the colon, or both make the constructor throw.
    for (const char* bad : {"qstp://127.0.0.1:/x", "qstp://:20001/x", "qstp://:/x"}) {
        try {
            scanlib::qstp_rconnection c(bad, "", "");
            ADD_FAILURE() << bad;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Invalid address/service syntax.") << bad;
        }
    }
    // Defaults and a port-less authority are fine; nothing is connected yet.
    EXPECT_NO_THROW(scanlib::qstp_rconnection("qstp:/current", "", ""));
    // Port 1 is accepted because the constructor does not connect.
    EXPECT_NO_THROW(scanlib::qstp_rconnection("qstp://localhost/current", "", ""));
}

TEST(QstpConnection, ContinuationText)
{
    struct c {
        const char* given;
        const char* text;
    };
    // The given text splits at its first colon into token and offset. A missing or non-numeric
    // offset becomes 0, so "a:b:3" gives "a:0" because "b:3" is no number. Without any colon the
    // token is dropped as well ("abc" gives ":0").
    for (const auto& k : std::vector<c>{{"", ":0"}, {"abc:7", "abc:7"}, {"abc", ":0"},
                                        {"abc:x", "abc:0"}, {"a:b:3", "a:0"}}) {
        scanlib::qstp_rconnection conn("qstp://127.0.0.1:1/x", k.given, "");
        EXPECT_EQ(conn.continuation(), k.text) << k.given;
    }
    scanlib::qstp_rconnection conn("qstp://127.0.0.1:1/x", "", "");
    // seekg throws on this connection, even to offset 0.
    EXPECT_THROW(conn.seekg(0), std::runtime_error);
}

} // namespace
