// Text readers of packets: each parses the member list of one packet's text
// line (what the type's text writer prints after the id part) and stores the
// values into the packet's payload words through its write view.
//
// Every reader follows one rule, written once below and instantiated per
// packet type (pktread_K.cpp, generated from the catalogue):
//   - an input check that skips white space; a stream that is not good, or
//     holds only white space, is left failed and nothing is stored;
//   - every member after an expected ",";
//   - integers through the standard extraction of the member's parse type
//     (8 bits or fewer as unsigned or signed int, 9 to 16 bits as unsigned
//     short or short, 17 to 32 bits as unsigned int or int, 64 bits as
//     unsigned long or long), floats as float or double; the low bits of the
//     value are stored, and the store happens also after a failed extraction;
//   - char texts and numeric arrays through scanlib::read_array;
//   - the record sequence as "[{a, b}, {c, d}]", or braceless as plain values
//     after the fixed members, each record opened by its ",".
// Readers report success and failure only through the stream's state: they
// throw nothing of their own and clear no bit. End of input right after the
// last value leaves eofbit set, which the caller counts as failure.
#pragma once

#include "scanlib/fieldtext.hpp"
#include "scanlib/pktschema.hpp"
#include "scanlib/streamflags.hpp"

#include <cstdint>
#include <istream>
#include <locale>
#include <type_traits>

namespace scanlib {

// The reader of every packet type with a payload, but the parameter text and
// the UTF-8 parameter packet, which the text dispatch reads its own way.
#define SCANLIB_TEXT_READER_DECLARATION(index, name)                                                   \
    std::istream& operator>>(std::istream& is, name<unsigned int*>& packet);
SCANLIB_READER_PACKET_TYPES(SCANLIB_TEXT_READER_DECLARATION)
#undef SCANLIB_TEXT_READER_DECLARATION

namespace textin {

// One value into one field: a field of 8 bits or fewer as a number through
// binary::operator>>, every other one through the extraction of its value type.
template <class F>
void read_value(std::istream& is, F& f)
{
    using V = typename F::value_type;
    if constexpr (std::is_same_v<V, unsigned char> || std::is_same_v<V, signed char>) {
        binary::operator>>(is, f);
    } else {
        static_assert(!std::is_same_v<V, char>, "one-character records are read by the text dispatch");
        V tmp{};
        is >> tmp;
        f = tmp;
    }
}

// True when the next characters up to the line end (or the end of the input)
// are blanks only; they are consumed, the line end is not.
inline bool only_blanks_to_line_end(std::istream& is)
{
    using tr = std::istream::traits_type;
    const auto& ct = std::use_facet<std::ctype<char>>(is.getloc());
    for (;;) {
        const tr::int_type c = is.peek();
        if (tr::eq_int_type(c, tr::eof())) return true;
        const char ch = tr::to_char_type(c);
        if (ch == '\n') return true;
        if (!ct.is(std::ctype_base::space, ch)) return false;
        is.ignore();
    }
}

// Reads the members of one write view in catalogue order.
class member_reader {
public:
    explicit member_reader(std::istream& is) noexcept : is_(is) {}

    template <class V, class B, unsigned O, class It, class... R>
    void operator()(binary::field<V, B, O, It, R...>& f) const
    {
        is_ >> ',';
        read_value(is_, f);
    }
    template <class V, class B, unsigned O, class It>
    void operator()(detail::fixed_field<V, B, O, It>& f) const
    {
        is_ >> ',';
        read_value(is_, f);
    }

    // Char texts and numeric arrays, all N elements.
    template <class V, unsigned N, class B, unsigned O, class It>
    void operator()(binary::array<V, N, B, O, It>& a) const
    {
        is_ >> ',';
        read_array(is_, N, a);
    }

    // The record sequence. Every record begun is counted in element_count and
    // stored at index element_count - 1; a record that would lie beyond the
    // words under the view fails the stream before it is counted.
    template <class It, template <class> class Rec, unsigned S, unsigned E>
    void operator()(detail::sequence<It, Rec, S, E>& seq) const
    {
        using tr = std::istream::traits_type;
        const bool braceless = is_tvk_braceless(is_);
        if (!braceless) {
            is_ >> ',';
            is_ >> '[';
            is_ >> std::ws;
        }
        seq.element_count = 0;
        while (is_.rdstate() == std::ios_base::goodbit) {
            const tr::int_type c = is_.peek();
            if (!tr::eq_int_type(c, tr::to_int_type(',')) && !tr::eq_int_type(c, tr::to_int_type('{'))) break;
            if (braceless && seq.element_count == 0 && tr::eq_int_type(c, tr::to_int_type(','))) {
                // The writer leaves ", " and the line end for a packet
                // without records: the separator, then only blanks.
                is_.ignore();
                if (only_blanks_to_line_end(is_)) break;
                if (!take_record(seq)) break;
                read_record(seq);
                continue;
            }
            if (!take_record(seq)) break;
            is_ >> (braceless ? ',' : '{');
            read_record(seq);
            if (!braceless) {
                is_ >> '}';
                if (tr::eq_int_type(is_.peek(), tr::to_int_type(','))) is_.ignore();
                is_ >> std::ws;
            }
        }
        if (!braceless) is_ >> ']';
    }

private:
    // The fields of one record, the first directly, the others after ",".
    struct record_reader {
        std::istream& is;
        bool first;

        template <class F>
        void operator()(F& f)
        {
            if (!first) is >> ',';
            first = false;
            read_value(is, f);
        }
    };

    // Counts the next record, or fails the stream when it would not fit.
    template <class Seq>
    bool take_record(Seq& seq) const
    {
        if (seq.element_count >= seq.capacity()) {
            is_.setstate(std::ios_base::failbit);
            return false;
        }
        ++seq.element_count;
        return true;
    }

    template <class It, template <class> class Rec, unsigned S, unsigned E>
    void read_record(detail::sequence<It, Rec, S, E>& seq) const
    {
        Rec<It> rec = seq[seq.element_count - 1];
        Rec<It>::members(record_reader{is_, true}, rec);
    }

    std::istream& is_;
};

// The text reader of one packet type.
template <class View>
std::istream& read(std::istream& is, View& v)
{
    const std::istream::sentry se(is);
    if (!se) return is;
    View::members(member_reader(is), v);
    return is;
}

} // namespace textin
} // namespace scanlib

// The text reader of one packet type with a payload.
#define SCANLIB_TEXT_READER(name)                                                                      \
    std::istream& operator>>(std::istream& is, name<unsigned int*>& packet)                            \
    {                                                                                                  \
        return textin::read(is, packet);                                                               \
    }
