// Code for every packet type, compiled in parts: a source added with
// kelvox_catalogue_parts (cmake/TestCode.cmake) is compiled once per part,
// with KELVOX_CATALOGUE_PART set, and instantiates the code of the types in
// that part's range of type indices only. The ranges are contiguous and in
// type-index order, so visiting the parts in order visits the types in order.
#pragma once

#include "scanlib/pkttypes.hpp"

#include <cstdint>
#include <type_traits>
#include <utility>

#ifndef KELVOX_CATALOGUE_PARTS
#error "a target with catalogue parts defines KELVOX_CATALOGUE_PARTS (kelvox_catalogue_parts)"
#endif

namespace testsupport {

inline constexpr unsigned catalogue_parts = KELVOX_CATALOGUE_PARTS;

#define TESTSUPPORT_COUNT(index, name) +1
inline constexpr unsigned catalogue_types = 0 SCANLIB_PACKET_TYPES(TESTSUPPORT_COUNT);
#undef TESTSUPPORT_COUNT

// The part that holds the code of the type with this index (1 and up).
constexpr unsigned part_of(unsigned index)
{
    return static_cast<unsigned>((index - 1) * std::uint64_t{catalogue_parts} / catalogue_types);
}

// Calls f(std::integral_constant<unsigned, p>{}) for every part p, in order.
template <class F>
void for_each_part(F&& f)
{
    [&]<unsigned... P>(std::integer_sequence<unsigned, P...>) {
        (f(std::integral_constant<unsigned, P>{}), ...);
    }(std::make_integer_sequence<unsigned, catalogue_parts>{});
}

#ifdef KELVOX_CATALOGUE_PART
static_assert(KELVOX_CATALOGUE_PART < KELVOX_CATALOGUE_PARTS);

// In a part's unit: whether the type with this index belongs to it.
constexpr bool in_this_part(unsigned index) { return part_of(index) == KELVOX_CATALOGUE_PART; }
#endif

} // namespace testsupport
