// Id-to-type mapping of the packet-type table, shared by the id conversion
// and the decoder: constant time, no search and no allocation.
#pragma once

#include "scanlib/pkttables.inc"

#include <array>
#include <cstdint>

namespace scanlib::detail {

struct kind_row {
    std::uint32_t main;
    std::uint16_t first;   // index of revision 0 in revision_types
    std::uint16_t count;   // number of known revisions
};
inline constexpr kind_row kind_rows[] = {SCANLIB_KINDS};
inline constexpr std::uint16_t revision_types[] = {SCANLIB_REVISION_TYPES};
inline constexpr std::uint16_t no_kind = 0xFFFF;

// Dense tables over the ranges of main ids in use: position in kind_rows.
template <std::uint32_t FIRST, std::uint32_t N>
constexpr std::array<std::uint16_t, N> make_dense()
{
    std::array<std::uint16_t, N> t{};
    for (auto& x : t) x = no_kind;
    for (std::uint16_t i = 0; i < std::size(kind_rows); ++i)
        if (kind_rows[i].main >= FIRST && kind_rows[i].main < FIRST + N) t[kind_rows[i].main - FIRST] = i;
    return t;
}
inline constexpr auto kinds_low = make_dense<0, 160>();
inline constexpr auto kinds_hk = make_dense<10000, 32>();
inline constexpr auto kinds_internal = make_dense<50000, 112>();
inline constexpr auto kinds_high = make_dense<59998, 2>();
inline constexpr std::uint16_t kind_datagram_separator = make_dense<65226, 1>()[0];
inline constexpr std::uint16_t kind_void_data = make_dense<65535, 1>()[0];

// The kind_rows entry of a main id, nullptr when the table has none.
inline const kind_row* find_kind(std::uint32_t main) noexcept
{
    std::uint16_t k = no_kind;
    if (main < kinds_low.size())
        k = kinds_low[main];
    else if (main - 10000u < kinds_hk.size())
        k = kinds_hk[main - 10000u];
    else if (main - 50000u < kinds_internal.size())
        k = kinds_internal[main - 50000u];
    else if (main - 59998u < kinds_high.size())
        k = kinds_high[main - 59998u];
    else if (main == 65226u)
        k = kind_datagram_separator;
    else if (main == 65535u)
        k = kind_void_data;
    return k == no_kind ? nullptr : &kind_rows[k];
}

inline std::uint32_t type_of(std::uint32_t main, std::uint32_t sub) noexcept
{
    const kind_row* k = find_kind(main);
    if (k == nullptr) return 0;
    return revision_types[k->first + (sub < k->count ? sub : k->count - 1u)];
}

} // namespace scanlib::detail
