// The handlers of the member readers; the value forms are built by the
// catalogue part that holds the type.
#include "member_readers.hpp"

#include "catalogue_parts.hpp"

namespace testsupport {

namespace {

// Builds the value form of the view of type `type` and gives its size.
std::size_t build_value(unsigned type, const void* packet)
{
    std::size_t size = 0;
    for_each_part([&](auto part) {
        if (part_of(type) == part) detail::build_value_in<part>(type, packet, size);
    });
    return size;
}

} // namespace

#define TESTSUPPORT_HANDLER(index, name)                                                      \
    void member_reader::on_##name(const scanlib::name<unsigned int const*>& packet)           \
    {                                                                                         \
        seen += build_value(index, &packet);                                                  \
    }
SCANLIB_PACKET_HANDLERS(TESTSUPPORT_HANDLER)
#undef TESTSUPPORT_HANDLER

#define TESTSUPPORT_HANDLER(index, name)                                                      \
    void compressed_member_reader::on_##name(const scanlib::name<unsigned int const*>& packet) \
    {                                                                                         \
        seen += build_value(index, &packet);                                                  \
        compressed_packets::on_##name(packet);                                                \
    }
SCANLIB_PACKET_HANDLERS(TESTSUPPORT_HANDLER)
#undef TESTSUPPORT_HANDLER

} // namespace testsupport
