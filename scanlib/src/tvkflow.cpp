#include "scanlib/tvkflow.hpp"

#include "scanlib/connection.hpp"

#include <algorithm>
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
const package_id void_id{65535, 65535};
const package_id crc_id{50, 0};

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
    : lookup(), pimpl(new impl), at_end(true), current(), payload_begin(nullptr),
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
    con->open();
    attach_decoder(true);
}

void tvk_istream::attach_decoder(bool with_preamble)
{
    current = basic_buffer<unsigned int*>();
    payload_begin = payload_end = nullptr;
    pimpl->decoder = std::make_shared<decoder_tvkframe>(pimpl->connection, reader_size,
                                                        reader_headroom, with_preamble);
}

std::shared_ptr<basic_rconnection> tvk_istream::rdcon(std::shared_ptr<basic_rconnection> con)
{
    std::swap(con, pimpl->connection);
    if (!pimpl->connection) {
        at_end = true;
    } else {
        attach_decoder(false);
        at_end = false;
    }
    return con;
}

std::shared_ptr<basic_rconnection> tvk_istream::rdcon() const { return pimpl->connection; }

bool tvk_istream::is_open() const { return static_cast<bool>(pimpl->connection); }

tvk_istream& tvk_istream::operator>>(package_id& id)
{
    if (at_end) return *this;
    if (!pimpl->decoder) {
        // An open that failed part-way leaves no decoder to read from.
        at_end = true;
        return *this;
    }
    pimpl->decoder->get(current);
    if (current.empty()) {
        at_end = true;
        payload_begin = payload_end = nullptr;
        return *this;
    }
    const unsigned int* w = current.begin;
    const std::size_t n = current.size();
    const unsigned char code = static_cast<unsigned char>(w[0] & 0xFFu);
    package_id got;
    const unsigned int* payload = w + 1;
    if (code == 0xFF) {
        // The id word must be there; never read past the packet.
        if (n < 2) {
            payload_begin = payload_end = nullptr;
            throw std::runtime_error("tvk_istream: packet without id word");
        }
        got = package_id(w[1] >> 16, w[1] & 0xFFFFu);
        payload = w + 2;
    } else if (code == 0xFE) {
        got = void_id;
    } else if (code == 0xFD) {
        got = crc_id;
    } else {
        got = lookup.id_at(code);
    }
    payload_begin = payload;
    payload_end = current.end;
    current_id = got;
    id = got;
    if (got == header_id) {
        const std::size_t words = static_cast<std::size_t>(payload_end - payload_begin);
        if (words < header_text_words) throw std::range_error("Missing data for sequence.");
        std::size_t k = 1;
        for (const unsigned int* p = payload_begin + header_text_words; p < payload_end; ++p, ++k)
            lookup.assign(lookup_table::id(*p >> 16, *p & 0xFFFFu), static_cast<unsigned char>(k % 256));
    }
    return *this;
}

tvk_istream& tvk_istream::operator>>(tvk_packet& packet)
{
    packet.begin = payload_begin;
    packet.end = payload_end;
    packet.id = current_id;
    return *this;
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
    }
}

// ---------------------------------------------------------------------------
// tvk_ostream

struct tvk_ostream::impl {
    basic_buffer<unsigned int*> area;
    lookup_table lookup;
    package_id announced;
    std::shared_ptr<basic_wconnection> connection;
    std::shared_ptr<encoder_tvkframe> encoder;
    std::string name;

    void attach_encoder(bool with_preamble)
    {
        area = basic_buffer<unsigned int*>();
        encoder = std::make_shared<encoder_tvkframe>(connection, writer_size, writer_headroom,
                                                     with_preamble);
        encoder->put(area);
    }
};

tvk_ostream::tvk_ostream() : keep(false), pimpl(new impl) {}

tvk_ostream::tvk_ostream(const char* name, bool keep_output) : keep(keep_output), pimpl(new impl)
{
    open(name);
}

tvk_ostream::tvk_ostream(const std::string& name, bool keep_output)
    : keep(keep_output), pimpl(new impl)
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
    pimpl->attach_encoder(true);
}

std::shared_ptr<basic_wconnection> tvk_ostream::wrcon(std::shared_ptr<basic_wconnection> con)
{
    std::swap(con, pimpl->connection);
    // The previous output is finished by its encoder; it is no longer this
    // stream's to remove.
    pimpl->name.clear();
    pimpl->attach_encoder(false);
    return con;
}

std::shared_ptr<basic_wconnection> tvk_ostream::wrcon() const { return pimpl->connection; }

bool tvk_ostream::is_open() const { return static_cast<bool>(pimpl->connection); }

const lookup_table& tvk_ostream::lookup() const { return pimpl->lookup; }

tvk_ostream& tvk_ostream::operator<<(const package_id& id)
{
    pimpl->announced = id;
    return *this;
}

tvk_ostream& tvk_ostream::operator<<(const tvk_packet& packet)
{
    impl& s = *pimpl;
    if (!s.encoder) throw std::runtime_error("tvk_ostream: stream is not open");
    const package_id id = packet.id;
    if (s.announced != package_id() && s.announced != id) {
        throw std::runtime_error("tvk_ostream: id mismatch: expected " +
                                 std::to_string(s.announced.main) + "." +
                                 std::to_string(s.announced.sub) + " got " +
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
    } else if (id == void_id) {
        head[0] = 0xFFFFFFFEu;
    } else if (id == crc_id) {
        head[0] = 0xFFFFFFFDu;
    } else {
        const lookup_table::id key(id);
        const unsigned char code = s.lookup.code_of(key);
        // The code counts only while it still stands for this id: a long
        // header list can give an earlier entry's code to a later id.
        if (code >= 1 && code <= 252 && s.lookup.ids[code - 1u] == key) {
            head[0] = 0xFFFFFF00u + code;
        } else {
            head[0] = 0xFFFFFFFFu;
            head[1] = ((id.main & 0xFFFFu) << 16) | (id.sub & 0xFFFFu);
            h = 2;
        }
    }
    if (h + n > static_cast<std::size_t>(s.area.limit - s.area.begin))
        throw std::out_of_range("basic_buffer::resize");
    if (id == header_id) {
        // A header defines the writer's table afresh: entry k gets code k.
        lookup_table fresh;
        std::size_t k = 1;
        for (const unsigned int* p = packet.begin + header_text_words; p < packet.end; ++p, ++k)
            fresh.assign(lookup_table::id(*p >> 16, *p & 0xFFFFu), static_cast<unsigned char>(k % 256));
        s.lookup = std::move(fresh);
    }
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
    s.area = basic_buffer<unsigned int*>();
    s.connection.reset();
    if (enc) {
        enc->eot();
        enc->flush();
    }
    con->close();
}

} // namespace scanlib
