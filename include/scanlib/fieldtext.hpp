// Text form of single fields and fixed arrays, and the output sentry that
// every packet text writer holds while it writes one packet.
#pragma once

#include "scanlib/bitfield.hpp"
#include "scanlib/streamflags.hpp"

#include <ios>
#include <istream>
#include <ostream>
#include <type_traits>

namespace std {

// Consumes one non-blank character and fails the stream unless it is `expected`.
// Used to expect the literal separators of the text form: is >> ',' >> value.
template <class Ch, class Tr>
basic_istream<Ch, Tr>& operator>>(basic_istream<Ch, Tr>& is, const Ch& expected)
{
    typename basic_istream<Ch, Tr>::sentry se(is);
    if (!se) return is;
    Ch c{};
    is >> c;
    if (is && !Tr::eq(c, expected)) is.setstate(ios_base::failbit);
    return is;
}

} // namespace std

namespace binary {
namespace detail {

// The type a value is inserted as: 8-bit integers as numbers, floats widened.
template <class V>
using print_type_t = std::conditional_t<
    std::is_same_v<V, float>, double,
    std::conditional_t<std::is_same_v<V, signed char>, int,
                       std::conditional_t<std::is_same_v<V, unsigned char> || std::is_same_v<V, char>,
                                          unsigned int, V>>>;

// The type a value is extracted as: 8-bit integers through 32-bit integers,
// so that numbers are cut to the field's width instead of read as characters.
template <class V>
using parse_type_t = std::conditional_t<
    std::is_same_v<V, signed char>, int,
    std::conditional_t<std::is_same_v<V, unsigned char> || std::is_same_v<V, char>, unsigned int, V>>;

} // namespace detail

template <class Ch, class Tr, class B, unsigned OFFSET, class Iter, class V>
std::basic_ostream<Ch, Tr>& operator<<(std::basic_ostream<Ch, Tr>& os, field<V, B, OFFSET, Iter> f)
{
    return os << static_cast<detail::print_type_t<V>>(f.get());
}

// Parses an integer field of 1 to 8 bits; the number is cut to the field's width.
template <class Ch, class Tr, class V, class B, unsigned OFFSET, class Iter>
    requires(std::is_same_v<V, unsigned char> || std::is_same_v<V, signed char>) &&
            detail::is_writable_v<Iter>
std::basic_istream<Ch, Tr>& operator>>(std::basic_istream<Ch, Tr>& is, field<V, B, OFFSET, Iter> f)
{
    detail::parse_type_t<V> tmp{};
    is >> tmp;
    f = static_cast<V>(tmp);
    return is;
}

} // namespace binary

namespace scanlib {

// Output sentry of one packet's text: while it lives the stream writes
// decimal numbers and scientific floats with 16 digits; the stream's flags and
// precision are restored when it ends.
class package_ostream_entry {
public:
    explicit package_ostream_entry(std::ostream& os);
    ~package_ostream_entry();
    package_ostream_entry(const package_ostream_entry&) = delete;
    package_ostream_entry& operator=(const package_ostream_entry&) = delete;

    explicit operator bool() const { return static_cast<bool>(sentry_); }

private:
    std::ostream::sentry sentry_;
    std::ostream& os_;
    std::ios_base::fmtflags flags_{};
    std::streamsize precision_{};
};

// Text array: the characters before the first NUL between double quotes, unescaped.
template <unsigned N, class B, unsigned OFFSET, class Iter>
std::ostream& write_array(std::ostream& os, unsigned int /*count*/,
                          const binary::array<char, N, B, OFFSET, Iter>& a)
{
    os << '"';
    for (unsigned i = 0; i < N; ++i) {
        const char c = a[i].get();
        if (c == '\0') break;
        os.put(c);
    }
    return os << '"';
}

// Numeric array: "[ a, b, c ]", or "a, b, c" on a braceless stream. All N
// elements are written whatever the count.
template <class V, unsigned N, class B, unsigned OFFSET, class Iter>
std::ostream& write_array(std::ostream& os, unsigned int /*count*/,
                          const binary::array<V, N, B, OFFSET, Iter>& a)
{
    const bool braceless = is_tvk_braceless(os);
    if (!braceless) os << "[ ";
    for (unsigned i = 0; i < N; ++i) {
        if (i) os << ", ";
        os << a[i];
    }
    if (!braceless) os << " ]";
    return os;
}

// Reads a quoted text of at most N characters; shorter texts are padded with
// NULs. There is no escape: the first quote ends the text.
template <class Ch, class Tr, unsigned N, class B, unsigned OFFSET, class Iter>
std::basic_istream<Ch, Tr>& read_array(std::basic_istream<Ch, Tr>& is, unsigned int /*count*/,
                                       binary::array<char, N, B, OFFSET, Iter>& a)
{
    typename std::basic_istream<Ch, Tr>::sentry se(is);
    if (!se) return is;
    const Ch quote = is.widen('"');
    is >> quote;
    for (unsigned i = 0; i < N; ++i) {
        const Ch c = Tr::to_char_type(is.get());
        a[i] = static_cast<char>(c);
        if (Tr::eq(c, quote)) {
            is.putback(c);
            a[i] = '\0';
        }
    }
    is >> quote;
    return is;
}

// Reads `count` numbers, in brackets unless the stream is braceless.
template <class Ch, class Tr, class V, unsigned N, class B, unsigned OFFSET, class Iter>
std::basic_istream<Ch, Tr>& read_array(std::basic_istream<Ch, Tr>& is, unsigned int count,
                                       binary::array<V, N, B, OFFSET, Iter>& a)
{
    typename std::basic_istream<Ch, Tr>::sentry se(is);
    if (!se) return is;
    const bool braceless = is_tvk_braceless(is);
    if (!braceless) is >> is.widen('[');
    if (count > N) count = N;
    for (unsigned i = 0; i < count; ++i) {
        if (i) is >> is.widen(',');
        binary::detail::parse_type_t<V> tmp{};
        is >> tmp;
        a[i] = static_cast<V>(tmp);
    }
    if (!braceless) is >> is.widen(']');
    return is;
}

} // namespace scanlib
