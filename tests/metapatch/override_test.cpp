// The header override inside the buffered read: header packets in, override
// text, packets out, read through a connection that delivers 1 to 3 bytes a
// call; and a data file with its ".pxp" side file.
#include "../connection/test_support.hpp"
#include "scanlib/metapatch.hpp"
#include "scanlib/ramsink.hpp"
#include "scanlib/tvkflow.hpp"

#include <boost/property_tree/json_parser.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using scanlib::package_id;
using packet = std::pair<package_id, std::vector<unsigned>>;

unsigned chars(const char* s)
{
    unsigned w = 0;
    for (unsigned k = 0; k < 4 && s[k]; ++k) w |= unsigned(static_cast<unsigned char>(s[k])) << (8 * k);
    return w;
}

// ctx_id is the context_end id used below; a context_end whose word is 0x00010000 ends the header.
const package_id header_id(1, 0), pps_id(70, 0), ctx_id(21, 1);
package_id meas_id() { return package_id::name_from_type[package_id::meas_start].second; }

packet header_packet()
{
    std::vector<unsigned> w(12, 0u);
    w[0] = chars("TYPE");
    w[4] = chars("two");
    w[8] = chars("S123");
    return {header_id, w};
}
packet pps(unsigned a, unsigned b) { return {pps_id, {a, 0, b, 0}}; }
packet meas() { return {meas_id(), {}}; }
packet ctx(std::vector<unsigned> w, package_id id = ctx_id) { return {id, std::move(w)}; }

// The stream lives in its own scope so it is closed and gone before the bytes are copied out.
std::string encode(const std::vector<packet>& packets)
{
    std::vector<char> bytes;
    {
        scanlib::tvk_ostream os;
        os.wrcon(std::make_shared<scanlib::mem_wconnection>(bytes));
        for (const auto& p : packets) {
            os << p.first
               << scanlib::tvk_packet(p.first, p.second.data(), p.second.data() + p.second.size());
        }
        os.close();
    }
    return std::string(bytes.begin(), bytes.end());
}

// Reads id and packet pairs until reading an id fails, copying each packet's words out of its
// range.
std::vector<packet> decode(std::shared_ptr<scanlib::basic_rconnection> c)
{
    scanlib::tvk_istream is;
    is.rdcon(std::move(c));
    std::vector<packet> out;
    package_id id;
    scanlib::tvk_packet p;
    while (is >> id) {
        is >> p;
        out.emplace_back(id, std::vector<unsigned>(p.begin, p.end));
    }
    return out;
}

// The override text goes to the connection itself, which applies it while the bytes are read, so
// decode sees the packets already changed.
std::vector<packet> overridden(const std::vector<packet>& in, const std::string& text)
{
    return decode(std::make_shared<testsupport::chunked_rconnection>(encode(in), std::vector<std::size_t>{1, 2, 3},
                                                                     text));
}

// Holds a single append entry, so pps(9, 10) is inserted right before the packet that ends the
// header.
const std::string append_pps = R"({"packets": [{"new_packet": {"ID": [70, 0], "content": [9, 10]}}]})";

// The packets after meas_start (tail) must come out unchanged in every row. A file_verification
// entry that never matches, such as field 0 "99", leaves everything as it was, appends included.
// Packets before verification is complete pass unchanged. In the "one entry twice" row, pps(1, 2)
// and pps(3, 4) are kept and only pps(5, 6) is replaced, although 9.9 never appears in the input.
// In the "second packet" row, pps(1, 2) completes the check and pps(3, 4) is the one replaced.
TEST(HeaderOverride, RowsOfHeaderAndText)
{
    const std::vector<packet> tail = {pps(100, 101), pps(102, 103)};
    const auto with_tail = [&](std::vector<packet> v) {
        v.insert(v.end(), tail.begin(), tail.end());
        return v;
    };
    const struct {
        const char* what;
        std::vector<packet> in;
        std::string text;
        std::vector<packet> out;
    } rows[] = {
        {"no entries", with_tail({header_packet(), pps(1, 2), meas()}), "{}",
         with_tail({header_packet(), pps(1, 2), meas()})},
        {"append before meas_start", with_tail({header_packet(), pps(1, 2), meas()}), append_pps,
         with_tail({header_packet(), pps(1, 2), pps(9, 10), meas()})},
        {"context_end 0/1 ends the header, others rewritten with one word",
         with_tail({header_packet(), ctx({0x00020003u, 7}), pps(1, 2), ctx({0x00010000u})}), append_pps,
         with_tail({header_packet(), ctx({0x00020003u}), pps(1, 2), pps(9, 10), ctx({0x00010000u})})},
        {"verification incomplete: nothing changes", with_tail({header_packet(), pps(1, 2), meas()}),
         R"({"file_verification": [{"ID": [1, -1], "contentID": []}, {"ID": [70, 0], "contentID": [[0, "99"]]}],
             "packets": [{"existing_packet_identification": {"ID": [70, 0], "contentID": []}},
                         {"new_packet": {"ID": [70, 0], "content": [9, 10]}}]})",
         with_tail({header_packet(), pps(1, 2), meas()})},
        {"verification completed by one entry twice", with_tail({header_packet(), pps(1, 2), pps(3, 4), pps(5, 6), meas()}),
         R"({"file_verification": [{"ID": [70, -1], "contentID": []}, {"ID": [9, 9], "contentID": []}],
             "packets": [{"existing_packet_identification": {"ID": [70, 0], "contentID": []},
                          "new_packet": {"ID": [70, 0], "content": [7, 8]}}]})",
         with_tail({header_packet(), pps(1, 2), pps(3, 4), pps(7, 8), meas()})},
        {"verification completed by the second packet", with_tail({header_packet(), pps(1, 2), pps(3, 4), meas()}),
         R"({"file_verification": [{"ID": [70, 0], "contentID": [[1, "2"]]}],
             "packets": [{"existing_packet_identification": {"ID": [70, 0], "contentID": []},
                          "new_packet": {"ID": [70, 0], "content": [7, 8]}},
                         {"new_packet": {"ID": [70, 0], "content": [9, 10]}}]})",
         with_tail({header_packet(), pps(1, 2), pps(7, 8), pps(9, 10), meas()})},
        {"removal by content", with_tail({header_packet(), pps(1, 2), pps(3, 4), meas()}),
         R"({"packets": [{"existing_packet_identification": {"ID": [70, 0], "contentID": [[0, "3"]]}}]})",
         with_tail({header_packet(), pps(1, 2), meas()})},
        {"input ending in the header", {header_packet(), pps(1, 2)}, append_pps, {header_packet(), pps(1, 2)}},
        {"header text changed in its second text and id list", with_tail({header_packet(), meas()}),
         R"({"packets": [{"existing_packet_identification": {"ID": [1, 0], "contentID": [[0, "TYPE"]]},
             "new_packet": {"ID": [1, 0], "content": ["TYPE", "new", "S123", 0, 70]}}]})",
         with_tail({{header_id, {chars("TYPE"), 0, 0, 0, chars("new"), 0, 0, 0, chars("S123"), 0, 0, 0, 70u << 16}},
                    meas()})},
    };
    // When the input stops before meas_start, the "input ending in the header" row shows that
    // pending appends are dropped, not written.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(overridden(row.in, row.text), row.out);
    }
}

// A JSON text with 63 arrays nested inside an object still parses, while 64 throw
// json_parser_error, as does 100000-deep nesting at the top level.
TEST(HeaderOverride, Failures)
{
    const std::vector<packet> in = {header_packet(), pps(1, 2), meas(), pps(3, 4)};
    EXPECT_THROW(overridden(in, "{\"packets\": ["), boost::property_tree::json_parser_error);
    EXPECT_THROW(overridden(in, std::string(100000, '[') + std::string(100000, ']')),
                 boost::property_tree::json_parser_error);
    EXPECT_THROW(overridden(in, "{\"a\": " + std::string(64, '[') + std::string(64, ']') + "}"),
                 boost::property_tree::json_parser_error);
    EXPECT_NO_THROW(overridden(in, "{\"a\": " + std::string(63, '[') + std::string(63, ']') + "}"));
    // A removed header leaves an output that does not start with a header.
    EXPECT_THROW(overridden(in, R"({"packets": [{"existing_packet_identification": {"ID": [1, 0], "contentID": []}}]})"),
                 std::runtime_error);
    // A context_end with the wrong sub is refused by the stream with both ids in its message, and
    // one with no words is refused by the override.
    try {
        overridden({header_packet(), ctx({0x10000u}, package_id(21, 2)), meas()}, "{}");
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "tvk_istream: id mismatch: expected 21.1 got 21.2");
    }
    try {
        overridden({header_packet(), ctx({}), meas()}, "{}");
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "metapatch: context_end packet without payload");
    }
}

// Real data files read by name, with and without a ".pxp" side file: the
// override applies, and a stream that ends inside its header, or with the
// packet that ends it, ends exactly as it does without the side file.
TEST(HeaderOverride, SideFileOfADataFile)
{
    // The data file and its side file share a base name, and the side file's ".pxp" name is what
    // gets picked up when the data file is opened by name.
    const std::string base = ::testing::TempDir() + "override_side_file";
    const std::string data = base + ".tvk", side = base + ".pxp";
    const std::vector<packet> header_pps_meas = {header_packet(), pps(1, 2), meas()};
    const struct {
        const char* what;
        std::vector<packet> in;
        const char* text;  // null: no side file
        std::vector<packet> out;
    } rows[] = {
        {"packets after the header", {header_packet(), pps(1, 2), meas(), pps(3, 4)}, append_pps.c_str(),
         {header_packet(), pps(1, 2), pps(9, 10), meas(), pps(3, 4)}},
        {"ends in the header", {header_packet(), pps(1, 2)}, "{}", {header_packet(), pps(1, 2)}},
        {"ends in the header, with an append", {header_packet(), pps(1, 2)}, append_pps.c_str(),
         {header_packet(), pps(1, 2)}},
        {"ends with the packet that ends the header", header_pps_meas, "{}", header_pps_meas},
        {"ends with the packet that ends the header, with an append", header_pps_meas, append_pps.c_str(),
         {header_packet(), pps(1, 2), pps(9, 10), meas()}},
        {"header only", {header_packet()}, "{}", {header_packet()}},
        {"ends in the header, no side file", {header_packet(), pps(1, 2)}, nullptr, {header_packet(), pps(1, 2)}},
        {"header only, no side file", {header_packet()}, nullptr, {header_packet()}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        {
            scanlib::tvk_ostream os(data, true);
            for (const auto& p : row.in)
                os << p.first << scanlib::tvk_packet(p.first, p.second.data(), p.second.data() + p.second.size());
            os.close();
        }
        // The old side file is removed first so that a previous row's text cannot apply to a row
        // that has none.
        std::remove(side.c_str());
        if (row.text) std::ofstream(side) << row.text;
        std::vector<packet> out;
        // Opening by file name applies the side file without any explicit override call, and no
        // row may throw even when the stream ends inside the header.
        ASSERT_NO_THROW({
            scanlib::tvk_istream is(data);
            package_id id;
            scanlib::tvk_packet p;
            while (is >> id) {
                is >> p;
                out.emplace_back(id, std::vector<unsigned>(p.begin, p.end));
            }
        });
        EXPECT_EQ(out, row.out);
    }
    std::remove(data.c_str());
    std::remove(side.c_str());
}

} // namespace
