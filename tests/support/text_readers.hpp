// Runs the text reader of a packet type chosen at run time, as the text
// dispatch does: over a buffer of the type's working size; and the round trip
// of one packet through its writer and its reader. The code for every type is
// compiled once, into the library testsupport (text_readers_types.cpp).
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

// Lays the type's write view over words[0, n) and runs its reader once.
read_outcome read_packet(unsigned type, std::istream& is, unsigned* words, std::size_t n);

// Makes the payload words [begin, end) of a type with a text reader
// printable in a form that reads back: a non-finite float becomes 1.25, a
// double quote inside a char text 'q'. Other types are left alone.
void sanitize(unsigned type, unsigned* begin, unsigned* end);

// The payload words `src` (at least the type's fixed part; a quote byte in a
// char text and a non-finite float are replaced in place) printed by the
// type's writer, read back into a fresh buffer of the working size and
// printed again. Empty when every member's bits came back, else what differed.
std::string round_trip(unsigned type, std::vector<unsigned>& src, bool braceless);

namespace detail {
// The part of the catalogue's types compiled in one unit: each returns false
// for a type of another part.
template <unsigned Part>
bool read_packet_in(unsigned type, std::istream& is, unsigned* words, std::size_t n, read_outcome& out);
template <unsigned Part>
bool sanitize_in(unsigned type, unsigned* begin, unsigned* end);
template <unsigned Part>
bool round_trip_in(unsigned type, std::vector<unsigned>& src, bool braceless, std::string& out);
} // namespace detail

} // namespace testsupport
