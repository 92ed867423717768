// Packet ids, their text form, and the class selectors.
#include "scanlib/pktschema.hpp"
#include "scanlib/streamflags.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

namespace {

using scanlib::package_id;

// Converting an id to unsigned gives its type index: unlisted ids give 0, a sub newer than every
// revision gives the newest revision (27.9 gives 13), and kinds whose type ignores the sub, such
// as 1.x, 65535.x and 65226.x, give one index for every sub.
TEST(PackageId, TypeOfEveryId)
{
    struct row {
        package_id id;
        unsigned type;
    };
    const row rows[] = {
        {{0, 0}, 0},          {{9, 0}, 0},           {{116, 0}, 0},       {{50009, 0}, 0},
        {{156, 0}, 0},        {{65535, 0}, 263},     {{65535, 65535}, 263}, {{65226, 0}, 34},
        {{65226, 60926}, 34}, {{1, 4294967295u}, 75}, {{27, 2}, 11},      {{27, 9}, 13},
        {{1, 5}, 75},         {{61, 0}, 1},          {{50012, 0}, 144},   {{10001, 9}, 116},
        {{10001, 10}, 116},   {{59998, 0}, 252},     {{59999, 3}, 251},   {{21, 2}, 28},
        {{10023, 0}, 0},      {{50107, 0}, 0},       {{65534, 0}, 0},     {{4242, 1}, 0},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(static_cast<unsigned>(r.id), r.type) << r.id.main << "." << r.id.sub;
        // string() returns the name stored for that type index, so 27.9 is named like 27.4.
        EXPECT_EQ(r.id.string(), package_id::name_from_type[r.type].first);
    }
    EXPECT_EQ(package_id(0, 0).string(), "unknown");
    EXPECT_EQ(package_id::name_from_type[0].second, package_id(0, 0));
    // The name map has 267 entries, with "unknown" mapped back to 0.0.
    EXPECT_EQ(package_id::id_from_name.size(), 267u);
    EXPECT_EQ(package_id::id_from_name.at("unknown"), package_id(0, 0));
    EXPECT_EQ(package_id::id_from_name.at("atmosphere_4"), package_id(27, 4));
    EXPECT_EQ(package_id::echo, 51u);
}

std::string written(const package_id& id, bool braceless = false)
{
    std::ostringstream os;
    if (braceless) scanlib::set_tvk_braceless(os);
    // Hex and fixed are set so the test can show that the numbers still come out in decimal and
    // that the flags are restored; the id's main and sub are left in the stream's iword slots.
    os << std::hex << std::fixed << id;
    EXPECT_EQ(os.iword(scanlib::stream_id_main_idx), long(id.main));
    EXPECT_EQ(os.iword(scanlib::stream_id_sub_idx), long(id.sub));
    EXPECT_TRUE(os.flags() & std::ios_base::hex);   // restored
    return os.str();
}

TEST(PackageId, Writing)
{
    // The default form is "name (main.sub)"; braceless is "main, sub"; an unknown id keeps its own
    // numbers, and 27.9 shows its own sub next to the name atmosphere_4.
    EXPECT_EQ(written({1, 0}), "header (1.0)");
    EXPECT_EQ(written({1, 0}, true), "1, 0");
    EXPECT_EQ(written({4242, 1}), "unknown (4242.1)");
    EXPECT_EQ(written({27, 9}), "atmosphere_4 (27.9)");
    std::ostringstream bad;
    // A stream already in a bad state gets nothing written, and its slots stay 0.
    bad.setstate(std::ios_base::badbit);
    bad << package_id(1, 0);
    EXPECT_EQ(bad.iword(scanlib::stream_id_main_idx), 0);
}

// For each input: the expected stream state, the id, the three iword slots after the read, and the
// text left over.
struct read_case {
    const char* text;
    bool braceless;
    bool ok;
    package_id id;
    long main_slot, sub_slot, unknown_slot;
    const char* rest;
};

TEST(PackageId, Reading)
{
    // The name must match the numbers (atmosphere with 27.3 fails), while "unknown" takes any
    // numbers: a known id under that name reads as 0.0 with the unknown slot set to 1. A space
    // before "(" is required, spaces inside the parentheses are allowed, and braceless input needs
    // a comma after the sub as well.
    const read_case cases[] = {
        {"header (1.0) x", false, true, {1, 0}, 1, 0, 0, " x"},
        {"header (1.5) x", false, true, {1, 5}, 1, 5, 0, " x"},
        {"atmosphere (27.3) x", false, false, {}, 0, 0, 0, ""},
        {"unknown (4242.1) x", false, true, {4242, 1}, 4242, 1, 0, " x"},
        {"unknown (27.3) x", false, true, {0, 0}, 27, 3, 1, " x"},
        {"header(1.0) x", false, false, {}, 0, 0, 0, ""},
        {"header ( 1 . 0 ) x", false, true, {1, 0}, 1, 0, 0, " x"},
        {"header (1.0)", false, true, {1, 0}, 1, 0, 0, ""},   // ")" ends it before the end of input
        {"   ", false, false, {}, 0, 0, 0, ""},
        {"27, 3, 5", true, true, {27, 3}, 27, 3, 0, ", 5"},
        {"4242, 1, 7", true, true, {4242, 1}, 4242, 1, 0, ", 7"},
        {"27 3", true, false, {}, 0, 0, 0, ""},
        {"27, 3", true, false, {}, 0, 0, 0, ""},
        {"header [1.0] x", false, false, {}, 0, 0, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::istringstream is(c.text);
        if (c.braceless) scanlib::set_tvk_braceless(is);
        package_id id(7, 7);
        is >> id;
        EXPECT_EQ(static_cast<bool>(is), c.ok);
        // A failed read leaves the id as it was, 7.7 here.
        EXPECT_EQ(id, c.ok ? c.id : package_id(7, 7));
        EXPECT_EQ(is.iword(scanlib::stream_id_main_idx), c.main_slot);
        EXPECT_EQ(is.iword(scanlib::stream_id_sub_idx), c.sub_slot);
        EXPECT_EQ(is.iword(scanlib::stream_unknown_idx), c.unknown_slot);
        if (c.ok) {
            std::string rest(std::istreambuf_iterator<char>(is), {});
            EXPECT_EQ(rest, c.rest);
        }
    }
}

TEST(PackageId, EachReadSetsItsOwnUnknownState)
{
    // The unknown-id state of one read does not carry into the next read
    // from the same stream.
    std::istringstream is("unknown (27.3) header (1.0) unknown (27.3) unknown (4242.1)");
    package_id id;
    is >> id;
    EXPECT_EQ(is.iword(scanlib::stream_unknown_idx), 1);
    is >> id;
    EXPECT_EQ(id, package_id(1, 0));
    // A read of a known name resets the unknown slot to 0.
    EXPECT_EQ(is.iword(scanlib::stream_unknown_idx), 0);
    EXPECT_EQ(is.iword(scanlib::stream_id_main_idx), 1);
    is >> id;
    EXPECT_EQ(is.iword(scanlib::stream_unknown_idx), 1);
    is >> id;
    EXPECT_EQ(id, package_id(4242, 1));
    EXPECT_EQ(is.iword(scanlib::stream_unknown_idx), 0);
    EXPECT_TRUE(is);
}

TEST(PackageId, TextRoundTripOfEveryType)
{
    for (const auto& [name, id] : package_id::name_from_type) {
        std::stringstream ss;
        // Every listed type survives a write followed by a read.
        ss << id << ' ';
        package_id back;
        ss >> back;
        EXPECT_TRUE(ss) << name;
        EXPECT_EQ(back, id);
    }
}

TEST(Selectors, CountsAndRelations)
{
    struct row {
        const char* name;
        std::size_t count;
    };
    // Each class and its member count; "all" covers every one of the 267 names.
    const row rows[] = {{"all", 267},      {"protocol", 20},  {"attribute", 108}, {"instrument", 65},
                        {"data", 65},      {"scan", 103},     {"debug", 16},      {"wave", 19},
                        {"startcond", 25}, {"deprecated", 7}, {"lidar", 36},      {"internal", 28},
                        {"status", 50},    {"ttip", 4},       {"packed", 16},     {"notify", 4},
                        {"legacy", 2},     {"none", 0}};
    scanlib::packet_selector any;
    for (const auto& r : rows) {
        const auto s = scanlib::get_class_selector(r.name);
        EXPECT_EQ(s.count(), r.count) << r.name;
        if (std::string(r.name) != "all") {
            // No class except "all" contains type 0, the unknown type.
            EXPECT_FALSE(s[0]) << r.name;
            any |= s;
        }
    }
    // The union of all classes except "all" is every type but the unknown one.
    EXPECT_EQ(any.count(), 266u);   // every listed type is in some class
    using namespace scanlib;
    // Each check asserts a subset: wave is within scan, lidar within data and scan, packed within
    // lidar, and legacy within status.
    EXPECT_EQ(select_wave & ~select_scan, select_none);
    EXPECT_EQ(select_lidar & ~(select_data & select_scan), select_none);
    EXPECT_EQ(select_packed & ~select_lidar, select_none);
    EXPECT_EQ(select_legacy & ~select_status, select_none);
    for (unsigned t = 167; t <= 182; ++t) EXPECT_TRUE(select_packed[t]);
    EXPECT_TRUE(select_scan[package_id::atmosphere]);
    EXPECT_FALSE(select_scan[package_id::IMU_data]);
    EXPECT_TRUE(select_startcond[package_id::sbl_dg_header_hr]);
}

TEST(Selectors, LookupByName)
{
    using scanlib::get_class_selector;
    // Names must match exactly and are case-sensitive; anything else gives select_none.
    EXPECT_EQ(get_class_selector("ALL"), scanlib::select_none);
    EXPECT_EQ(get_class_selector(" all"), scanlib::select_none);
    EXPECT_EQ(get_class_selector(""), scanlib::select_none);
    // Only the text up to the first NUL counts, so "all\0more" selects all.
    EXPECT_EQ(get_class_selector(std::string("all\0more", 8)), scanlib::select_all);
    EXPECT_EQ(get_class_selector(std::string("scan")), scanlib::select_scan);
    // A null char pointer must throw logic_error.
    EXPECT_THROW(get_class_selector(static_cast<const char*>(nullptr)), std::logic_error);
}

} // namespace
