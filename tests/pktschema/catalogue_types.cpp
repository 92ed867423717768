// The per-type code of the catalogue-wide checks, for the types of one
// catalogue part (tests/support/catalogue_parts.hpp).
#include "catalogue.hpp"

#include "../support/catalogue_parts.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

namespace catalogue_test {

namespace {

// Visitor handed to View::members that flattens each member into raw_value entries of {position,
// width, value}; fields give one entry, arrays one per element, record sequences a header entry
// followed by their records' fields, and texts a header entry followed by one entry per character.
struct collector {
    std::vector<raw_value>* out;
    const unsigned* base = nullptr;   // when set: positions counted from this word
    // Filled only by the field overload, with the value slot always 0, so it holds where each
    // field sits and never what it holds.
    std::vector<raw_value>* layout = nullptr;   // {absolute first bit, width} of every field read

    template <class V, class B, unsigned O, class It, class... R>
    void operator()(const binary::field<V, B, O, It, R...>& f) const
    {
        // The value is copied byte for byte into a zeroed 64-bit slot, so floats and signed
        // members compare by their bit pattern; this relies on V being at most 8 bytes.
        const V v = f.get();
        std::uint64_t raw = 0;
        std::memcpy(&raw, &v, sizeof v);
        out->push_back({f.position(), B::bits, raw});
        // The word distance from base times 32 plus the in-word position gives an absolute bit;
        // e.g. a field in word 3 at position 5 gives 101.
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
        // The header entry carries the template bounds S and E and the record count; the loop then
        // runs to capacity rather than size, so records past the counted size are listed as well.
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
        // Character positions always start at 32, wherever the text lies; e.g. the third character
        // (k = 2) is listed at 48.
        for (std::size_t k = 0; k < t.size(); ++k) out->push_back({32 + 8 * unsigned(k), 8, std::uint64_t(t[k])});
    }
};

template <class View>
std::vector<raw_value> collect(const View& v, std::vector<raw_value>* layout = nullptr)
{
    std::vector<raw_value> out;
    // base is the view's first word, so layout positions count from the start of the view.
    View::members(collector{&out, v.words(), layout}, v);
    return out;
}

template <class View>
void expect_no_record_past_end(const View& v)
{
    // Only sequence payloads are checked: indexing exactly at capacity, one past the last record,
    // must throw out_of_range.
    if constexpr (View::kind == payload_kind::sequence) {
        EXPECT_THROW(v.seq[v.seq.capacity()], std::out_of_range);
    }
}

// Uses the same packet template three ways: a read view over const words, a write view over
// mutable words, and a value record (P<void>) built from the read view.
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

    // size_at_min is what a read view over exactly min_words zero words reports.
    std::vector<unsigned> zeros(R::min_words + 1, 0);
    rep.size_at_min = R(zeros.data(), zeros.data() + R::min_words).size_in_words();
    // Binding one word short must throw range_error, whose message is kept; when min_words is 0
    // there is no shorter buffer and below_min_error keeps its default.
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
    // Compared with rep.read, this shows whether read, value copy and write keep every member.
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

// Returns false only when Index belongs to another part, so the caller can tell that the type was
// not handled here; otherwise returns true, with bound false if binding threw range_error, in
// which case out is left as it was.
template <unsigned Index, template <class> class P>
bool collect_if(const unsigned* b, const unsigned* e, std::vector<raw_value>& out, bool& bound)
{
    if constexpr (testsupport::in_this_part(Index)) {
        try {
            const P<const unsigned*> v(b, e);
            out = collect(v);
            expect_no_record_past_end(v);
        } catch (const std::range_error&) {
            bound = false;
            return true;
        }
        bound = true;
        return true;
    } else {
        return false;
    }
}

template <unsigned Index, template <class> class P>
void report_if(std::vector<type_report>& out)
{
    if constexpr (testsupport::in_this_part(Index)) out.push_back(report_type<P>());
}

} // namespace

// Maps the runtime type number t onto a compile-time Index through one case per listed packet
// type; any t not in the list returns false.
template <>
bool collect_type_in<KELVOX_CATALOGUE_PART>(unsigned t, const unsigned* b, const unsigned* e,
                                            std::vector<raw_value>& out, bool& bound)
{
    switch (t) {
#define SCANLIB_COLLECT(index, name)                                                                   \
    case index:                                                                                        \
        return collect_if<index, scanlib::name>(b, e, out, bound);
        SCANLIB_PACKET_TYPES(SCANLIB_COLLECT)
#undef SCANLIB_COLLECT
    default:
        return false;
    }
}

template <>
void report_types<KELVOX_CATALOGUE_PART>(std::vector<type_report>& out)
{
// Appends one report per type of this part, in the order of the type list.
#define SCANLIB_REPORT(index, name) report_if<index, scanlib::name>(out);
    SCANLIB_PACKET_TYPES(SCANLIB_REPORT)
#undef SCANLIB_REPORT
}

} // namespace catalogue_test
