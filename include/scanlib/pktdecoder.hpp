// The packet decoder basic_packets, its stream lookup table and its errors.
#pragma once

#include "scanlib/pktschema.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace scanlib {

// The code table of one stream: code k stands for entry k (element k - 1).
class lookup_table {
public:
    struct id {
        std::uint32_t main = 0;
        std::uint32_t sub = 0;
        constexpr id() noexcept = default;
        constexpr id(std::uint32_t main_id, std::uint32_t sub_id) noexcept : main(main_id), sub(sub_id) {}
        constexpr id(const package_id& p) noexcept : main(p.main), sub(p.sub) {}
        constexpr operator package_id() const noexcept { return {main, sub}; }
        friend constexpr bool operator==(const id&, const id&) noexcept = default;
        friend constexpr std::strong_ordering operator<=>(const id&, const id&) noexcept = default;
    };

    std::vector<id> ids;
    std::map<id, unsigned char> codes;

    // The id of entry `code`, or main 0 and sub `code` when there is none.
    package_id id_at(unsigned char code) const noexcept
    {
        if (code >= 1 && code <= ids.size()) return ids[code - 1u];
        return {0, code};
    }

    // Gives the id the code; code 0 means its earlier code or the next free
    // one (none when the table is full), code 255 is never given.
    void assign(const id& x, unsigned char code)
    {
        if (code == 0) {
            const auto it = codes.find(x);
            if (it != codes.end())
                code = it->second;
            else if (ids.size() <= 253)
                code = static_cast<unsigned char>(ids.size() + 1);
            else
                return;
        }
        if (code == 255) return;
        if (code > ids.size()) ids.resize(code, id{});
        ids[code - 1u] = x;
        codes[x] = code;
    }

    // The last code given to the id, 0 if it has none.
    unsigned char code_of(const id& x) const
    {
        const auto it = codes.find(x);
        return it == codes.end() ? 0 : it->second;
    }
};

// Decodes the header word of the packet [begin, end), and its id word when the
// code is 0xFF: sets `id` and returns the first payload word. A range that is
// no packet (empty, or code 0xFF without its id word) gives nullptr and is not
// read.
inline const unsigned int* read_header(const lookup_table& table, const unsigned int* begin,
                                       const unsigned int* end, package_id& id) noexcept
{
    if (begin == nullptr || end <= begin) return nullptr;
    switch (begin[0] & 0xFFu) {
    case 0xFF:
        if (end - begin < 2) return nullptr;
        id = package_id(begin[1] >> 16, begin[1] & 0xFFFFu);
        return begin + 2;
    case 0xFE:
        id = package_id(65535, 65535);
        return begin + 1;
    case 0xFD:
        id = package_id(50, 0);
        return begin + 1;
    default:
        id = table.id_at(static_cast<unsigned char>(begin[0] & 0xFFu));
        return begin + 1;
    }
}

// Enters the id list of a header packet's payload [payload, end) into the
// table in place: the ids from payload word 12 on get the codes 1, 2, ...
// modulo 256; nothing is cleared first. A payload under 12 words throws
// std::range_error "Missing data for sequence." and leaves the table alone.
void apply_header(lookup_table& table, const unsigned int* payload, const unsigned int* end);

// Writes the header of a packet of the given id as a writer must: the fixed
// codes of 65535.65535 and 50.0, the id's table code when it is 1 to 252,
// otherwise code 0xFF followed by the id word. Returns the number of words
// written to `out` (1 or 2).
std::size_t write_header(const lookup_table& table, const package_id& id, unsigned int* out);

// The untyped view of one packet.
template <class It>
struct basic_package {
    package_id id;       // as decoded from the header word
    It packet_begin;     // the header word
    It payload_begin;    // the first payload word
    It packet_end;       // one past the last word
};

// A packet that breaks its type's length rules; the packet's type name is part
// of the text.
class packet_error : public scanlib_exception {
public:
    packet_error(unsigned int main, unsigned int sub, const std::string& message, const std::string& file,
                 unsigned int line);
};

// The packet decoder: dispatch() resolves a packet's id, offers it newest
// revision first to the handlers of its type and its older revisions until a
// handler clears `pending`, and keeps `lookup` current from header packets.
class basic_packets {
public:
    basic_packets();
    virtual ~basic_packets();

    // [begin, end) is one whole packet, header word first.
    std::uint8_t dispatch(unsigned int const* const& begin, unsigned int const* const& end)
    {
        return on_dispatch(begin, end);
    }

    packet_selector selector;
    lookup_table lookup;
    package_id current_id;
    std::uint32_t dispatch_count;
    bool check_lengths;
    bool pending;
    std::uint8_t dispatch_result;

    virtual std::uint8_t on_dispatch(unsigned int const* const& begin, unsigned int const* const& end);
    virtual void on_id(const package_id& id, const basic_package<unsigned int const*>& package);
#define SCANLIB_PACKET_HANDLER(index, name) virtual void on_##name(const name<unsigned int const*>& packet);
    SCANLIB_PACKET_HANDLERS(SCANLIB_PACKET_HANDLER)
#undef SCANLIB_PACKET_HANDLER
    virtual void on_unknown(unsigned int main, unsigned int sub, unsigned int const* const& begin,
                            unsigned int const* const& end);
};

} // namespace scanlib
