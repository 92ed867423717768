// Generic checks of every packet type, driven by the catalogue. The code for
// each type is in catalogue_types.cpp, compiled in parts.
#include "catalogue.hpp"

#include "../support/catalogue_parts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using scanlib::package_id;
using scanlib::detail::payload_kind;
using namespace catalogue_test;

// Reads every member of type t over [b, e); false when binding refused the range.
bool collect_type(unsigned t, const unsigned* b, const unsigned* e, std::vector<raw_value>& out)
{
    bool handled = false, bound = false;
    testsupport::for_each_part([&](auto part) {
        if (testsupport::part_of(t) == part) handled = collect_type_in<part>(t, b, e, out, bound);
    });
    if (handled) return bound;
    ADD_FAILURE() << "no type " << t;
    return false;
}

void check_report(const type_report& rep)
{
    SCOPED_TRACE(rep.name);
    const unsigned t = rep.type_index;
    const auto& layout = scanlib::packet_layouts[t];
    // The type's data agrees with the type table and the layout table.
    EXPECT_EQ(package_id::name_from_type[t].first, rep.name);
    EXPECT_EQ(package_id::name_from_type[t].second, package_id(rep.main_id, rep.sub_id));
    EXPECT_EQ(static_cast<unsigned>(package_id(rep.main_id, rep.sub_id)), t);
    EXPECT_EQ(package_id::id_from_name.at(rep.name), package_id(rep.main_id, rep.sub_id));
    EXPECT_EQ(layout.kind, rep.kind);
    EXPECT_EQ(layout.min_words, rep.min_words);
    EXPECT_EQ(layout.element_limit, rep.element_limit);
    // Binding at the minimum payload covers exactly that many words (a zero
    // text tail only its leading field); one word less is refused by a
    // record sequence.
    EXPECT_EQ(rep.size_at_min, rep.kind == payload_kind::utf8 ? 1u : rep.min_words);
    const char* below = "";
    if (rep.kind == payload_kind::sequence && rep.min_words > 0) below = "Missing data for sequence.";
    if (rep.kind == payload_kind::utf8) below = "Buffer too small for utf8seq.";
    EXPECT_EQ(rep.below_min_error, below);
    // Minimum payload from the layout.
    const unsigned min_words = rep.kind == payload_kind::fixed      ? (layout.extent_bits + 31) / 32
                               : rep.kind == payload_kind::sequence ? (layout.var_start + 31) / 32
                               : rep.kind == payload_kind::utf8     ? 2
                                                                    : 0;
    EXPECT_EQ(rep.min_words, min_words);
    // Fields never overlap; the fixed part ends at the extent (gaps are the
    // reserved ranges), records follow each other without gap from the start.
    unsigned end = 0;
    std::size_t fixed_fields = 0;
    for (const auto& f : rep.layout) {
        if (end <= layout.extent_bits && f.pos < layout.extent_bits) {
            EXPECT_GE(f.pos, end);
            ++fixed_fields;
        } else {
            EXPECT_EQ(f.pos, std::max(end, layout.var_start)) << "record field";
        }
        end = f.pos + f.bits;
    }
    if (rep.kind == payload_kind::fixed) {
        EXPECT_EQ(end, layout.extent_bits);
    }
    if (rep.kind == payload_kind::sequence) {
        const std::size_t n = (32 * (rep.min_words + 3) - layout.var_start) / layout.record_bits;
        if (rep.layout.size() > fixed_fields) {
            EXPECT_EQ(end, layout.var_start + n * layout.record_bits);
        }
    }
    // Every member comes back through the value record.
    EXPECT_EQ(rep.read, rep.read_back);
    if (rep.kind != payload_kind::utf8) {
        EXPECT_EQ(rep.write_size, rep.read_size);
    }
    EXPECT_EQ(rep.written, rep.written_from_copy);
}

TEST(Catalogue, EveryTypeBindsRoundTripsAndMatchesTheTables)
{
    std::vector<type_report> reports;
    testsupport::for_each_part([&](auto part) { report_types<part>(reports); });
    for (const auto& rep : reports) check_report(rep);
}

TEST(Catalogue, EveryRevisionReadsTheMembersOfTheOlderOneIdentically)
{
    int pairs = 0;
    for (unsigned t = 1; t <= 266; ++t) {
        const package_id id = package_id::name_from_type[t].second;
        if (id.sub == 0 || id.main == 65226 || id.main == 65535) continue;
        const unsigned older = package_id(id.main, id.sub - 1);
        SCOPED_TRACE(package_id::name_from_type[t].first);
        ASSERT_NE(older, 0u);
        const std::size_t n = scanlib::packet_layouts[t].min_words;
        const auto words = random_words(n + 1, t);
        std::vector<raw_value> newer_values, older_values;
        ASSERT_TRUE(collect_type(t, words.data(), words.data() + n, newer_values));
        ASSERT_TRUE(collect_type(older, words.data(), words.data() + n, older_values));
        ASSERT_LE(older_values.size(), newer_values.size());
        EXPECT_TRUE(std::equal(older_values.begin(), older_values.end(), newer_values.begin()));
        ++pairs;
    }
    EXPECT_EQ(pairs, 67);
}

// Under AddressSanitizer a read past the one-word buffer fails the test.
TEST(Catalogue, EveryViewOverOneWordReadsNothingBeyondIt)
{
    for (unsigned t = 1; t <= 266; ++t) {
        SCOPED_TRACE(package_id::name_from_type[t].first);
        const auto one = std::make_unique<unsigned[]>(1);
        one[0] = 0xFFFFFFFFu;
        std::vector<raw_value> values;
        const bool bound = collect_type(t, one.get(), one.get() + 1, values);
        const auto& layout = scanlib::packet_layouts[t];
        const bool refused = (layout.kind == payload_kind::sequence && layout.var_start > 32) ||
                             layout.kind == payload_kind::utf8;
        EXPECT_EQ(bound, !refused);
        // Members past the word read as zero.
        for (const auto& v : values)
            if (layout.kind == payload_kind::fixed && v.pos >= 32) {
                EXPECT_EQ(v.raw, 0u) << "bit " << v.pos;
            }
    }
}

TEST(Catalogue, KindsAndLimitsPerTable)
{
    int counts[4] = {};
    for (unsigned t = 1; t <= 266; ++t) ++counts[static_cast<int>(scanlib::packet_layouts[t].kind)];
    EXPECT_EQ(counts[static_cast<int>(payload_kind::sequence)], 75);
    EXPECT_EQ(counts[static_cast<int>(payload_kind::utf8)], 1);
    EXPECT_EQ(counts[static_cast<int>(payload_kind::none)], 15);
    EXPECT_EQ(counts[static_cast<int>(payload_kind::fixed)], 175);
    EXPECT_EQ(scanlib::scan_segments_fov_info::element_limit, 3u);
    EXPECT_EQ(scanlib::tvk_parameters_info::element_limit, 4194304u);
    EXPECT_EQ(scanlib::header_info::element_limit, 254u);
    EXPECT_EQ(scanlib::device_geometry_info::element_limit, 8u);
    EXPECT_EQ(scanlib::wfm_dg_shp_info::element_limit, 8192u);
}

} // namespace
