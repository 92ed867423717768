// Packet layers that read every member of every view they are handed, by
// building the view's value form, for the tests and fuzz targets of the
// dispatch. Their code for every type is compiled once, into the library
// testsupport (member_readers.cpp, member_readers_types.cpp).
#pragma once

#include "scanlib/compressed_packets.hpp"
#include "scanlib/pktdecoder.hpp"

#include <cstddef>
#include <cstdint>

namespace testsupport {

// Adds up the sizes of the value forms built.
class member_reader : public scanlib::basic_packets {
public:
    std::uint64_t seen = 0;
#define TESTSUPPORT_HANDLER(index, name) void on_##name(const scanlib::name<unsigned int const*>& packet) override;
    SCANLIB_PACKET_HANDLERS(TESTSUPPORT_HANDLER)
#undef TESTSUPPORT_HANDLER
};

// The same over a compressed packet layer: every view, rebuilt or not, and
// then the layer's own handling of it.
class compressed_member_reader : public scanlib::compressed_packets {
public:
    explicit compressed_member_reader(bool skip) : compressed_packets(skip) {}
    std::uint64_t seen = 0;
#define TESTSUPPORT_HANDLER(index, name) void on_##name(const scanlib::name<unsigned int const*>& packet) override;
    SCANLIB_PACKET_HANDLERS(TESTSUPPORT_HANDLER)
#undef TESTSUPPORT_HANDLER
};

namespace detail {
// The value form of the view `packet` of the type with this index built, for
// the types of one catalogue part: false for a type of another part.
template <unsigned Part>
bool build_value_in(unsigned type, const void* packet, std::size_t& size);
} // namespace detail

} // namespace testsupport
