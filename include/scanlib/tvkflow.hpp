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
    bool is_open() const { return connected; }

    // Reads the next packet and stores its id; at the end of input the stream
    // is at end and the id is left alone.
    tvk_istream& operator>>(package_id& id)
    {
        // The common case inline: a packet the decoder has already found,
        // coded through the table, and no header.
        if (!at_end && quick != nullptr && quick->get_marked(current)) {
            const unsigned int code = current.begin[0] & 0xFFu;
            if (code < 0xFDu) {
                const package_id got = lookup.id_at(static_cast<unsigned char>(code));
                if (!(got.main == 1 && got.sub == 0)) {
                    payload_begin = current.begin + 1;
                    payload_end = current.end;
                    current_id = got;
                    id = got;
                    return *this;
                }
            }
            return take_current(id);
        }
        return read_next(id);
    }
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

    // Whether the end of the input fell inside a packet: after a read that
    // gave a packet, that packet is the last one and incomplete (words its
    // type requires are missing, the input ended inside one of its words or
    // after an escape word, or its id word is missing and the read threw);
    // at the end of input, bytes of an incomplete word follow the last
    // packet. A packet of a type with a record sequence that ends between
    // two records cannot be told from a complete one.
    bool cut_short() const
    {
        return quick != nullptr && (quick->ended_by_input() || quick->ended()) && input_cut();
    }
    // Where the packet that the end of the input cut short starts.
    std::uint64_t cut_position() const;

    // No further packets are read.
    bool eof() const { return at_end; }
    explicit operator bool() const { return !at_end; }

    // Code <-> id of the stream being read.
    lookup_table lookup;

private:
    void attach_decoder(bool with_preamble);
    // Reads the next packet; the general part of operator>>.
    tvk_istream& read_next(package_id& id);
    // Takes the packet the decoder has just handed out into `current`.
    tvk_istream& take_current(package_id& id);
    // The part of cut_short for the last packet and the end of input.
    bool input_cut() const;

    struct impl;
    std::unique_ptr<impl> pimpl;
    // The decoder of pimpl, and whether pimpl holds a connection, for the
    // inline members.
    decoder_tvkframe* quick;
    bool connected;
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
    tvk_ostream& operator<<(const package_id& id)
    {
        announced = id;
        return *this;
    }
    // Writes one packet with the shortest header word the table allows.
    tvk_ostream& operator<<(const tvk_packet& packet)
    {
        // The common case inline: an open stream, no header, the announced
        // id (or none), its header words known, framed by the encoder
        // straight from the packet's words.
        const package_id id = packet.id;
        if (quick != nullptr && !(id.main == 1 && id.sub == 0) &&
            (announced == id || announced == package_id())) {
            const coded_id& c = coded[(id.main * 31u + id.sub) & 63u];
            const std::size_t n = packet.size();
            if (c.count != 0 && c.id == id && c.count + n <= quick_words &&
                quick->put_split(c.words, c.count, packet.begin, n))
                return *this;
        }
        return write(packet);
    }
    // Writes everything and closes the connection.
    void close();

    // Code <-> id of the stream being written.
    const lookup_table& lookup() const;

    bool keep;

private:
    // The header words of an id as the current table codes it (count 0:
    // none kept).
    struct coded_id {
        package_id id;
        unsigned int words[2] = {0, 0};
        std::uint32_t count = 0;
    };

    // Every check, headers, and whatever the inline path does not take.
    tvk_ostream& write(const tvk_packet& packet);
    void attach_encoder(bool with_preamble);

    struct impl;
    std::unique_ptr<impl> pimpl;
    // For the inline members: the encoder of pimpl (null while there is
    // none), the most words a packet may take, the header words of recent
    // ids kept by pimpl, and the announced id.
    encoder_tvkframe* quick = nullptr;
    std::size_t quick_words = 0;
    const coded_id* coded = nullptr;
    package_id announced;
};

} // namespace scanlib
