// Typed little-endian bit fields inside arrays of 32-bit words.
//
// Bit 0 is the least significant bit of word 0, bit 32 the least significant
// bit of word 1, and so on. A field of BITS bits at bit position p holds its
// value bit j in array bit p + j; it may straddle two words (three for a
// 64-bit field that does not start on a word boundary). Reads touch only the
// words the field covers, stores change only the field's own bits.
#pragma once

#include <bit>
#include <cstdint>
#include <iterator>
#include <type_traits>

namespace binary {

// Least significant bits first: the only byte and bit order in use.
struct little {};

// Stored form of a field: kind T (int, unsigned int or float), width BITS
// (1..32 or 64; 32 or 64 for float) and byte order E.
template <class T, unsigned BITS, class E = little>
struct base_type {
    using sign_type = T;
    using endianess = E;
    static constexpr unsigned bits = BITS;
    static_assert(BITS >= 1 && (BITS <= 32 || BITS == 64), "field width must be 1..32 or 64");
    static_assert(!std::is_floating_point_v<T> || BITS == 32 || BITS == 64);
};

namespace detail {

template <unsigned BITS>
constexpr std::uint64_t low_mask() noexcept
{
    if constexpr (BITS >= 64)
        return ~std::uint64_t{0};
    else
        return (std::uint64_t{1} << BITS) - 1;
}

// The raw BITS bits at bit position pos, zero-extended.
template <unsigned BITS, class Iter>
inline std::uint64_t fetch(Iter it, unsigned pos) noexcept
{
    const unsigned first = pos / 32;
    const unsigned s = pos % 32;
    if constexpr (BITS <= 32) {
        std::uint64_t acc = static_cast<std::uint32_t>(it[first]) >> s;
        if (s + BITS > 32)
            acc |= std::uint64_t{static_cast<std::uint32_t>(it[first + 1])} << (32 - s);
        return acc & low_mask<BITS>();
    } else {
        std::uint64_t acc = std::uint64_t{static_cast<std::uint32_t>(it[first])} |
                            (std::uint64_t{static_cast<std::uint32_t>(it[first + 1])} << 32);
        acc >>= s;
        if (s != 0)
            acc |= std::uint64_t{static_cast<std::uint32_t>(it[first + 2])} << (64 - s);
        return acc;
    }
}

// Writes the low BITS bits of v at bit position pos; no other bit changes.
template <unsigned BITS, class Iter>
inline void store(Iter it, unsigned pos, std::uint64_t v) noexcept
{
    const unsigned first = pos / 32;
    const unsigned s = pos % 32;
    if constexpr (BITS <= 32) {
        const std::uint64_t m = low_mask<BITS>() << s;
        const std::uint64_t vv = (v & low_mask<BITS>()) << s;
        it[first] = (it[first] & ~static_cast<std::uint32_t>(m)) | static_cast<std::uint32_t>(vv);
        if (s + BITS > 32)
            it[first + 1] = (it[first + 1] & ~static_cast<std::uint32_t>(m >> 32)) |
                            static_cast<std::uint32_t>(vv >> 32);
    } else if (s == 0) {
        it[first] = static_cast<std::uint32_t>(v);
        it[first + 1] = static_cast<std::uint32_t>(v >> 32);
    } else {
        const std::uint32_t keep = (std::uint32_t{1} << s) - 1;
        it[first] = (it[first] & keep) | static_cast<std::uint32_t>(v << s);
        it[first + 1] = static_cast<std::uint32_t>(v >> (32 - s));
        it[first + 2] = (it[first + 2] & ~keep) | static_cast<std::uint32_t>(v >> (64 - s));
    }
}

template <class V>
using unsigned_of = std::make_unsigned_t<std::conditional_t<std::is_same_v<V, bool>, unsigned char, V>>;

template <class Iter>
inline constexpr bool is_writable_v =
    !std::is_const_v<std::remove_reference_t<typename std::iterator_traits<Iter>::reference>>;

} // namespace detail

// The BITS-bit field at bit position pos of the word array, as V: sign-extended
// from the field's top bit when V is signed, zero-extended otherwise.
template <class V, unsigned BITS, class Iter>
inline V read_little_end(Iter it, unsigned pos) noexcept
{
    static_assert(std::is_integral_v<V>, "floats are fetched as unsigned long and reinterpreted");
    static_assert(sizeof(V) * 8 >= BITS, "value type narrower than the field");
    const std::uint64_t raw = detail::fetch<BITS>(it, pos);
    if constexpr (std::is_signed_v<V> && BITS < 64) {
        // Move the field's top bit to bit 63, then shift back arithmetically.
        const auto wide = static_cast<std::int64_t>(raw << (64 - BITS)) >> (64 - BITS);
        return static_cast<V>(wide);
    } else {
        return static_cast<V>(raw);
    }
}

// One typed bit field: a word iterator plus a run-time bit offset added to the
// static bit position OFFSET. A proxy: it refers to words it does not own.
template <class V, class B, unsigned OFFSET, class Iter, class S = typename B::sign_type,
          class E = typename B::endianess,
          class C = typename std::iterator_traits<Iter>::iterator_category>
class field {
public:
    using value_type = V;
    using base = B;
    using iterator = Iter;
    static constexpr unsigned bits = B::bits;
    static constexpr unsigned offset = OFFSET;
    static constexpr bool writable = detail::is_writable_v<Iter>;

    explicit field(Iter it, std::uint32_t bit_offset = 0) noexcept : it_(it), bit_offset_(bit_offset) {}
    field(const field&) = default;

    // Bit position of the field, counted from the iterator's word 0.
    std::uint32_t position() const noexcept { return OFFSET + bit_offset_; }
    Iter words() const noexcept { return it_; }
    std::uint32_t bit_offset() const noexcept { return bit_offset_; }

    V get() const noexcept
    {
        if constexpr (std::is_floating_point_v<V>) {
            static_assert(sizeof(V) * 8 == bits, "float fields are binary32 or binary64");
            using U = std::conditional_t<bits == 32, std::uint32_t, std::uint64_t>;
            return std::bit_cast<V>(static_cast<U>(read_little_end<unsigned long, bits>(it_, position())));
        } else {
            return read_little_end<V, bits>(it_, position());
        }
    }

    operator V() const noexcept { return get(); }

    // Stores the value's low `bits` bits (two's complement for signed values,
    // the exact bit pattern for floats). Values that do not fit are cut.
    field& operator=(const V& value) noexcept
        requires writable
    {
        std::uint64_t v;
        if constexpr (std::is_floating_point_v<V>) {
            using U = std::conditional_t<sizeof(V) == 4, std::uint32_t, std::uint64_t>;
            v = std::bit_cast<U>(value);
        } else {
            v = static_cast<detail::unsigned_of<V>>(value);
        }
        detail::store<bits>(it_, position(), v);
        return *this;
    }

    // Assigning one field to another copies the value, not the reference.
    field& operator=(const field& other) noexcept
        requires writable
    {
        return *this = other.get();
    }

private:
    Iter it_;
    std::uint32_t bit_offset_;
};

// N fields of the same base type B packed back to back from bit OFFSET:
// element i is the field at bit OFFSET + i * B::bits.
template <class V, unsigned N, class B, unsigned OFFSET, class Iter>
class array {
public:
    using value_type = V;
    using base = B;
    using iterator = Iter;
    using element = field<V, B, OFFSET, Iter>;
    static constexpr unsigned bits = B::bits;
    static constexpr unsigned offset = OFFSET;

    explicit array(Iter it) noexcept : it_(it) {}

    static constexpr unsigned size() noexcept { return N; }
    Iter words() const noexcept { return it_; }

    element operator[](unsigned i) const noexcept { return element(it_, i * bits); }

private:
    Iter it_;
};

} // namespace binary
