// The per-type code of text_readers.hpp for the types of one catalogue part
// (catalogue_parts.hpp): the reader run, the payload sanitizing and the round
// trip, instantiated here for each type of the part only.
#include "text_readers.hpp"

#include "catalogue_parts.hpp"

namespace testsupport {

namespace detail {

// Lays the view over words[0, n), extracts it from the stream once and records the stream state
// afterwards; kept comes from size_in_words after the read, so it reflects what the reader left in
// the packet.
template <class View>
read_outcome run_reader(std::istream& is, unsigned* words, std::size_t n)
{
    View v(words, words + n);
    is >> v;
    read_outcome o;
    o.state = is.rdstate();
    // Checked at compile time: only views with a seq member fill the sequence fields, and the
    // outcome of any other type keeps count, highest, touched and capacity at zero.
    if constexpr (requires { v.seq; }) {
        o.count = v.seq.element_count;
        o.highest = v.seq.highest_index;
        o.touched = v.seq.touched;
        o.capacity = v.seq.capacity();
    }
    o.kept = v.size_in_words();
    return o;
}

// The comparison uses the value fetch gives for the field's width and position, not the converted
// value from get().
template <class F>
std::uint64_t raw_bits(const F& f)
{
    return binary::detail::fetch<F::bits>(f.words(), f.position());
}

// Makes a packet printable in a form that reads back: finite floats, no
// double quote inside a char text.
struct sanitize {
    // Only fields with a floating-point value type change: a non-finite value becomes 1.25, and
    // every other field is left as it was.
    template <class F>
        requires scanlib::detail::is_field<F>::value
    void operator()(F& f) const
    {
        using V = typename F::value_type;
        if constexpr (std::is_floating_point_v<V>)
            if (!std::isfinite(f.get())) f = V(1.25);
    }
    // In a char array each double quote element becomes 'q'; elements of any other array go
    // through the field overload one by one.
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
    // Visits only records below element_count, each through its record type's members with this
    // same visitor.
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

    // Keeps only the first difference found, so the message names the earliest member visited that
    // differed.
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
        // Once a zero byte appears in the printed char text, every later byte must read back as 0;
        // for example, printed 'a', 'b', 0, 'x' must come back as 'a', 'b', 0, 0.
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
        // With differing counts the records are not compared; the message gives the count that was
        // read.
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

// Cleans the source in place, prints it through the read-only view R, reads the line into a fresh
// zeroed buffer through the writable view W, checks the stream and the sequence flags, compares
// all members, then prints the result again.
template <class W, class R>
std::string round_trip(unsigned type, std::vector<unsigned>& src, bool braceless)
{
    {
        // The writable view lives only in this block, so sanitizing is finished before the
        // read-only view is laid over the same words.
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
    // The target is zero-filled and has the type's working size, so words the reader does not
    // write read as 0.
    std::vector<unsigned> dst(working_size(type), 0u);
    W target(dst.data(), dst.data() + dst.size());
    is >> target;
    // Any flag set fails the round trip, eofbit included; the appended newline lets the reader
    // stop before the end of the line.
    if (is.rdstate() != std::ios_base::goodbit) return "read failed: " + line;
    if (is.get() != '\n') return "line end not left: " + line;
    if constexpr (requires { target.seq; }) {
        // touched must be set exactly when the printed packet had records, and highest_index must
        // then equal the printed count minus one.
        if (target.seq.touched != (printed.seq.element_count != 0)) return "touched flag: " + line;
        if (target.seq.touched && target.seq.highest_index + 1 != printed.seq.element_count)
            return "highest index: " + line;
    }
    // The read-back view covers only the words the read packet occupies.
    const R back(dst.data(), dst.data() + target.size_in_words());
    std::string error;
    R::members(compare{error}, printed, back);
    if (!error.empty()) return error + ": " + line;
    std::ostringstream again;
    if (braceless) scanlib::set_tvk_braceless(again);
    again << back << '\n';
    // Printing the read packet must reproduce the first line byte for byte.
    if (again.str() != line) return "printed again as " + again.str() + " from " + line;
    return {};
}

} // namespace detail

namespace {

// in_this_part is checked at compile time, so types of other parts instantiate no view code here
// and return false.
template <unsigned Index, template <class> class P>
bool read_packet_if(std::istream& is, unsigned* words, std::size_t n, read_outcome& out)
{
    if constexpr (in_this_part(Index)) {
        out = detail::run_reader<P<unsigned int*>>(is, words, n);
        return true;
    } else {
        return false;
    }
}

template <unsigned Index, template <class> class P>
bool sanitize_if(unsigned* begin, unsigned* end)
{
    if constexpr (in_this_part(Index)) {
        P<unsigned int*> v(begin, end);
        P<unsigned int*>::members(detail::sanitize{}, v);
        return true;
    } else {
        return false;
    }
}

template <unsigned Index, template <class> class P>
bool round_trip_if(unsigned type, std::vector<unsigned>& src, bool braceless, std::string& out)
{
    if constexpr (in_this_part(Index)) {
        // The writable view uses unsigned int*; the printing and comparing view uses the const
        // pointer.
        out = detail::round_trip<P<unsigned int*>, P<unsigned int const*>>(type, src, braceless);
        return true;
    } else {
        return false;
    }
}

} // namespace

namespace detail {

// This unit's specialization switches over every type that has a reader. A type missing from the
// list and a type of another part both return false, so the caller can try each part's unit in
// turn.
template <>
bool read_packet_in<KELVOX_CATALOGUE_PART>(unsigned type, std::istream& is, unsigned* words, std::size_t n,
                                           read_outcome& out)
{
    switch (type) {
#define TESTSUPPORT_CASE(index, name)                                                                  \
    case index:                                                                                        \
        return read_packet_if<index, scanlib::name>(is, words, n, out);
        SCANLIB_READER_PACKET_TYPES(TESTSUPPORT_CASE)
#undef TESTSUPPORT_CASE
    default:
        return false;
    }
}

template <>
bool sanitize_in<KELVOX_CATALOGUE_PART>(unsigned type, unsigned* begin, unsigned* end)
{
    switch (type) {
#define TESTSUPPORT_CASE(index, name)                                                                  \
    case index:                                                                                        \
        return sanitize_if<index, scanlib::name>(begin, end);
        SCANLIB_READER_PACKET_TYPES(TESTSUPPORT_CASE)
#undef TESTSUPPORT_CASE
    default:
        return false;
    }
}

template <>
bool round_trip_in<KELVOX_CATALOGUE_PART>(unsigned type, std::vector<unsigned>& src, bool braceless,
                                          std::string& out)
{
    switch (type) {
#define TESTSUPPORT_CASE(index, name)                                                                  \
    case index:                                                                                        \
        return round_trip_if<index, scanlib::name>(type, src, braceless, out);
        SCANLIB_READER_PACKET_TYPES(TESTSUPPORT_CASE)
#undef TESTSUPPORT_CASE
    default:
        return false;
    }
}

} // namespace detail

} // namespace testsupport
