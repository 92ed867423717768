// Runs the text reader of a packet type chosen at run time, as the text
// dispatch does: over a buffer of the type's working size; and the round trip
// of one packet through its writer and its reader.
#pragma once

#include "scanlib/pktprinter.hpp"
#include "scanlib/pktreaders.hpp"
#include "scanlib/streamflags.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace testsupport {

using scanlib::package_id;

// True for the packet types with a generated text reader.
inline bool has_reader(unsigned type)
{
    switch (type) {
#define TESTSUPPORT_CASE(index, name) case index:
        SCANLIB_READER_PACKET_TYPES(TESTSUPPORT_CASE)
#undef TESTSUPPORT_CASE
        return true;
    default:
        return false;
    }
}

inline bool has_sequence(unsigned type)
{
    return scanlib::packet_layouts.at(type).kind == scanlib::detail::payload_kind::sequence;
}

// Payload words a reader of the type is handed: one word beyond the end of
// the fixed part, or beyond the element limit's records; 7 for
// sbl_dg_header_hr.
inline std::size_t working_size(unsigned type)
{
    const auto& l = scanlib::packet_layouts.at(type);
    if (type == package_id::sbl_dg_header_hr) return 7;
    if (l.kind == scanlib::detail::payload_kind::sequence)
        return static_cast<std::size_t>((l.var_start + std::uint64_t{l.element_limit} * l.record_bits) / 32 + 1);
    return l.extent_bits / 32 + 1;
}

struct read_outcome {
    std::ios_base::iostate state = std::ios_base::goodbit;
    std::uint64_t count = 0;      // element_count (sequence types)
    std::uint64_t highest = 0;    // highest_index
    bool touched = false;
    std::uint64_t capacity = 0;   // records that fit under the view
    std::size_t kept = 0;         // words the packet occupies afterwards
};

namespace detail {

template <class View>
read_outcome run_reader(std::istream& is, unsigned* words, std::size_t n)
{
    View v(words, words + n);
    is >> v;
    read_outcome o;
    o.state = is.rdstate();
    if constexpr (requires { v.seq; }) {
        o.count = v.seq.element_count;
        o.highest = v.seq.highest_index;
        o.touched = v.seq.touched;
        o.capacity = v.seq.capacity();
    }
    o.kept = v.size_in_words();
    return o;
}

template <class F>
std::uint64_t raw_bits(const F& f)
{
    return binary::detail::fetch<F::bits>(f.words(), f.position());
}

// Makes a packet printable in a form that reads back: finite floats, no
// double quote inside a char text.
struct sanitize {
    template <class F>
        requires scanlib::detail::is_field<F>::value
    void operator()(F& f) const
    {
        using V = typename F::value_type;
        if constexpr (std::is_floating_point_v<V>)
            if (!std::isfinite(f.get())) f = V(1.25);
    }
    template <class V, unsigned N, class B, unsigned O, class It>
    void operator()(binary::array<V, N, B, O, It>& a) const
    {
        for (unsigned i = 0; i < N; ++i) {
            auto e = a[i];
            if constexpr (std::is_same_v<V, char>) {
                if (e.get() == '"') e = 'q';
            } else {
                (*this)(e);
            }
        }
    }
    template <class It, template <class> class Rec, unsigned S, unsigned E>
    void operator()(scanlib::detail::sequence<It, Rec, S, E>& seq) const
    {
        for (std::uint64_t i = 0; i < seq.element_count; ++i) {
            Rec<It> r = seq[i];
            Rec<It>::members(*this, r);
        }
    }
};

// Compares the members of the packet printed (a) and the packet read (b);
// the bytes of a char text behind its first NUL must read as 0.
struct compare {
    std::string& error;

    void differ(const std::string& what) const
    {
        if (error.empty()) error = what;
    }
    template <class F, class G>
        requires scanlib::detail::is_field<F>::value
    void operator()(const F& a, const G& b) const
    {
        if (raw_bits(a) != raw_bits(b)) differ("field at bit " + std::to_string(a.position()));
    }
    template <class V, unsigned N, class B, unsigned O, class It, class It2>
    void operator()(const binary::array<V, N, B, O, It>& a, const binary::array<V, N, B, O, It2>& b) const
    {
        bool ended = false;
        for (unsigned i = 0; i < N; ++i) {
            std::uint64_t want = raw_bits(a[i]);
            if constexpr (std::is_same_v<V, char>) {
                if (want == 0) ended = true;
                if (ended) want = 0;
            }
            if (want != raw_bits(b[i]))
                differ("array at bit " + std::to_string(O) + " element " + std::to_string(i));
        }
    }
    template <class It, class It2, template <class> class Rec, unsigned S, unsigned E>
    void operator()(const scanlib::detail::sequence<It, Rec, S, E>& a,
                    const scanlib::detail::sequence<It2, Rec, S, E>& b) const
    {
        if (a.element_count != b.element_count) {
            differ("record count " + std::to_string(b.element_count));
            return;
        }
        for (std::uint64_t i = 0; i < a.element_count; ++i) {
            const Rec<It> ra = a[i];
            const Rec<It2> rb = b[i];
            Rec<It>::members(*this, ra, rb);
        }
    }
};

template <class W, class R>
std::string round_trip(unsigned type, std::vector<unsigned>& src, bool braceless)
{
    {
        W w(src.data(), src.data() + src.size());
        W::members(sanitize{}, w);
    }
    const R printed(src.data(), src.data() + src.size());
    std::ostringstream os;
    if (braceless) scanlib::set_tvk_braceless(os);
    os << printed << '\n';
    const std::string line = os.str();
    std::istringstream is(line);
    if (braceless) scanlib::set_tvk_braceless(is);
    std::vector<unsigned> dst(working_size(type), 0u);
    W target(dst.data(), dst.data() + dst.size());
    is >> target;
    if (is.rdstate() != std::ios_base::goodbit) return "read failed: " + line;
    if (is.get() != '\n') return "line end not left: " + line;
    if constexpr (requires { target.seq; }) {
        if (target.seq.touched != (printed.seq.element_count != 0)) return "touched flag: " + line;
        if (target.seq.touched && target.seq.highest_index + 1 != printed.seq.element_count)
            return "highest index: " + line;
    }
    const R back(dst.data(), dst.data() + target.size_in_words());
    std::string error;
    R::members(compare{error}, printed, back);
    if (!error.empty()) return error + ": " + line;
    std::ostringstream again;
    if (braceless) scanlib::set_tvk_braceless(again);
    again << back << '\n';
    if (again.str() != line) return "printed again as " + again.str() + " from " + line;
    return {};
}

} // namespace detail

// Lays the type's write view over words[0, n) and runs its reader once.
inline read_outcome read_packet(unsigned type, std::istream& is, unsigned* words, std::size_t n)
{
    switch (type) {
#define TESTSUPPORT_CASE(index, name)                                                                  \
    case index:                                                                                        \
        return detail::run_reader<scanlib::name<unsigned int*>>(is, words, n);
        SCANLIB_READER_PACKET_TYPES(TESTSUPPORT_CASE)
#undef TESTSUPPORT_CASE
    default:
        throw std::invalid_argument("no text reader for this type");
    }
}

// The payload words `src` (at least the type's fixed part; a quote byte in a
// char text and a non-finite float are replaced in place) printed by the
// type's writer, read back into a fresh buffer of the working size and
// printed again. Empty when every member's bits came back, else what differed.
inline std::string round_trip(unsigned type, std::vector<unsigned>& src, bool braceless)
{
    switch (type) {
#define TESTSUPPORT_CASE(index, name)                                                                  \
    case index:                                                                                        \
        return detail::round_trip<scanlib::name<unsigned int*>, scanlib::name<unsigned int const*>>(    \
            type, src, braceless);
        SCANLIB_READER_PACKET_TYPES(TESTSUPPORT_CASE)
#undef TESTSUPPORT_CASE
    default:
        throw std::invalid_argument("no text reader for this type");
    }
}

} // namespace testsupport
