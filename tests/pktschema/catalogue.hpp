// What the catalogue-wide checks of catalogue_test.cpp share with the units
// of catalogue_types.cpp, which hold the code for each packet type.
#pragma once

#include "scanlib/pktschema.hpp"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace catalogue_test {

using scanlib::detail::payload_kind;

// One read value: bit position (relative to its record for record fields),
// width and the value's bytes.
struct raw_value {
    unsigned pos;
    unsigned bits;
    std::uint64_t raw;
    bool operator==(const raw_value&) const = default;
};

inline std::vector<unsigned> random_words(std::size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::vector<unsigned> w(n);
    for (auto& x : w) x = static_cast<unsigned>(gen());
    return w;
}

// What one type shows when bound and copied; checked by check_report so that
// the per-type template code stays small.
struct type_report {
    std::string name;
    unsigned type_index, main_id, sub_id, min_words;
    payload_kind kind;
    unsigned long element_limit;
    std::size_t size_at_min = 0;
    std::string below_min_error;
    std::vector<raw_value> read, read_back;
    std::size_t read_size = 0, write_size = 0;
    std::vector<unsigned> written, written_from_copy;
    std::vector<raw_value> layout;   // absolute first bit and width of every field
};

// For the types of one catalogue part: each reads every member of type t over
// [b, e) as collect_type does (bound: false when binding refused the range)
// and returns true, or returns false for a type of another part;
template <unsigned Part>
bool collect_type_in(unsigned t, const unsigned* b, const unsigned* e, std::vector<raw_value>& out, bool& bound);
// and appends the reports of its types, in type-index order.
template <unsigned Part>
void report_types(std::vector<type_report>& out);

} // namespace catalogue_test
