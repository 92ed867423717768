// Packet stream framing.
#pragma once

#include <array>
#include <cstdint>

namespace scanlib {

class basic_tvkframe {
public:
    // The 16 bytes that open a packet stream: 10 00 00 00 00 00 00 0B "VantrelX".
    static const std::array<std::uint8_t, 16> preamble;
};

} // namespace scanlib
