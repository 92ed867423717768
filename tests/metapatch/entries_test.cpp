// Matching header packets against override entries, building new packets,
// quoting values, appending.
#include "scanlib/metapatch.hpp"
#include "scanlib/ramsink.hpp"
#include "scanlib/tvkflow.hpp"

#include <boost/property_tree/json_parser.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace pt = boost::property_tree;
using scanlib::package_id;
using scanlib::tvk_packet;

// Wraps read_json so each test can build a property tree from inline text; malformed text throws
// json_parser_error, which the tests use as a parse failure rather than an entry error.
pt::ptree json(const std::string& text)
{
    std::istringstream is(text);
    pt::ptree t;
    pt::read_json(is, t);
    return t;
}

// Packs up to four characters into one word, first character in the low byte, and stops at the
// terminating zero; "a b" gives 'a' | ' ' << 8 | 'b' << 16 with a zero top byte, and longer text
// keeps only its first four characters.
unsigned chars(const char* s)
{
    unsigned w = 0;
    for (unsigned k = 0; k < 4 && s[k]; ++k) w |= unsigned(static_cast<unsigned char>(s[k])) << (8 * k);
    return w;
}

tvk_packet make(package_id id, std::vector<unsigned> w) { return tvk_packet(id, w.data(), w.data() + w.size()); }

// Builds a header packet with id 1.0 whose three texts sit at words 0, 4 and 8, with the given
// record words after the twelve fixed words; parse_tvk_fields reads the default "a b" as "ab".
tvk_packet header(const char* first = "TYPE", const char* second = "a b", const char* third = "S123",
                  std::vector<unsigned> records = {})
{
    // The twelve words are three four-word text slots, and only the first word of each is filled
    // here, so this helper cannot make a text longer than four characters.
    std::vector<unsigned> w(12, 0u);
    w[0] = chars(first);
    w[4] = chars(second);
    w[8] = chars(third);
    w.insert(w.end(), records.begin(), records.end());
    return make(package_id(1, 0), w);
}

// Packets with this id carry four words with the values at words 0 and 2, so a content of [7, "8"]
// becomes {7, 0, 8, 0}, and the field texts are the decimal values 5 and 6 for {5, 0, 6, 0}.
const package_id pps_id(70, 0);
// Takes the id paired with meas_start in the library's name_from_type table, so the tests follow
// whatever id the library uses for it.
package_id meas_id() { return package_id::name_from_type[package_id::meas_start].second; }

// Returns the message of a std::exception thrown by f, or "" when f returns; exceptions of other
// types pass through uncaught.
std::string error_of(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST(OverrideEntries, FieldTexts)
{
    EXPECT_EQ(parse_tvk_fields(package_id(1, 0), header()), (std::vector<std::string>{"TYPE", "ab", "S123", ""}));
    EXPECT_EQ(parse_tvk_fields(meas_id(), make(meas_id(), {})),
              (std::vector<std::string>{std::to_string(meas_id().main), std::to_string(meas_id().sub)}));
    EXPECT_EQ(parse_tvk_fields(package_id(9, 0), make(package_id(9, 0), {1, 0x2a})),
              (std::vector<std::string>{"0x1", "0x2a"}));
}

// An ID whose sub is -1 matches any sub. Pairs with index -1 and empty pairs do not fail the
// match. An entry with the packet's id whose content fails gives false even when a later entry
// with the same id has no conditions. The 9.9 entry in the last row has no contentID at all and is
// passed over without error.
TEST(OverrideEntries, Verified)
{
    const tvk_packet h = header();
    const tvk_packet pps = make(pps_id, {5, 0, 6, 0});
    const struct {
        const char* text;
        package_id id;
        const tvk_packet* packet;
        bool result;
    } rows[] = {
        {R"([{"ID": [1, -1], "contentID": []}])", {1, 0}, &h, true},
        {R"([{"ID": [1], "contentID": []}])", {1, 0}, &h, false},           // [1] is 1.1
        {R"([{"ID": [70], "contentID": []}])", pps_id, &pps, false},
        {R"([{"ID": [], "contentID": []}])", {1, 0}, &h, false},            // no elements: -1
        {R"([{"ID": "1", "contentID": []}])", {1, 0}, &h, false},           // a scalar: -1
        {R"([{"ID": [1, 0], "contentID": [[1, "ab"], [-1, "x"], []]}])", {1, 0}, &h, true},
        {R"([{"ID": [1, 0], "contentID": [[1, "a b"]]}])", {1, 0}, &h, false},
        {R"([{"ID": [1, 0], "contentID": [[0, "X"]]}, {"ID": [1, 0], "contentID": []}])", {1, 0}, &h, false},
        {R"([{"ID": [9, 9]}, {"ID": [70, 0], "contentID": [[1, "6"]]}])", pps_id, &pps, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        // read_json wants an object at the top, so each array is wrapped as the value of "v" and
        // taken back out with get_child.
        pt::ptree t = json(R"({"v": )" + std::string(r.text) + "}").get_child("v");
        EXPECT_EQ(verified(r.id, *r.packet, t), r.result);
    }
    // Replaced shows that [0, "9"] alone is only a miss, so it is the pair [2, "x"] that raises
    // here, with index 2 past the two pps fields, even though field 0 has already failed to match.
    pt::ptree bad = json(R"({"v": [{"ID": [70, 0], "contentID": [[0, "9"], [2, "x"]]}]})").get_child("v");
    EXPECT_EQ(error_of([&] { verified(pps_id, pps, bad); }), "error: bad contentID in pxp file");
    // Once an entry's ID matches the packet, its contentID key is required, and get_child throws
    // ptree_bad_path when it is absent.
    pt::ptree missing = json(R"({"v": [{"ID": [70, 0]}]})").get_child("v");
    EXPECT_THROW(verified(pps_id, pps, missing), pt::ptree_bad_path);
}

// Each row gives the entry list, the input packet, the expected return, the expected packet, how
// many entries remain in the list afterwards, and an expected error. In the second row the first
// entry misses because field 0 is 1, not 9; the second entry matches through sub -1, is taken out
// of the list, and its "8" string counts as a number. An empty new_packet removes the packet and
// returns false. An entry without existing_packet_identification stays in the list untouched. In
// the header rows the numbers 5 and 70 pack into the single record word (70 << 16) | 5.
TEST(OverrideEntries, Replaced)
{
    const struct {
        const char* what;
        std::string entries;
        tvk_packet in;
        bool result;
        tvk_packet out;
        std::size_t left;
        std::string error;
    } rows[] = {
        {"no entries", "[]", make(pps_id, {1, 0, 2, 0}), true, make(pps_id, {1, 0, 2, 0}), 0, ""},
        {"replaced, second entry after a content miss",
         R"([{"existing_packet_identification": {"ID": [70, 0], "contentID": [[0, "9"]]}, "new_packet": {"ID": [70, 0], "content": [3, 3]}},
             {"existing_packet_identification": {"ID": [70, -1], "contentID": [[0, "1"]]}, "new_packet": {"ID": [70, 0], "content": [7, "8"]}}])",
         make(pps_id, {1, 0, 2, 0}), true, make(pps_id, {7, 0, 8, 0}), 1, ""},
        {"removed", R"([{"existing_packet_identification": {"ID": [70, 0], "contentID": []}, "new_packet": {}}])",
         make(pps_id, {1, 0, 2, 0}), false, tvk_packet(), 0, ""},
        {"append entry skipped", R"([{"new_packet": {"ID": [70, 0], "content": [3, 3]}}])", make(pps_id, {1, 0, 2, 0}),
         true, make(pps_id, {1, 0, 2, 0}), 1, ""},
        {"header: second text and records may change",
         R"([{"existing_packet_identification": {"ID": [1, 0], "contentID": []}, "new_packet": {"ID": [1, 0], "content": ["TYPE", "x", "S123", 5, 70]}}])",
         header(), true, header("TYPE", "x", "S123", {(70u << 16) | 5u}), 0, ""},
        {"header: first text full length kept",
         R"([{"existing_packet_identification": {"ID": [1, 0], "contentID": []}, "new_packet": {"ID": [1, 0], "content": ["ABCDEFGHIJKLMNOP", "x", "S123"]}}])",
         [] { tvk_packet h = header(); for (unsigned k = 0; k < 4; ++k) h.words[k] = chars("ABCD") + 0x04040404u * k; h = make(h.id, h.words); return h; }(),
         true, tvk_packet(), 0, ""},
        {"header: serial number changed",
         R"([{"existing_packet_identification": {"ID": [1, 0], "contentID": []}, "new_packet": {"ID": [1, 0], "content": ["TYPE", "x", "S999"]}}])",
         header(), true, tvk_packet(), 0, "error: cannot modify serial number or instrument type"},
        {"header in place of another packet",
         R"([{"existing_packet_identification": {"ID": [70, 0], "contentID": []}, "new_packet": {"ID": [1, 0], "content": ["TYPE", "x", "S123"]}}])",
         make(pps_id, {1, 0, 2, 0}), true, tvk_packet(), 0, "error: cannot replace arbitrary package with a header package"},
        {"unknown new id",
         R"([{"existing_packet_identification": {"ID": [70, 0], "contentID": []}, "new_packet": {"ID": [9, 0], "content": [1]}}])",
         make(pps_id, {1, 0, 2, 0}), true, tvk_packet(), 0, "error: unknown id for new packet in pxp file"},
        {"one value too few",
         R"([{"existing_packet_identification": {"ID": [70, 0], "contentID": []}, "new_packet": {"ID": [70, 0], "content": [1]}}])",
         make(pps_id, {1, 0, 2, 0}), true, tvk_packet(), 0, "override: content does not match packet id"},
        {"a char text given as a number: the new header reads empty",
         R"([{"existing_packet_identification": {"ID": [1, 0], "contentID": []}, "new_packet": {"ID": [1, 0], "content": ["TYPE", 12, "S123"]}}])",
         header(), true, tvk_packet(), 0, "Missing data for sequence."},
    };
    // Rows with a default-id expected packet check only the return value and what is left in the
    // list, or only the error.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        pt::ptree entries = json(R"({"v": )" + r.entries + "}").get_child("v", pt::ptree());
        // replaced takes the id and the packet by reference and may rewrite both, so the row's
        // input is copied first.
        package_id id = r.in.id;
        tvk_packet p = r.in;
        if (!r.error.empty()) {
            EXPECT_EQ(error_of([&] { replaced(id, p, entries); }), r.error);
            continue;
        }
        EXPECT_EQ(replaced(id, p, entries), r.result);
        EXPECT_EQ(entries.size(), r.left);
        if (r.result && r.out.id != package_id()) {
            EXPECT_EQ(id, r.out.id);
            // A packet whose words vector is empty is compared through its begin/end range
            // instead, so an untouched packet and a rebuilt one are both checked.
            EXPECT_EQ(p.words.empty() ? std::vector<unsigned>(p.begin, p.end) : p.words, r.out.words);
        }
    }
}

// Number forms such as "1.", NaN, "-Infinity" and "nan(ab)" stay bare. Hexadecimal, a dangling
// exponent, empty text, and text with a leading or trailing space all get double quotes.
TEST(OverrideEntries, Quote)
{
    for (const char* same : {"12", "-1.5e3", "1.", "NaN", "-Infinity", "nan(ab)"}) EXPECT_EQ(quote(same), same);
    for (const char* quoted : {"abc", "1e", "0x10", "", " 1", "1 "})
        EXPECT_EQ(quote(quoted), '"' + std::string(quoted) + '"') << quoted;
}

// The 300 record words each hold 70 << 16 after the twelve fixed words. A packet of only eleven
// words is short of the fixed part, and the cast reports that as missing sequence data.
TEST(OverrideEntries, TypedHeaderCopy)
{
    const std::vector<unsigned> records(300, 0x00460000u);
    const auto h = scanlib::tvk_cast<scanlib::header<void>>(header("TYPE", "a", "S123", records));
    EXPECT_EQ(h.seq.size(), 300u);
    EXPECT_EQ(std::string(h.f1.data(), 4), "TYPE");
    EXPECT_EQ(error_of([] { scanlib::tvk_cast<scanlib::header<void>>(make(package_id(1, 0), std::vector<unsigned>(11))); }),
              "Missing data for sequence.");
}

TEST(OverrideEntries, InsertAtEnd)
{
    // Writes the entries through insert_at_end into memory and returns the byte count, so a
    // nonzero result means something was appended.
    const auto run = [](const std::string& text) {
        std::vector<char> bytes;
        pt::ptree entries = json(R"({"v": )" + text + "}").get_child("v");
        scanlib::tvk_ostream os;
        os.wrcon(std::make_shared<scanlib::mem_wconnection>(bytes));
        os << insert_at_end{entries};
        os.close();
        return bytes.size();
    };
    // Only new_packet entries with a known id produce output. The empty new_packet and the entry
    // holding only existing_packet_identification pass without error, and meas_start may be
    // appended with no content.
    EXPECT_GT(run(R"([{"new_packet": {"ID": [70, 0], "content": [1, 2]}}, {"new_packet": {}},
                      {"existing_packet_identification": {"ID": [70, 0], "contentID": []}},
                      {"new_packet": {"ID": [)" + std::to_string(meas_id().main) + ", " + std::to_string(meas_id().sub) +
                  R"(], "content": []}}])"),
              0u);
    EXPECT_EQ(run("[]"), 0u);
    EXPECT_EQ(error_of([&] { run(R"([{"new_packet": {"ID": [1, 0], "content": []}}])"); }),
              "error: cannot append a new header packet");
    EXPECT_EQ(error_of([&] { run(R"([{"new_packet": {"ID": [9, 0], "content": []}}])"); }),
              "error: unknown id for new packet in pxp file");
    // A content one value short for pps surfaces as the stream's id-mismatch error, and a missing
    // content key throws ptree_bad_path.
    EXPECT_NE(error_of([&] { run(R"([{"new_packet": {"ID": [70, 0], "content": [1]}}])"); }).find("id mismatch"),
              std::string::npos);
    EXPECT_THROW(run(R"([{"new_packet": {"ID": [70, 0]}}])"), pt::ptree_bad_path);
}

} // namespace
