#include "scanlib/tvkflow.hpp"

#include "scanlib/connection.hpp"
#include "scanlib/pktschema.hpp"
#include "scanlib/pktview.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

namespace scanlib {

namespace {

// Frame sizes of the streams (words).
constexpr std::uint64_t reader_size = 0x400;
constexpr std::uint64_t reader_headroom = 0x154;
constexpr std::uint64_t writer_size = 0x20000;
constexpr std::uint64_t writer_headroom = 0x10000;

constexpr std::size_t header_text_words = 12;

const package_id header_id{1, 0};

// The file a write connection opened for `name` writes: the text after
// "file:" for that scheme, else the whole name.
std::string written_file(const std::string& name)
{
    const auto stop = name.find_first_of(":/?#");
    if (stop != std::string::npos && name[stop] == ':' && name.compare(0, stop, "file") == 0)
        return name.substr(5);
    return name;
}

} // namespace

// ---------------------------------------------------------------------------
// tvk_packet

tvk_packet::tvk_packet(const package_id& packet_id, const unsigned int* b, const unsigned int* e)
    : words(b && e > b ? std::vector<unsigned int>(b, e) : std::vector<unsigned int>()), id(packet_id)
{
    point_at_words();
}

tvk_packet::tvk_packet(const tvk_packet& other)
    : words(other.begin, other.begin + other.size()), id(other.id)
{
    point_at_words();
}

tvk_packet& tvk_packet::operator=(const tvk_packet& other)
{
    if (this != &other) {
        std::vector<unsigned int> copy(other.begin, other.begin + other.size());
        words.swap(copy);
        id = other.id;
        point_at_words();
    }
    return *this;
}

tvk_packet::tvk_packet(tvk_packet&& other) noexcept : id(other.id)
{
    const bool owned = other.begin == other.words.data() && !other.words.empty();
    if (owned) {
        words = std::move(other.words);
        point_at_words();
    } else {
        begin = other.begin;
        end = other.end;
    }
    other.begin = other.end = nullptr;
}

tvk_packet& tvk_packet::operator=(tvk_packet&& other) noexcept
{
    if (this != &other) {
        const bool owned = other.begin == other.words.data() && !other.words.empty();
        id = other.id;
        if (owned) {
            words = std::move(other.words);
            point_at_words();
        } else {
            words.clear();
            begin = other.begin;
            end = other.end;
        }
        other.begin = other.end = nullptr;
    }
    return *this;
}

tvk_packet::~tvk_packet() = default;

void tvk_packet::point_at_words()
{
    if (words.empty()) {
        begin = end = nullptr;
    } else {
        begin = words.data();
        end = words.data() + words.size();
    }
}

// ---------------------------------------------------------------------------
// tvk_istream

struct tvk_istream::impl {
    std::shared_ptr<basic_rconnection> connection;
    std::shared_ptr<decoder_tvkframe> decoder;
};

tvk_istream::tvk_istream()
    : lookup(), pimpl(new impl), quick(nullptr), connected(false), at_end(true), current(), payload_begin(nullptr),
      payload_end(nullptr), current_id()
{
}

tvk_istream::tvk_istream(const char* name) : tvk_istream() { open(name); }

tvk_istream::tvk_istream(const std::string& name) : tvk_istream() { open(name); }

tvk_istream::~tvk_istream() = default;

void tvk_istream::open(const char* name) { open(std::string(name ? name : "")); }

void tvk_istream::open(const std::string& name)
{
    at_end = false;
    const std::string uri = name.find(':') == std::string::npos ? "file:" + name : name;
    std::shared_ptr<basic_rconnection> con(basic_rconnection::create_impl(uri, "", ""));
    pimpl->connection = con;
    connected = true;
    con->open();
    attach_decoder(true);
    // The preamble is checked at once, so a source that is no packet stream
    // fails to open, and tellg counts the preamble from the start.
    try {
        pimpl->decoder->read_preamble();
    } catch (...) {
        at_end = true;
        throw;
    }
}

void tvk_istream::attach_decoder(bool with_preamble)
{
    current = basic_buffer<unsigned int*>();
    payload_begin = payload_end = nullptr;
    quick = nullptr;
    pimpl->decoder = std::make_shared<decoder_tvkframe>(pimpl->connection, reader_size,
                                                        reader_headroom, with_preamble);
    quick = pimpl->decoder.get();
}

std::shared_ptr<basic_rconnection> tvk_istream::rdcon(std::shared_ptr<basic_rconnection> con)
{
    std::swap(con, pimpl->connection);
    connected = static_cast<bool>(pimpl->connection);
    if (!pimpl->connection) {
        at_end = true;
    } else {
        attach_decoder(false);
        at_end = false;
    }
    return con;
}

std::shared_ptr<basic_rconnection> tvk_istream::rdcon() const { return pimpl->connection; }

tvk_istream& tvk_istream::read_next(package_id& id)
{
    if (at_end) return *this;
    if (!pimpl->decoder) {
        // An open that failed part-way leaves no decoder to read from.
        at_end = true;
        return *this;
    }
    decoder_tvkframe& decoder = *pimpl->decoder;
    try {
        decoder.get(current);
    } catch (...) {
        // A failure at the end of a damaged input, or an input that does
        // not open with the preamble, leaves nothing more to read.
        payload_begin = payload_end = nullptr;
        if (decoder.exhausted() || decoder.preamble_pending()) at_end = true;
        throw;
    }
    if (current.empty()) {
        at_end = true;
        payload_begin = payload_end = nullptr;
        return *this;
    }
    return take_current(id);
}

tvk_istream& tvk_istream::take_current(package_id& id)
{
    decoder_tvkframe& decoder = *pimpl->decoder;
    package_id got;
    const unsigned int* const payload = read_header(lookup, current.begin, current.end, got);
    if (payload == nullptr) {
        // A start word 0xFFFFFFFF without its id word: never read past the
        // packet. Cut off by the end of the input, it ends the stream.
        payload_begin = payload_end = nullptr;
        if (decoder.ended_by_input()) at_end = true;
        throw std::runtime_error("tvk_istream: packet without id word");
    }
    payload_begin = payload;
    payload_end = current.end;
    current_id = got;
    id = got;
    // A header the end of the input cut short of its texts is handed out as
    // it is: no packet follows that its id list could code.
    if (got == header_id && !(decoder.ended_by_input() && payload_end - payload_begin < 12))
        apply_header(lookup, payload_begin, payload_end);
    return *this;
}

bool tvk_istream::input_cut() const
{
    const decoder_tvkframe& d = *quick;
    const unsigned n = d.partial_count();
    // At the end of input: bytes of a word that no packet received.
    if (!d.ended_by_input() || current.empty()) return n != 0;
    if (payload_begin == nullptr || d.ended_in_escape()) return true;
    // An incomplete word after the packet opens the next packet only if it
    // can begin a start word (0xFFFFFF01 to 0xFFFFFFFF); else it is part of
    // this packet.
    const std::uint8_t* const t = d.partial_word();
    const bool may_open_next =
        n == 0 || (t[0] != 0 && std::all_of(t + 1, t + n, [](std::uint8_t b) { return b == 0xFF; }));
    if (!may_open_next) return true;
    const std::size_t words = static_cast<std::size_t>(payload_end - payload_begin);
    const package_id::type type = current_id;
    const packet_layout& l = packet_layouts[type < packet_layouts.size() ? static_cast<std::size_t>(type) : 0];
    if (words < l.min_words) return true;
    if (l.kind != detail::payload_kind::sequence || l.record_bits == 0) return false;
    // Whole records only: the words that some number of records fill.
    const std::uint64_t bits = 32 * static_cast<std::uint64_t>(words) - l.var_start;
    const std::uint64_t records = bits / l.record_bits;
    return (l.var_start + records * l.record_bits + 31) / 32 != words;
}

std::uint64_t tvk_istream::cut_position() const
{
    if (!pimpl->decoder) throw std::runtime_error("tvk_istream: no input");
    return pimpl->decoder->last_start();
}

std::uint16_t tvk_istream::drain(void* dest, unsigned long bytes)
{
    at_end = true;
    if (!pimpl->decoder) return 0;
    // At most what a 16-bit count can say, never the count modulo 65536.
    const auto n = static_cast<std::uint16_t>(std::min<unsigned long>(bytes, 0xFFFFu));
    return pimpl->decoder->drain(dest, n);
}

std::uint64_t tvk_istream::tellg() const
{
    if (!pimpl->decoder) throw std::runtime_error("tvk_istream: no input");
    return pimpl->decoder->tellg();
}

tvk_istream& tvk_istream::seekg(unsigned long pos)
{
    if (!pimpl->decoder) throw std::runtime_error("tvk_istream: no input");
    pimpl->decoder->seekg(pos);
    current = basic_buffer<unsigned int*>();
    payload_begin = payload_end = nullptr;
    if (pimpl->connection) at_end = false;
    return *this;
}

void tvk_istream::close()
{
    at_end = true;
    if (pimpl->connection) {
        pimpl->connection->close();
        pimpl->connection.reset();
        connected = false;
    }
}

// ---------------------------------------------------------------------------
// tvk_ostream

struct tvk_ostream::impl {
    basic_buffer<unsigned int*> area;
    lookup_table lookup;
    std::shared_ptr<basic_wconnection> connection;
    std::shared_ptr<encoder_tvkframe> encoder;
    std::string name;

    // The header words of recently written ids, so that the table's map is
    // not searched for every packet. Direct-mapped; emptied whenever the
    // table changes (only a header packet changes it).
    std::array<coded_id, 64> coded{};

    std::size_t header_words(const package_id& id, unsigned int* out)
    {
        coded_id& c = coded[(id.main * 31u + id.sub) & 63u];
        if (c.count == 0 || c.id != id) {
            c.count = static_cast<std::uint32_t>(write_header(lookup, id, c.words));
            c.id = id;
        }
        out[0] = c.words[0];
        out[1] = c.words[1];
        return c.count;
    }

    void attach_encoder(bool with_preamble)
    {
        area = basic_buffer<unsigned int*>();
        encoder = std::make_shared<encoder_tvkframe>(connection, writer_size, writer_headroom,
                                                     with_preamble);
        encoder->put(area);
    }
};

void tvk_ostream::attach_encoder(bool with_preamble)
{
    quick = nullptr;
    pimpl->attach_encoder(with_preamble);
    quick = pimpl->encoder.get();
    quick_words = static_cast<std::size_t>(pimpl->area.limit - pimpl->area.begin);
}

tvk_ostream::tvk_ostream() : keep(false), pimpl(new impl), coded(pimpl->coded.data()) {}

tvk_ostream::tvk_ostream(const char* name, bool keep_output)
    : keep(keep_output), pimpl(new impl), coded(pimpl->coded.data())
{
    open(name);
}

tvk_ostream::tvk_ostream(const std::string& name, bool keep_output)
    : keep(keep_output), pimpl(new impl), coded(pimpl->coded.data())
{
    open(name);
}

tvk_ostream::~tvk_ostream()
{
    const bool was_open = is_open();
    try {
        close();
        if (was_open && !keep && !pimpl->name.empty())
            std::remove(written_file(pimpl->name).c_str());
    } catch (...) {
    }
}

void tvk_ostream::open(const char* name) { open(std::string(name ? name : "")); }

void tvk_ostream::open(const std::string& name)
{
    std::shared_ptr<basic_wconnection> con(basic_wconnection::create_impl(name));
    pimpl->name = name;
    pimpl->connection = con;
    con->open();
    attach_encoder(true);
}

std::shared_ptr<basic_wconnection> tvk_ostream::wrcon(std::shared_ptr<basic_wconnection> con)
{
    std::swap(con, pimpl->connection);
    // The previous output is finished by its encoder; it is no longer this
    // stream's to remove.
    pimpl->name.clear();
    attach_encoder(false);
    return con;
}

std::shared_ptr<basic_wconnection> tvk_ostream::wrcon() const { return pimpl->connection; }

bool tvk_ostream::is_open() const { return static_cast<bool>(pimpl->connection); }

const lookup_table& tvk_ostream::lookup() const { return pimpl->lookup; }

tvk_ostream& tvk_ostream::write(const tvk_packet& packet)
{
    impl& s = *pimpl;
    if (!s.encoder) throw std::runtime_error("tvk_ostream: stream is not open");
    const package_id id = packet.id;
    if (announced != package_id() && announced != id) {
        throw std::runtime_error("tvk_ostream: id mismatch: expected " +
                                 std::to_string(announced.main) + "." +
                                 std::to_string(announced.sub) + " got " +
                                 std::to_string(id.main) + "." + std::to_string(id.sub));
    }
    const std::size_t n = packet.size();
    unsigned int head[2];
    std::size_t h = 1;
    if (id == header_id) {
        if (n < header_text_words) throw std::range_error("Missing data for sequence.");
        head[0] = 0xFFFFFFFFu;
        head[1] = 0x00010000u;
        h = 2;
    } else {
        h = s.header_words(id, head);
    }
    if (h + n > static_cast<std::size_t>(s.area.limit - s.area.begin))
        throw std::out_of_range("basic_buffer::resize");
    if (id == header_id) {
        // A header defines the writer's table afresh: entry k gets code k.
        lookup_table fresh;
        apply_header(fresh, packet.begin, packet.end);
        s.lookup = std::move(fresh);
        s.coded.fill(coded_id{});
    }
    // Framed straight from the caller's words where the ring has room; the
    // window only where the encoder's general path must run.
    if (s.encoder->put_split(head, h, packet.begin, n)) return *this;
    std::memcpy(s.area.begin, head, h * sizeof(unsigned int));
    if (n) std::memcpy(s.area.begin + h, packet.begin, n * sizeof(unsigned int));
    s.area.end = s.area.begin + h + n;
    s.encoder->put(s.area);
    return *this;
}

void tvk_ostream::close()
{
    impl& s = *pimpl;
    if (!s.connection) return;
    // Whatever fails, the stream lets go of its connection and encoder.
    std::shared_ptr<basic_wconnection> con = std::move(s.connection);
    std::shared_ptr<encoder_tvkframe> enc = std::move(s.encoder);
    quick = nullptr;
    s.area = basic_buffer<unsigned int*>();
    s.connection.reset();
    if (enc) {
        enc->eot();
        enc->flush();
    }
    con->close();
}

} // namespace scanlib
