// Packet encoder: a packet consumer that writes every packet it is handed back
// out, header word first, into a packet sink (a frame encoder), coded with its
// own id lookup table.
#pragma once

#include "scanlib/pktdecoder.hpp"
#include "scanlib/tvkframe.hpp"

#include <cstddef>
#include <cstdint>

namespace scanlib {

template <class It>
class write_package;

// Writes the header word (or words) of an id at the start of a packet range.
template <>
class write_package<unsigned int*> {
public:
    // Writes the header word or words of id (main, sub) coded with `table`
    // at `begin`; the payload starts after them. The range must hold them.
    write_package(std::uint32_t main, std::uint32_t sub, const lookup_table& table,
                  unsigned int* begin, unsigned int* end);

    // Number of header words for id (main, sub) with `table`: 1 or 2.
    static std::size_t header_words(std::uint32_t main, std::uint32_t sub, const lookup_table& table);

    unsigned int* field_word[3];
    std::uint32_t field_bit[3];
    unsigned int* payload;
    unsigned int* end;
};

class encoder_packets : public basic_packets {
public:
    // `sink` may be null: then every handler writes nothing.
    explicit encoder_packets(basic_tvkframe* sink);
    ~encoder_packets() override;

#define SCANLIB_ENCODER_HANDLER(index, name) void on_##name(const name<unsigned int const*>& packet) override;
    SCANLIB_PACKET_HANDLERS(SCANLIB_ENCODER_HANDLER)
#undef SCANLIB_ENCODER_HANDLER

    // The code assignment used for the packets written.
    const lookup_table& table() const { return own; }

private:
    template <class View>
    void encode(const View& view);
    void encode(const header<unsigned int const*>& view);
    void put_packet();

    basic_tvkframe* sink;
    basic_buffer<unsigned int*> buffer;
    lookup_table own;
};

} // namespace scanlib
