// Text output of packets: the text writer of every packet type with a payload,
// and the packet printer, a decoder layer that writes one text line per packet.
//
// A line is the id part ("name (main.sub)", or "main, sub" on a braceless
// stream), then ", " and the value of every member in catalogue order, then
// the line end. A text writer writes the member list of one packet only.
#pragma once

#include "scanlib/pktdecoder.hpp"

#include <iosfwd>

namespace scanlib {

// Writes ", " and the value of every member of the packet: integers in
// decimal, floats in scientific notation with 16 digits, numeric arrays as
// "[ a, b ]", char texts in double quotes, the record sequence as
// "[{a, b}, {c, d}]"; a braceless stream gets no brackets or braces. The
// stream's flags and precision are as before when the writer returns.
#define SCANLIB_TEXT_WRITER_DECLARATION(index, name)                                                   \
    std::ostream& operator<<(std::ostream& os, const name<unsigned int const*>& packet);
SCANLIB_PAYLOAD_PACKET_TYPES(SCANLIB_TEXT_WRITER_DECLARATION)
#undef SCANLIB_TEXT_WRITER_DECLARATION

// The packet printer: every packet dispatched to it becomes one text line on
// the stream, flushed at its end. The stream is not owned; without one the
// printer writes nothing but still takes each packet once.
class ostream_packets : public basic_packets {
public:
    explicit ostream_packets(std::ostream* os = nullptr) noexcept;
    ~ostream_packets() override;

    // Remembers the offered id; the handler that follows writes the whole line,
    // so a packet the decoder refuses after this leaves nothing on the stream.
    void on_id(const package_id& id, const basic_package<unsigned int const*>& package) override;
#define SCANLIB_PRINTER_HANDLER(index, name) void on_##name(const name<unsigned int const*>& packet) override;
    SCANLIB_PACKET_HANDLERS(SCANLIB_PRINTER_HANDLER)
#undef SCANLIB_PRINTER_HANDLER
    // The id part, then ", " and each payload word in hexadecimal with base
    // prefix (a zero word as 0), then the line end.
    void on_unknown(unsigned int main, unsigned int sub, unsigned int const* const& begin,
                    unsigned int const* const& end) override;

protected:
    // Points the printer at another stream (or none); for subclasses that own
    // the stream and build it after the printer.
    void set_stream(std::ostream* os) noexcept { out_ = os; }

private:
    std::ostream* out_;
    package_id id_;
};

} // namespace scanlib
