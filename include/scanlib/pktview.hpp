// Building blocks of the packet views.
//
// Every packet type is a class template NAME<It> (generated into
// scanlib/pktviews.hpp) in three forms:
//   NAME<unsigned int const*>  read view over the payload words of a packet,
//   NAME<unsigned int*>        write view over a buffer in which a packet is built,
//   NAME<void>                 value record holding the members as plain values.
// A view never touches a word outside [begin, end) of the range it was bound
// to: a read view of a packet shorter than its type's fixed part reads the
// missing words as zeros, a write view refuses such a buffer, and record or
// text accesses beyond the range throw std::out_of_range.
#pragma once

#include "scanlib/bitfield.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace scanlib {
namespace detail {

enum class payload_kind : unsigned char { none, fixed, sequence, utf8 };

// Views are made over pointers to 32-bit words; writable when not const.
template <class It>
struct is_writable : std::false_type {};
template <class T>
struct is_writable<T*> : std::bool_constant<!std::is_const_v<T>> {};
template <class It>
inline constexpr bool writable_v = is_writable<It>::value;

// The word iterator of a view; a value record has none.
struct no_words {};
template <class It>
using iter_t = std::conditional_t<std::is_void_v<It>, no_words, It>;

// Member types of the three forms.
template <class It, class V, class B, unsigned OFF>
struct field_of {
    using type = binary::field<V, B, OFF, It>;
};
template <class V, class B, unsigned OFF>
struct field_of<void, V, B, OFF> {
    using type = V;
};
template <class It, class V, class B, unsigned OFF>
using field_t = typename field_of<It, V, B, OFF>::type;

// A member of the fixed part: a binary::field whose run-time bit offset is
// always 0, so that its bit position is a compile-time constant and an access
// compiles to the plain shift and mask of its word(s).
template <class V, class B, unsigned OFF, class It>
class fixed_field : public binary::field<V, B, OFF, It> {
    using base = binary::field<V, B, OFF, It>;

public:
    explicit fixed_field(It it, std::uint32_t = 0) noexcept : base(it, 0) {}
    fixed_field(const fixed_field&) = default;

    V get() const noexcept
    {
        if constexpr (std::is_floating_point_v<V>) {
            using U = std::conditional_t<B::bits == 32, std::uint32_t, std::uint64_t>;
            return std::bit_cast<V>(static_cast<U>(binary::read_little_end<unsigned long, B::bits>(this->words(), OFF)));
        } else {
            return binary::read_little_end<V, B::bits>(this->words(), OFF);
        }
    }
    operator V() const noexcept { return get(); }

    fixed_field& operator=(const V& value) noexcept
        requires base::writable
    {
        base::operator=(value);
        return *this;
    }
    fixed_field& operator=(const fixed_field& other) noexcept
        requires base::writable
    {
        return *this = other.get();
    }
};

template <class It, class V, class B, unsigned OFF>
struct fixed_field_of {
    using type = fixed_field<V, B, OFF, It>;
};
template <class V, class B, unsigned OFF>
struct fixed_field_of<void, V, B, OFF> {
    using type = V;
};
template <class It, class V, class B, unsigned OFF>
using fixed_field_t = typename fixed_field_of<It, V, B, OFF>::type;

template <class It, class V, unsigned N, class B, unsigned OFF>
struct array_of {
    using type = binary::array<V, N, B, OFF, It>;
};
template <class V, unsigned N, class B, unsigned OFF>
struct array_of<void, V, N, B, OFF> {
    using type = std::array<V, N>;
};
template <class It, class V, unsigned N, class B, unsigned OFF>
using array_t = typename array_of<It, V, N, B, OFF>::type;

template <class T>
struct is_field : std::false_type {};
template <class V, class B, unsigned OFF, class It, class S, class E, class C>
struct is_field<binary::field<V, B, OFF, It, S, E, C>> : std::true_type {};
template <class V, class B, unsigned OFF, class It>
struct is_field<fixed_field<V, B, OFF, It>> : std::true_type {};

// Binds a member at its declaration: `member = this->bind();` converts to the
// member's own type. Fields get the words and the run-time bit offset, arrays
// the words, variable parts the words and their number; value-record members
// start as zero.
template <class It>
struct binder {
    It words;
    std::uint32_t bit_offset;
    std::size_t nwords;

    template <class T>
    operator T() const
    {
        if constexpr (is_field<T>::value)
            return T(words, bit_offset);
        else if constexpr (requires { T::binds_range; })
            return T(words, nwords);
        else
            return T(words);
    }
};
template <>
struct binder<void> {
    template <class T>
    operator T() const
    {
        return T{};
    }
};

// Common part of all views of one type; Info carries the type's catalogue data.
template <class It, class Info>
class view_base : public Info {
    // A read view of a fixed-part type keeps a zero-padded copy for packets
    // shorter than the fixed part, so that no member reads past the packet.
    static constexpr bool padded = Info::kind == payload_kind::fixed && !writable_v<It>;
    struct no_pad {};
    using pad_type = std::conditional_t<padded, std::array<std::uint32_t, Info::min_words>, no_pad>;

public:
    view_base(It begin, It end) : base_(begin), nwords_(end > begin ? static_cast<std::size_t>(end - begin) : 0)
    {
        if constexpr (Info::kind == payload_kind::fixed) {
            if (nwords_ < Info::min_words) {
                if constexpr (padded) {
                    std::copy(begin, begin + nwords_, pad_.begin());
                    std::fill(pad_.begin() + nwords_, pad_.end(), 0u);
                    base_ = pad_.data();
                } else {
                    throw std::out_of_range(std::string("buffer shorter than the fixed part of ") + Info::name);
                }
            }
        }
    }

    // The padded copy is taken over only when the source reads from it; an
    // unused one holds nothing worth copying.
    view_base(const view_base& o) : Info(o), base_(o.base_), nwords_(o.nwords_)
    {
        if constexpr (padded) {
            if (o.base_ == o.pad_.data()) {
                pad_ = o.pad_;
                base_ = pad_.data();
            }
        }
    }
    view_base& operator=(const view_base&) = delete;

    // The first payload word as bound (the padded copy for a short read view)
    // and the number of words of the range the view was made over.
    It words() const noexcept { return base_; }
    std::size_t bound_words() const noexcept { return nwords_; }

protected:
    binder<It> bind() const noexcept { return {base_, 0, nwords_}; }

private:
    It base_;
    std::size_t nwords_;
    [[no_unique_address]] pad_type pad_;
};

template <class Info>
class view_base<void, Info> : public Info {
protected:
    binder<void> bind() const noexcept { return {}; }
};

// Common part of the records of a record sequence.
template <class It>
class record_base {
public:
    record_base(It words, std::uint32_t bit_offset) noexcept : words_(words), bit_offset_(bit_offset) {}

protected:
    binder<It> bind() const noexcept { return {words_, bit_offset_, 0}; }

private:
    It words_;
    std::uint32_t bit_offset_;
};

template <>
class record_base<void> {
protected:
    binder<void> bind() const noexcept { return {}; }
};

// The record sequence of a view: records of E bits from payload bit S, back to
// back. Every access to record i sets `touched` and raises `highest_index`.
template <class It, template <class> class Rec, unsigned S, unsigned E>
class sequence {
public:
    static constexpr bool binds_range = true;
    static constexpr unsigned start_bit = S;
    static constexpr unsigned record_bits = E;

    // Number of records; a read view counts all records of the packet, a
    // builder sets it to the number of records it writes.
    std::uint64_t element_count = 0;
    mutable std::uint64_t highest_index = 0;
    mutable bool touched = false;

    sequence(It words, std::size_t nwords) : words_(words)
    {
        const std::uint64_t bits = 32ull * nwords;
        if (bits < S) throw std::range_error("Missing data for sequence.");
        capacity_ = (bits - S) / E;
        element_count = capacity_;
        if constexpr (!writable_v<It>) {
            // The decoder delivers the whole packet: every record counts as read.
            if (capacity_ != 0) {
                touched = true;
                highest_index = capacity_ - 1;
            }
        }
    }

    std::uint64_t size() const noexcept { return element_count; }
    // Records that fit into the words the view was made over.
    std::uint64_t capacity() const noexcept { return capacity_; }
    It words() const noexcept { return words_; }

    Rec<It> operator[](std::uint64_t i) const
    {
        if (i >= capacity_) throw std::out_of_range("record index beyond the packet");
        touched = true;
        if (i > highest_index) highest_index = i;
        const std::uint64_t bit = S + i * E;
        return Rec<It>(words_ + bit / 32, static_cast<std::uint32_t>(bit % 32));
    }

    template <class V>
    void check_fits(const std::vector<V>& records) const
    {
        if (records.size() > capacity_) throw std::out_of_range("more records than the packet holds");
    }

private:
    It words_;
    std::uint64_t capacity_ = 0;
};

template <class It, template <class> class Rec, unsigned S, unsigned E>
struct sequence_of {
    using type = sequence<It, Rec, S, E>;
};
template <template <class> class Rec, unsigned S, unsigned E>
struct sequence_of<void, Rec, S, E> {
    using type = std::vector<Rec<void>>;
};
template <class It, template <class> class Rec, unsigned S, unsigned E>
using sequence_t = typename sequence_of<It, Rec, S, E>::type;

constexpr std::size_t words_for(std::uint64_t bits) noexcept { return static_cast<std::size_t>((bits + 31) / 32); }

template <unsigned S, unsigned E, class It, template <class> class Rec>
std::size_t sequence_words(const sequence<It, Rec, S, E>& s) noexcept
{
    return s.touched ? words_for(S + std::uint64_t{E} * (s.highest_index + 1)) : words_for(S);
}
template <unsigned S, unsigned E, class R>
std::size_t sequence_words(const std::vector<R>& records) noexcept
{
    return words_for(S + std::uint64_t{E} * records.size());
}

// The UTF-8 text tail of json_parameters: byte k at payload bit 32 + 8k.
template <class It>
class utf8_text {
public:
    static constexpr bool binds_range = true;

    utf8_text(It words, std::size_t nwords) : words_(words)
    {
        if (nwords < 2) throw std::range_error("Buffer too small for utf8seq.");
        capacity_ = 4 * nwords - 4;
        if constexpr (!writable_v<It>)
            while (length_ < capacity_ && byte(length_) != 0) ++length_;
    }

    // Bytes of the text (before the first NUL, at most the capacity).
    std::size_t size() const noexcept { return length_; }
    std::size_t capacity() const noexcept { return capacity_; }

    char operator[](std::size_t k) const
    {
        if (k >= capacity_) throw std::out_of_range("utf8seq index beyond the packet");
        return static_cast<char>(byte(k));
    }

    std::string str() const
    {
        std::string s(length_, '\0');
        for (std::size_t k = 0; k < length_; ++k) s[k] = static_cast<char>(byte(k));
        return s;
    }

    void check_fits(std::string_view text) const
    {
        if (text.size() > capacity_) throw std::out_of_range("text longer than the utf8seq capacity");
    }

    // Stores the text's bytes (no NUL is added) and sets the length; a text
    // longer than the capacity is refused before anything is written.
    void assign(std::string_view text)
        requires writable_v<It>
    {
        check_fits(text);
        for (std::size_t k = 0; k < text.size(); ++k) {
            const unsigned shift = 8 * (k % 4);
            auto& w = words_[1 + k / 4];
            w = (w & ~(0xFFu << shift)) | (std::uint32_t{static_cast<unsigned char>(text[k])} << shift);
        }
        length_ = text.size();
    }

private:
    unsigned byte(std::size_t k) const noexcept { return (words_[1 + k / 4] >> (8 * (k % 4))) & 0xFFu; }

    It words_;
    std::size_t capacity_ = 0;
    std::size_t length_ = 0;
};

template <class It>
struct utf8_of {
    using type = utf8_text<It>;
};
template <>
struct utf8_of<void> {
    using type = std::string;
};
template <class It>
using utf8_t = typename utf8_of<It>::type;

template <class It>
std::size_t utf8_words(const utf8_text<It>& t) noexcept
{
    return 1 + words_for(8ull * t.size());
}
inline std::size_t utf8_words(const std::string& t) noexcept { return 1 + words_for(8ull * t.size()); }

// Copies one member's value between the forms: view to value record, value
// record to write view.
struct copy_value_fn {
    template <class V, class F>
        requires is_field<F>::value
    void operator()(V& to, const F& from) const
    {
        to = from.get();
    }
    template <class F, class V>
        requires(is_field<F>::value && !is_field<V>::value)
    void operator()(F& to, const V& from) const
    {
        to = from;
    }
    template <class V, std::size_t N, unsigned M, class B, unsigned OFF, class It>
        requires(N == M)
    void operator()(std::array<V, N>& to, const binary::array<V, M, B, OFF, It>& from) const
    {
        for (unsigned i = 0; i < M; ++i) to[i] = from[i].get();
    }
    template <class V, std::size_t N, unsigned M, class B, unsigned OFF, class It>
        requires(N == M)
    void operator()(const binary::array<V, M, B, OFF, It>& to, const std::array<V, N>& from) const
    {
        for (unsigned i = 0; i < M; ++i) to[i] = from[i];
    }
    template <class It, template <class> class Rec, unsigned S, unsigned E>
    void operator()(std::vector<Rec<void>>& to, const sequence<It, Rec, S, E>& from) const
    {
        const std::uint64_t n = std::min(from.element_count, from.capacity());
        to.clear();
        to.reserve(static_cast<std::size_t>(n));
        for (std::uint64_t i = 0; i < n; ++i) to.emplace_back(from[i]);
    }
    template <class It, template <class> class Rec, unsigned S, unsigned E>
    void operator()(sequence<It, Rec, S, E>& to, const std::vector<Rec<void>>& from) const
    {
        to.check_fits(from);
        to.element_count = from.size();
        for (std::size_t i = 0; i < from.size(); ++i) to[i] = from[i];
    }
    template <class It>
    void operator()(std::string& to, const utf8_text<It>& from) const
    {
        to = from.str();
    }
    template <class It>
    void operator()(utf8_text<It>& to, const std::string& from) const
    {
        to.assign(from);
    }
};
inline constexpr copy_value_fn copy_value{};

} // namespace detail

// The text of a character member: its characters before the first NUL, or
// all of them when there is none.
template <unsigned N, class B, unsigned OFF, class It>
std::string text_of(const binary::array<char, N, B, OFF, It>& a)
{
    std::string s;
    for (unsigned i = 0; i < N; ++i) {
        const char c = a[i].get();
        if (c == '\0') break;
        s += c;
    }
    return s;
}
template <std::size_t N>
std::string text_of(const std::array<char, N>& a)
{
    std::size_t n = 0;
    while (n < N && a[n] != '\0') ++n;
    return std::string(a.data(), n);
}

} // namespace scanlib

// Special members shared by every view class template NAME<It>.
#define SCANLIB_VIEW_SPECIAL_MEMBERS(NAME, ...)                                                       \
    NAME() requires std::is_void_v<It> = default;                                                      \
    NAME(::scanlib::detail::iter_t<It> begin, ::scanlib::detail::iter_t<It> end)                      \
        requires(!std::is_void_v<It>)                                                                  \
        : view_base_type(begin, end)                                                                   \
    {                                                                                                  \
    }                                                                                                  \
    NAME(const NAME&) requires std::is_void_v<It> = default;                                           \
    NAME(const NAME& o) requires(!std::is_void_v<It>) : view_base_type(o) __VA_ARGS__ {}               \
    NAME& operator=(const NAME&) requires std::is_void_v<It> = default;                                \
    template <class I>                                                                                 \
        requires(std::is_void_v<It> && !std::is_void_v<I>)                                            \
    explicit NAME(const NAME<I>& v)                                                                    \
    {                                                                                                  \
        members(::scanlib::detail::copy_value, *this, v);                                              \
    }

// Special members shared by every record class template NAME<It>.
#define SCANLIB_RECORD_SPECIAL_MEMBERS(NAME)                                                           \
    using ::scanlib::detail::record_base<It>::record_base;                                             \
    NAME() requires std::is_void_v<It> = default;                                                      \
    NAME(const NAME&) = default;                                                                       \
    template <class I>                                                                                 \
        requires(std::is_void_v<It> && !std::is_void_v<I>)                                            \
    explicit NAME(const NAME<I>& o)                                                                    \
    {                                                                                                  \
        members(::scanlib::detail::copy_value, *this, o);                                              \
    }                                                                                                  \
    NAME& operator=(const NAME&) requires std::is_void_v<It> = default;                                \
    NAME& operator=(const NAME<void>& o) requires ::scanlib::detail::writable_v<It>                    \
    {                                                                                                  \
        members(::scanlib::detail::copy_value, *this, o);                                              \
        return *this;                                                                                  \
    }
