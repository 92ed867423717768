#include "scanlib/tvkframe.hpp"

namespace scanlib {

const std::array<std::uint8_t, 16> basic_tvkframe::preamble = {
    0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0B,
    'V', 'a', 'n', 't', 'r', 'e', 'l', 'X'};

} // namespace scanlib
