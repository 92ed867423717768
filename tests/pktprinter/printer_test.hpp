// What the catalogue-wide checks of printer_test.cpp share with the units of
// printer_types.cpp, which hold the code for each packet type.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace printer_test {

using words = std::vector<std::uint32_t>;

// Prints the packet of id (main, sub) with the given payload through the
// packet printer on a fresh stream.
std::string print(std::uint32_t main, std::uint32_t sub, const words& payload, bool braceless = false);

// For the types with a payload of one catalogue part, in type-index order:
// each check adds the number of types it checked to `types`.
template <unsigned Part>
void check_uncovered_bits(std::mt19937& gen, int& types);
template <unsigned Part>
void check_short_fixed(int& types);

} // namespace printer_test
