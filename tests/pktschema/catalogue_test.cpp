// Generic checks of every packet type, driven by the catalogue.
#include "scanlib/pktschema.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using scanlib::package_id;
using scanlib::detail::payload_kind;

// One read value: bit position (relative to its record for record fields),
// width and the value's bytes.
struct raw_value {
    unsigned pos;
    unsigned bits;
    std::uint64_t raw;
    bool operator==(const raw_value&) const = default;
};

struct collector {
    std::vector<raw_value>* out;
    const unsigned* base = nullptr;   // when set: positions counted from this word
    std::vector<raw_value>* layout = nullptr;   // {absolute first bit, width} of every field read

    template <class V, class B, unsigned O, class It, class... R>
    void operator()(const binary::field<V, B, O, It, R...>& f) const
    {
        const V v = f.get();
        std::uint64_t raw = 0;
        std::memcpy(&raw, &v, sizeof v);
        out->push_back({f.position(), B::bits, raw});
        if (layout) layout->push_back({unsigned(f.words() - base) * 32 + f.position(), B::bits, 0});
    }
    template <class V, unsigned N, class B, unsigned O, class It>
    void operator()(const binary::array<V, N, B, O, It>& a) const
    {
        for (unsigned i = 0; i < N; ++i) (*this)(a[i]);
    }
    template <class It, template <class> class Rec, unsigned S, unsigned E>
    void operator()(const scanlib::detail::sequence<It, Rec, S, E>& s) const
    {
        out->push_back({S, E, s.size()});
        for (std::uint64_t i = 0; i < s.capacity(); ++i) {
            auto r = s[i];
            Rec<It>::members(*this, r);
        }
    }
    template <class It>
    void operator()(const scanlib::detail::utf8_text<It>& t) const
    {
        out->push_back({32, 0, t.size()});
        for (std::size_t k = 0; k < t.size(); ++k) out->push_back({32 + 8 * unsigned(k), 8, std::uint64_t(t[k])});
    }
};

template <class View>
std::vector<raw_value> collect(const View& v, std::vector<raw_value>* layout = nullptr)
{
    std::vector<raw_value> out;
    View::members(collector{&out, v.words(), layout}, v);
    return out;
}

template <class View>
void expect_no_record_past_end(const View& v)
{
    if constexpr (View::kind == payload_kind::sequence) {
        EXPECT_THROW(v.seq[v.seq.capacity()], std::out_of_range);
    }
}

// Reads every member of type t over [b, e); false when binding refused the range.
bool collect_type(unsigned t, const unsigned* b, const unsigned* e, std::vector<raw_value>& out)
{
    switch (t) {
#define SCANLIB_COLLECT(index, name)                                                                   \
    case index: {                                                                                      \
        try {                                                                                          \
            const scanlib::name<const unsigned*> v(b, e);                                              \
            out = collect(v);                                                                          \
            expect_no_record_past_end(v);                                                              \
        } catch (const std::range_error&) {                                                            \
            return false;                                                                              \
        }                                                                                              \
        return true;                                                                                   \
    }
        SCANLIB_PACKET_TYPES(SCANLIB_COLLECT)
#undef SCANLIB_COLLECT
    }
    ADD_FAILURE() << "no type " << t;
    return false;
}

std::vector<unsigned> random_words(std::size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::vector<unsigned> w(n);
    for (auto& x : w) x = static_cast<unsigned>(gen());
    return w;
}

// What one type shows when bound and copied; checked by check_report so that
// the per-type template code stays small.
struct type_report {
    std::string name;
    unsigned type_index, main_id, sub_id, min_words;
    payload_kind kind;
    unsigned long element_limit;
    std::size_t size_at_min = 0;
    std::string below_min_error;
    std::vector<raw_value> read, read_back;
    std::size_t read_size = 0, write_size = 0;
    std::vector<unsigned> written, written_from_copy;
    std::vector<raw_value> layout;   // absolute first bit and width of every field
};

template <template <class> class P>
[[gnu::noinline]] type_report report_type()
{
    using R = P<const unsigned*>;
    using W = P<unsigned*>;
    using Value = P<void>;
    type_report rep;
    rep.name = R::name;
    rep.type_index = R::type_index;
    rep.main_id = R::main_id;
    rep.sub_id = R::sub_id;
    rep.min_words = R::min_words;
    rep.kind = R::kind;
    rep.element_limit = R::element_limit;

    std::vector<unsigned> zeros(R::min_words + 1, 0);
    rep.size_at_min = R(zeros.data(), zeros.data() + R::min_words).size_in_words();
    if (R::min_words > 0) {
        try {
            const R v(zeros.data(), zeros.data() + R::min_words - 1);
        } catch (const std::range_error& e) {
            rep.below_min_error = e.what();
        }
    }
    // Read, copy into a value record, write into a fresh buffer, read again.
    const std::size_t n = R::min_words + 3;
    const auto src = random_words(n, R::type_index);
    const R r(src.data(), src.data() + n);
    const Value value(r);
    rep.written.assign(n, 0);
    W w(rep.written.data(), rep.written.data() + n);
    w = value;
    rep.read = collect(r, &rep.layout);
    rep.read_back = collect(R(rep.written.data(), rep.written.data() + n));
    rep.read_size = r.size_in_words();
    rep.write_size = w.size_in_words();
    // A value record copies as plain data.
    const Value copy = value;
    rep.written_from_copy.assign(n, 0);
    W w2(rep.written_from_copy.data(), rep.written_from_copy.data() + n);
    w2 = copy;
    return rep;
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
    const type_report reports[] = {
#define SCANLIB_REPORT(index, name) report_type<scanlib::name>(),
        SCANLIB_PACKET_TYPES(SCANLIB_REPORT)
#undef SCANLIB_REPORT
    };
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
