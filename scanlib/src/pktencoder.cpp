#include "scanlib/pktencoder.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace scanlib {

namespace {

// Header word rules: void_data and crc32_check have their own codes, an id
// with a table code from 1 to 252 takes that code, any other id is written in
// full in a second word.
std::size_t header_of(std::uint32_t main, std::uint32_t sub, const lookup_table& table,
                      unsigned int* out)
{
    if (main == 65535 && sub == 65535) {
        if (out) out[0] = 0xFFFFFFFEu;
        return 1;
    }
    if (sub == 0 && main == 50) {
        if (out) out[0] = 0xFFFFFFFDu;
        return 1;
    }
    const lookup_table::id key(main, sub);
    const unsigned char code = table.code_of(key);
    // The code counts only while it still stands for this id: a long header
    // list can give an earlier entry's code to a later id.
    if (code >= 1 && code <= 252 && table.ids[code - 1u] == key) {
        if (out) out[0] = 0xFFFFFF00u | code;
        return 1;
    }
    if (out) {
        out[0] = 0xFFFFFFFFu;
        out[1] = (main << 16) | (sub & 0xFFFFu);
    }
    return 2;
}

} // namespace

write_package<unsigned int*>::write_package(std::uint32_t main, std::uint32_t sub,
                                            const lookup_table& table, unsigned int* begin,
                                            unsigned int* end_)
    : field_word{begin, begin, begin}, field_bit{0, 0, 0},
      payload(begin + header_of(main, sub, table, begin)), end(end_)
{
}

std::size_t write_package<unsigned int*>::header_words(std::uint32_t main, std::uint32_t sub,
                                                       const lookup_table& table)
{
    return header_of(main, sub, table, nullptr);
}

encoder_packets::encoder_packets(basic_tvkframe* sink_) : basic_packets(), sink(sink_), buffer(), own()
{
    if (sink) sink->put(buffer);
}

encoder_packets::~encoder_packets() = default;

// Hands the packet in the buffer to the sink. Should the sink refuse it, the
// buffer is widened to its limit again, so the next packet finds the whole
// window and not just the words of the refused one.
void encoder_packets::put_packet()
{
    try {
        sink->put(buffer);
    } catch (...) {
        buffer.end = buffer.limit;
        throw;
    }
}

template <class View>
void encoder_packets::encode(const View& view)
{
    if (sink) {
        constexpr std::uint32_t main = View::main_id;
        constexpr std::uint32_t sub = View::sub_id;
        const std::size_t h = write_package<unsigned int*>::header_words(main, sub, own);
        const std::size_t window = buffer.size();
        const std::size_t room = static_cast<std::size_t>(buffer.limit - buffer.begin);
        // Words after the header words, none when they do not even fit.
        const std::size_t after = window > h ? window - h : 0;
        if constexpr (View::kind == detail::payload_kind::sequence) {
            if (window < h || 32ull * after < View::seq_start)
                throw std::range_error("Missing data for sequence.");
        }
        if constexpr (View::kind == detail::payload_kind::utf8) {
            if (window < h || 32ull * after < 40) throw std::range_error("Buffer too small for utf8seq.");
        }
        // The words the view spans, never more than it was given.
        const std::size_t n = std::min<std::size_t>(view.size_in_words(), view.bound_words());
        if (h + n > room) throw std::out_of_range("basic_buffer::resize");
        write_package<unsigned int*> out(main, sub, own, buffer.begin, buffer.end);
        if (n) std::memcpy(out.payload, view.words(), n * sizeof(unsigned int));
        buffer.end = out.payload + n;
        put_packet();
    }
    pending = false;
}

// The header packet: always in the explicit form 1.0, its three texts, then
// the id list of the encoder's own table, which takes the code assignment of
// the first header that arrives.
void encoder_packets::encode(const header<unsigned int const*>& view)
{
    if (own.ids.empty()) own = lookup;
    if (sink) {
        constexpr std::size_t h = 2;
        constexpr std::size_t texts = 12;
        const std::size_t window = buffer.size();
        if (window < h + texts) throw std::range_error("Missing data for sequence.");
        const std::size_t n = own.ids.size();
        if (h + texts + n > static_cast<std::size_t>(buffer.limit - buffer.begin))
            throw std::out_of_range("basic_buffer::resize");
        unsigned int* p = buffer.begin;
        *p++ = 0xFFFFFFFFu;
        *p++ = 0x00010000u;
        const std::size_t given = std::min<std::size_t>(texts, view.bound_words());
        std::memcpy(p, view.words(), given * sizeof(unsigned int));
        std::fill(p + given, p + texts, 0u);
        p += texts;
        for (const auto& id : own.ids) *p++ = (id.main << 16) | (id.sub & 0xFFFFu);
        buffer.end = p;
        put_packet();
    }
    pending = false;
}

// One handler per packet type; overload resolution sends the header to its
// own encode above.
#define SCANLIB_ENCODER_HANDLER(index, name)                                                 \
    void encoder_packets::on_##name(const name<unsigned int const*>& packet) { encode(packet); }
SCANLIB_PACKET_HANDLERS(SCANLIB_ENCODER_HANDLER)
#undef SCANLIB_ENCODER_HANDLER

} // namespace scanlib
