// Runs the text reader of a packet type chosen at run time, as the text
// dispatch will: over a buffer of the type's working size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <vector>

namespace readtest {

// True for the packet types with a generated text reader.
bool has_reader(unsigned type);
bool has_sequence(unsigned type);

// Payload words a reader of the type is handed: one word beyond the end of
// the fixed part, or beyond the element limit's records; 7 for
// sbl_dg_header_hr.
std::size_t working_size(unsigned type);

struct outcome {
    std::ios_base::iostate state = std::ios_base::goodbit;
    std::uint64_t count = 0;      // element_count (sequence types)
    std::uint64_t highest = 0;    // highest_index
    bool touched = false;
    std::uint64_t capacity = 0;   // records that fit under the view
    std::size_t kept = 0;         // words the packet occupies afterwards
};

// Lays the type's write view over the first `view_words` words and runs its
// reader once.
outcome read_packet(unsigned type, std::istream& is, std::vector<unsigned>& words, std::size_t view_words);

// The member list its writer prints for the packet in [begin, end).
std::string print_members(unsigned type, const unsigned* begin, const unsigned* end, bool braceless);

} // namespace readtest
