// TCP packet-stream client: request, status line, chunked or plain transfer,
// acknowledgements, reconnection with resumption, cancel and orderly end.
#include "scanlib/qstplink.hpp"

#include "scanlib/uri.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/format.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <system_error>
#include <utility>

namespace scanlib {

namespace asio = boost::asio;
using boost::asio::ip::tcp;

// ---------------------------------------------------------------------------
// Error types

qstplink_error::qstplink_error(boost::system::error_code ec, const std::string& prefix)
    : boost::system::system_error(ec, prefix),
      text_((boost::format("%s, code: %d") % prefix.c_str() % ec.value()).str())
{
}

qstplink_error::~qstplink_error() = default;

const char* qstplink_error::what() const noexcept { return text_.c_str(); }

cancelled::~cancelled() = default;

// ---------------------------------------------------------------------------
// Protocol text

bool from_string(std::uint64_t& value, const std::string& text)
{
    value = 0;
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' ||
                     text[i] == '\r' || text[i] == '\f' || text[i] == '\v'))
        ++i;
    if (i < n && text[i] == '+') ++i;
    if (i >= n || text[i] < '0' || text[i] > '9') return false;
    std::uint64_t v = 0;
    for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i) {
        const std::uint64_t d = static_cast<std::uint64_t>(text[i] - '0');
        if (v > (UINT64_MAX - d) / 10) return false; // does not fit: no number
        v = v * 10 + d;
    }
    value = v;
    return true;
}

namespace detail {

namespace {

constexpr const char* blanks = "\t\n\r ";

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Removes leading (when `front`) and trailing tabs and blanks.
std::string trim(const std::string& s, bool front)
{
    std::size_t b = 0, e = s.size();
    if (front)
        while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return s.substr(b, e - b);
}

std::atomic<std::int64_t> reconnect_unit_us{1000000};

} // namespace

std::string qstp_parse(const std::string& line, qstp_keys& keys)
{
    const std::size_t sep = line.find_first_of(blanks);
    std::string word = line.substr(0, sep);
    for (char& c : word) c = upper(c);
    if (sep == std::string::npos) return word;

    // Empty items are skipped, the first one included.
    std::size_t p = line.find_first_not_of(";\t\n\r ", sep);
    while (p != std::string::npos) {
        std::size_t ke = line.find_first_of("\n\r=;", p);
        if (ke == std::string::npos) ke = line.size();
        std::string key = line.substr(p, ke - p);
        for (char& c : key) c = lower(c);
        key = trim(key, false);
        std::string value;
        std::size_t ie = ke;
        if (ke < line.size() && line[ke] == '=') {
            std::size_t ve = line.find_first_of("\n\r;", ke + 1);
            if (ve == std::string::npos) ve = line.size();
            value = trim(line.substr(ke + 1, ve - ke - 1), true);
            ie = ve;
        }
        keys[key] = std::move(value);
        p = line.find_first_not_of(";\t\n\r ", ie);
    }
    return word;
}

std::string qstp_compose(const std::string& command, const qstp_keys& keys)
{
    std::string out = command;
    if (keys.empty()) return out;
    out += ' ';
    bool first = true;
    for (const auto& [key, value] : keys) {
        if (!first) out += "; ";
        first = false;
        out += key;
        if (!value.empty()) {
            out += '=';
            out += value;
        }
    }
    return out;
}

void set_qstp_reconnect_unit(std::chrono::microseconds unit)
{
    reconnect_unit_us.store(unit.count());
}

std::chrono::microseconds qstp_reconnect_unit()
{
    return std::chrono::microseconds(reconnect_unit_us.load());
}

} // namespace detail

// ---------------------------------------------------------------------------
// Private part

namespace {

const std::string invalid_address = "Invalid address/service syntax.";

// A close by the server where the protocol needs more bytes (inside a line or
// a chunk of a chunked transfer). It travels as a transport failure that a
// known continuation token resumes.
qstplink_error closed_early()
{
    return qstplink_error(asio::error::eof, "handle_async_read_some");
}

bool resumable(const boost::system::error_code& ec)
{
    return ec.category() == boost::system::system_category() || ec == asio::error::eof;
}

// Runs `f` and turns Boost system errors into the types callers get from the
// TCP connection: system-category errors become std::system_error, others a
// plain boost::system::system_error with the same code and base text.
template <class F>
decltype(auto) convert_errors(F&& f)
{
    try {
        return f();
    } catch (const boost::system::system_error& e) {
        if (e.code().category() == boost::system::system_category())
            throw std::system_error(std::error_code(e.code().value(), std::system_category()),
                                    e.what());
        throw boost::system::system_error(static_cast<const boost::system::system_error&>(e));
    }
}

} // namespace

class qstp_rconnection::impl {
public:
    enum : std::uint32_t { awaiting_status = 0, receiving = 1, ended = 2 };

    impl(qstp_rconnection& owner_, const std::string& uri_text, const std::string& cont)
        : owner(owner_), resolver(event_loop), socket(event_loop), reconnect_timer(event_loop)
    {
        const ::uri u(uri_text);
        if (!u.authority.empty()) {
            const std::size_t colon = u.authority.find(':');
            if (colon == std::string::npos) {
                host = u.authority;
            } else {
                host = u.authority.substr(0, colon);
                port = u.authority.substr(colon + 1);
            }
        }
        if (host.empty() || port.empty()) throw std::runtime_error(invalid_address);
        request = (!u.path.empty() && u.path[0] == '/') ? u.path.substr(1) : u.path;
        request += ' ';
        request += u.query;

        const std::size_t colon = cont.find(':');
        if (!cont.empty() && colon != std::string::npos) {
            continuation_token = cont.substr(0, colon);
            from_string(continuation_offset, cont.substr(colon + 1));
        }
    }

    ~impl()
    {
        boost::system::error_code ec;
        if (socket.is_open()) socket.close(ec);
    }

    // --- event loop -------------------------------------------------------

    void check_cancelled() const
    {
        if (cancel_requested) throw cancelled("Operation canceled");
    }

    void run()
    {
        check_cancelled();
        event_loop.restart();
        event_loop.run();
    }

    // Runs the handlers that are ready without waiting.
    void poll()
    {
        check_cancelled();
        event_loop.restart();
        event_loop.poll();
    }

    // Makes the completions of every operation started so far void and
    // forgets what was queued for or read ahead from the socket.
    void void_operations()
    {
        ++generation;
        pending_ops = 0;
        write_pending = false;
        output_buffer.consume(output_buffer.size());
        rx_begin = rx_end = 0;
    }

    // After a failure left the loop with operations still under way: closes
    // the socket so that none of them touches memory any more.
    void drop_pending_io()
    {
        if (pending_ops == 0) return;
        void_operations();
        boost::system::error_code ec;
        socket.close(ec);
    }

    void wait(std::uint32_t seconds)
    {
        check_cancelled();
        const auto unit = detail::qstp_reconnect_unit().count();
        reconnect_timer.expires_at(boost::posix_time::microsec_clock::universal_time() +
                                   boost::posix_time::microseconds(unit * seconds));
        const std::uint64_t gen = generation;
        ++pending_ops;
        reconnect_timer.async_wait([this, gen](const boost::system::error_code& ec) {
            if (gen != generation) return;
            --pending_ops;
            if (ec) throw qstplink_error(ec, "handle_wait");
        });
        run();
    }

    const tcp::resolver::results_type& resolve(tcp::resolver::flags flags)
    {
        check_cancelled();
        const std::uint64_t gen = generation;
        ++pending_ops;
        resolver.async_resolve(host, port, flags,
                               [this, gen](const boost::system::error_code& ec,
                                           tcp::resolver::results_type results) {
                                   if (gen != generation) return;
                                   --pending_ops;
                                   if (ec) throw qstplink_error(ec, "handle_resolve");
                                   endpoints = std::move(results);
                               });
        run();
        if (endpoints.empty()) throw qstplink_error(asio::error::host_not_found, "handle_resolve");
        return endpoints;
    }

    void connect(const tcp::endpoint& ep)
    {
        check_cancelled();
        if (!socket.is_open()) socket.open(ep.protocol());
        peer_closed = false;
        const std::uint64_t gen = generation;
        ++pending_ops;
        socket.async_connect(ep, [this, gen](const boost::system::error_code& ec) {
            if (gen != generation) return;
            --pending_ops;
            if (ec) throw qstplink_error(ec, "handle_connect");
        });
        run();
    }

    // One socket read of up to `n` bytes into `dest`; 0 at the server's close.
    std::uint64_t receive_some(void* dest, std::uint64_t n)
    {
        check_cancelled();
        last_count = 0;
        // Once the server has closed, the socket reports nothing new: asking
        // it again would wait for an event that never comes.
        if (peer_closed) return 0;
        const std::uint64_t gen = generation;
        ++pending_ops;
        socket.async_read_some(asio::buffer(dest, n),
                               [this, gen](const boost::system::error_code& ec, std::size_t count) {
                                   if (gen != generation) return;
                                   --pending_ops;
                                   if (ec == asio::error::eof) {
                                       last_count = 0;
                                       peer_closed = true;
                                       return;
                                   }
                                   if (ec) throw qstplink_error(ec, "handle_async_read_some");
                                   last_count = count;
                               });
        run();
        return last_count;
    }

    // Queues `line` and a line feed and starts writing them out. A line still
    // being written is finished first, so lines never overlap.
    void start_send(const std::string& line)
    {
        if (write_pending) run();
        check_cancelled();
        asio::buffer_copy(output_buffer.prepare(line.size() + 1),
                          std::array<asio::const_buffer, 2>{asio::buffer(line),
                                                             asio::buffer("\n", 1)});
        output_buffer.commit(line.size() + 1);
        const std::uint64_t gen = generation;
        ++pending_ops;
        write_pending = true;
        asio::async_write(socket, output_buffer.data(),
                          [this, gen](const boost::system::error_code& ec, std::size_t count) {
                              if (gen != generation) return;
                              --pending_ops;
                              write_pending = false;
                              output_buffer.consume(count);
                              if (ec) throw qstplink_error(ec, "handle_send");
                          });
    }

    void send(const std::string& line)
    {
        start_send(line);
        run();
    }

    // The next protocol line, line feed included. Lines are taken from a small
    // read-ahead buffer; what it holds beyond a line is delivered as payload
    // before the socket is read again. Returns false when the server closed
    // the connection before the line feed (the line then holds what came).
    bool receive(std::string& line)
    {
        line.clear();
        for (;;) {
            if (rx_begin < rx_end) {
                const char* b = rx.data() + rx_begin;
                const char* e = rx.data() + rx_end;
                const char* nl = std::find(b, e, '\n');
                if (nl != e) {
                    line.append(b, nl + 1);
                    rx_begin += static_cast<std::size_t>(nl + 1 - b);
                    return true;
                }
                line.append(b, e);
                rx_begin = rx_end = 0;
            }
            const std::uint64_t c = receive_some(rx.data(), rx.size());
            if (c == 0) return false;
            rx_begin = 0;
            rx_end = static_cast<std::size_t>(c);
        }
    }

    // --- protocol steps ---------------------------------------------------

    // Reads and checks the status line when one is due. `resumed` is set for
    // the status line that follows a reconnect inside a read: a close before
    // its line feed is then a transport failure.
    void process_status(bool resumed)
    {
        if (state != awaiting_status) return;
        const bool complete = receive(line);
        if (!complete && resumed) throw closed_early();
        keys.clear();
        const std::string word = detail::qstp_parse(line, keys);
        if (word == "ERROR") throw std::runtime_error(keys["error-text"]);
        if (word != "FILE" && word != "CURRENT" && word != "ACTUAL")
            throw std::runtime_error("Unexpected server status: " + word);
        const std::string& encoding = keys["encoding"];
        bool is_chunked;
        if (encoding == "chunked")
            is_chunked = true;
        else if (encoding == "plain")
            is_chunked = false;
        else
            throw std::runtime_error("Unknown encoding!");
        if (!continuation_token.empty() &&
            (keys["continuation-token"] != continuation_token ||
             keys["continuation-offset"] != std::to_string(continuation_offset)))
            throw std::runtime_error("Required continuation missing!");
        // Accepted: only now the connection takes the server's stream.
        chunked = is_chunked;
        chunk_remaining = 0;
        state = receiving;
        owner.id = keys["id"];
    }

    // Reads chunk headers while the current chunk is used up. Empty chunks
    // are skipped; "EOF" ends the stream.
    void process_chunk()
    {
        while (state == receiving && chunked && chunk_remaining == 0) {
            if (!receive(line)) throw closed_early();
            keys.clear();
            const std::string word = detail::qstp_parse(line, keys);
            std::uint64_t size = 0;
            if (from_string(size, word)) {
                if (!pending_ack.empty()) {
                    start_send("ACKNOWLEDGE acknowledge-token=" + pending_ack);
                    pending_ack.clear();
                }
                if (auto it = keys.find("acknowledge-token"); it != keys.end())
                    pending_ack = it->second;
                if (auto it = keys.find("continuation-token"); it != keys.end()) {
                    continuation_token = it->second;
                    continuation_offset = 0;
                }
                chunk_remaining = size;
            } else if (word == "EOF") {
                state = ended;
            } else if (word == "ERROR") {
                throw std::runtime_error(keys["error-text"]);
            } else {
                throw std::runtime_error("Unexpected server status: " + word);
            }
        }
    }

    std::string get_continuation() const
    {
        return continuation_token + ":" + std::to_string(continuation_offset);
    }

    // --- operations -------------------------------------------------------

    void open()
    {
        // Bytes read ahead from, and operations still under way on, a socket
        // closed before belong to the old connection, not to the new one.
        if (!socket.is_open()) void_operations();
        try {
            const auto& eps = resolve(tcp::resolver::address_configured);
            connect(*eps.begin());
            state = awaiting_status; // a new connection answers with its own status line
            request_keys["format"] = "tvk";
            request_keys["encoding"] = "chunked";
            request = detail::qstp_parse(request, request_keys);
            detail::qstp_keys sent = request_keys;
            if (!continuation_token.empty()) {
                sent["continuation-token"] = continuation_token;
                sent["continuation-offset"] = std::to_string(continuation_offset);
            }
            send(detail::qstp_compose(request, sent));
            process_status(false);
        } catch (...) {
            drop_pending_io();
            throw;
        }
    }

    void retry_open()
    {
        unsigned attempts = 52;
        std::uint32_t seconds = 1;
        for (;;) {
            try {
                void_operations();
                if (socket.is_open()) socket.close();
                wait(seconds);
                const auto& eps = resolve(tcp::resolver::flags());
                connect(*eps.begin());
                state = awaiting_status;
                detail::qstp_keys sent = request_keys;
                sent["continuation-token"] = continuation_token;
                sent["continuation-offset"] = std::to_string(continuation_offset);
                send(detail::qstp_compose(request, sent));
                return;
            } catch (const boost::system::system_error& e) {
                drop_pending_io();
                if (e.code().category() == boost::system::system_category() && --attempts > 0) {
                    seconds = std::min<std::uint32_t>(seconds + 1, 6);
                    continue;
                }
                throw qstplink_error(e.code(), "qstp_connection retry_open");
            } catch (...) {
                drop_pending_io();
                throw;
            }
        }
    }

    // Ends the delivery before the first packet start escape word (a word
    // 0xFFFFFF01..0xFFFFFFFF at a word boundary of the stream) and ends the
    // stream there. Returns the count to deliver.
    std::uint64_t shutdown_scan(const unsigned char* bytes, std::uint64_t count)
    {
        if (byte_phase + count <= 3) return count;
        for (std::uint64_t p = (4 - byte_phase) % 4; p + 4 <= count; p += 4) {
            if (bytes[p] != 0 && bytes[p + 1] == 0xFF && bytes[p + 2] == 0xFF &&
                bytes[p + 3] == 0xFF) {
                state = ended;
                return p;
            }
        }
        return count;
    }

    // One step of the read loop: due status line and chunk headers, then one
    // delivery. Returns false when the stream has ended.
    bool read_step(void* dest, std::uint64_t n, std::uint64_t& count)
    {
        process_status(true);
        process_chunk();
        if (state == ended) return false;
        std::uint64_t want = n;
        if (chunked) want = std::min(want, chunk_remaining);
        if (want == 0) {
            count = 0;
            return true;
        }
        if (rx_begin < rx_end) {
            // Bytes read ahead with a protocol line: no socket read is needed,
            // but requests posted meanwhile take effect before the delivery.
            if (requests_posted.exchange(false, std::memory_order_acquire)) poll();
            count = std::min<std::uint64_t>(want, rx_end - rx_begin);
            std::memcpy(dest, rx.data() + rx_begin, static_cast<std::size_t>(count));
            rx_begin += static_cast<std::size_t>(count);
        } else {
            count = receive_some(dest, want);
        }
        // In chunked transfer only "EOF" ends the stream.
        if (count == 0 && chunked) throw closed_early();
        return true;
    }

    std::uint64_t read(void* dest, std::uint64_t n)
    {
        for (;;) {
            if (state == ended) return 0;
            std::uint64_t count = 0;
            try {
                if (!read_step(dest, n, count)) return 0;
            } catch (const boost::system::system_error& e) {
                drop_pending_io();
                if (!continuation_token.empty() && resumable(e.code())) {
                    retry_open();
                    continue;
                }
                // The connection is broken for good: later reads fail at once
                // instead of waiting on it.
                void_operations();
                boost::system::error_code ignored;
                socket.close(ignored);
                throw qstplink_error(e.code(), "qstp_connection read");
            } catch (const cancelled&) {
                drop_pending_io();
                throw;
            } catch (const std::runtime_error&) {
                // A rejected status line or chunk header. The connection stays
                // as it is, so a further read takes the next line; what may
                // still be under way is an acknowledgement, written from the
                // connection's own buffer.
                throw;
            } catch (...) {
                drop_pending_io();
                throw;
            }
            if (chunked) chunk_remaining -= count;
            if (shutdown_requested)
                count = shutdown_scan(static_cast<const unsigned char*>(dest), count);
            continuation_offset += count;
            byte_phase = static_cast<std::uint32_t>((byte_phase + count) % 4);
            return count;
        }
    }

    void close() { socket.close(); }

    void cancel()
    {
        asio::post(event_loop, [this] {
            if (cancel_requested) return;
            cancel_requested = true;
            resolver.cancel();
            socket.cancel();
            socket.close();
        });
        requests_posted.store(true, std::memory_order_release);
    }

    void request_shutdown()
    {
        asio::post(event_loop, [this] { shutdown_requested = true; });
        requests_posted.store(true, std::memory_order_release);
    }

    qstp_rconnection& owner;
    std::uint32_t state = awaiting_status;
    bool cancel_requested = false;
    bool shutdown_requested = false;
    std::uint32_t byte_phase = 0;
    std::string host = "127.0.0.1";
    std::string port = "20001";
    std::string request;
    detail::qstp_keys request_keys;
    asio::io_context event_loop;
    tcp::resolver resolver;
    tcp::socket socket;
    asio::deadline_timer reconnect_timer;
    tcp::resolver::results_type endpoints;
    asio::streambuf output_buffer;
    std::uint64_t chunk_remaining = 0;
    std::uint64_t last_count = 0;
    bool chunked = false;
    std::string continuation_token;
    std::uint64_t continuation_offset = 0;
    std::string pending_ack;

    // Read-ahead of protocol lines: bytes received and not yet consumed.
    std::array<char, 512> rx{};
    std::size_t rx_begin = 0;
    std::size_t rx_end = 0;
    // Operations started and not yet completed, and the generation of the
    // socket they belong to; completions of an earlier generation are void.
    std::uint64_t pending_ops = 0;
    std::uint64_t generation = 0;
    bool write_pending = false;
    // The server closed the current connection in an orderly way.
    bool peer_closed = false;
    // Set by the posting calls (any thread): handlers wait in the loop.
    std::atomic<bool> requests_posted{false};
    // The line being parsed and its keys, reused from line to line.
    std::string line;
    detail::qstp_keys keys;
};

// ---------------------------------------------------------------------------
// Public operations

qstp_rconnection::qstp_rconnection(const std::string& uri, const std::string& continuation,
                                   const std::string& override_text)
    : basic_rconnection(override_text)
{
    convert_errors([&] { pimpl = std::make_unique<impl>(*this, uri, continuation); });
}

qstp_rconnection::~qstp_rconnection() = default;

std::string qstp_rconnection::continuation() const
{
    return convert_errors([&] { return pimpl->get_continuation(); });
}

void qstp_rconnection::request_shutdown()
{
    convert_errors([&] { pimpl->request_shutdown(); });
}

void qstp_rconnection::cancel()
{
    convert_errors([&] { pimpl->cancel(); });
}

void qstp_rconnection::open()
{
    convert_errors([&] { pimpl->open(); });
}

void qstp_rconnection::close()
{
    convert_errors([&] { pimpl->close(); });
}

std::uint64_t qstp_rconnection::more_input(void* dest, std::uint64_t n)
{
    return convert_errors([&] {
        const std::uint64_t c = pimpl->read(dest, n);
        gcount = c;
        if (c == 0 && n != 0) eof = true;
        return c;
    });
}

} // namespace scanlib
