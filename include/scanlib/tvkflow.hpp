// Packet streams: read and write framed packet streams one packet at a time
// as packet ids and payload words, keeping the stream's id lookup table in
// step with the header packets that pass.
#pragma once

#include "scanlib/pktdecoder.hpp"
#include "scanlib/tvkframe.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace scanlib {

class basic_rconnection;
class basic_wconnection;

// One packet: its id and its payload (the words after the start word and,
// for the explicit form, after the id word). A packet filled by a tvk_istream
// points into the stream's buffer and is valid until its next read; a copy,
// or a packet built from words or from a value form, owns its payload.
class tvk_packet {
public:
    tvk_packet() = default;
    // A packet owning a copy of the payload [b, e).
    tvk_packet(const package_id& packet_id, const unsigned int* b, const unsigned int* e);
    // A packet of a catalogue type, encoded from its value form.
    template <template <class> class P>
        requires requires { P<void>::main_id; P<void>::sub_id; }
    explicit tvk_packet(const P<void>& value)
        : id(P<void>::main_id, P<void>::sub_id)
    {
        words.assign(value.size_in_words(), 0u);
        if (!words.empty()) {
            P<unsigned int*> view(words.data(), words.data() + words.size());
            view = value;
        }
        point_at_words();
    }
    tvk_packet(const tvk_packet& other);
    tvk_packet& operator=(const tvk_packet& other);
    tvk_packet(tvk_packet&& other) noexcept;
    tvk_packet& operator=(tvk_packet&& other) noexcept;
    ~tvk_packet();

    std::size_t size() const { return begin && end > begin ? static_cast<std::size_t>(end - begin) : 0; }

    const unsigned int* begin = nullptr;
    const unsigned int* end = nullptr;
    std::vector<unsigned int> words;
    package_id id;

private:
    void point_at_words();
};

class tvk_istream {
public:
    tvk_istream();
    explicit tvk_istream(const char* name);
    explicit tvk_istream(const std::string& name);
    tvk_istream(const tvk_istream&) = delete;
    tvk_istream& operator=(const tvk_istream&) = delete;
    ~tvk_istream();

    // Opens a URI; a name without ':' is read as "file:" followed by it.
    void open(const char* name);
    void open(const std::string& name);
    // Reads from `con` from now on (no preamble expected); returns the
    // previous connection.
    std::shared_ptr<basic_rconnection> rdcon(std::shared_ptr<basic_rconnection> con);
    std::shared_ptr<basic_rconnection> rdcon() const;
    bool is_open() const;

    // Reads the next packet and stores its id; at the end of input the stream
    // is at end and the id is left alone.
    tvk_istream& operator>>(package_id& id);
    // The current packet's payload window and id (no new read).
    tvk_istream& operator>>(tvk_packet& packet)
    {
        packet.begin = payload_begin;
        packet.end = payload_end;
        packet.id = current_id;
        return *this;
    }

    // Copies buffered words not yet examined (at most 65535 bytes) and puts
    // the stream at end; returns the bytes copied.
    std::uint16_t drain(void* dest, unsigned long bytes);
    // Bytes of the input consumed, the preamble included.
    std::uint64_t tellg() const;
    tvk_istream& seekg(unsigned long pos);
    void close();

    // No further packets are read.
    bool eof() const { return at_end; }
    explicit operator bool() const { return !at_end; }

    // Code <-> id of the stream being read.
    lookup_table lookup;

private:
    void attach_decoder(bool with_preamble);

    struct impl;
    std::unique_ptr<impl> pimpl;
    bool at_end;
    basic_buffer<unsigned int*> current;
    const unsigned int* payload_begin;
    const unsigned int* payload_end;
    package_id current_id;
};

class tvk_ostream {
public:
    tvk_ostream();
    // Opens `name`; unless `keep_output` is set, a stream destroyed while
    // still open removes its output file.
    explicit tvk_ostream(const char* name, bool keep_output = false);
    explicit tvk_ostream(const std::string& name, bool keep_output = false);
    tvk_ostream(const tvk_ostream&) = delete;
    tvk_ostream& operator=(const tvk_ostream&) = delete;
    ~tvk_ostream();

    void open(const char* name);
    void open(const std::string& name);
    // Writes to `con` from now on (no preamble); returns the previous one.
    std::shared_ptr<basic_wconnection> wrcon(std::shared_ptr<basic_wconnection> con);
    std::shared_ptr<basic_wconnection> wrcon() const;
    bool is_open() const;

    // Announces the id of the next packets (0.0: no check).
    tvk_ostream& operator<<(const package_id& id);
    // Writes one packet with the shortest header word the table allows.
    tvk_ostream& operator<<(const tvk_packet& packet);
    // Writes everything and closes the connection.
    void close();

    // Code <-> id of the stream being written.
    const lookup_table& lookup() const;

    bool keep;

private:
    struct impl;
    std::unique_ptr<impl> pimpl;
};

} // namespace scanlib
