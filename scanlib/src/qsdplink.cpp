// UDP datagram reader: a made-up packet-stream preamble, then the payloads
// of the received datagrams joined in the order of arrival.
#include "scanlib/qsdplink.hpp"

#include "scanlib/qstplink.hpp"
#include "scanlib/tvkframe.hpp"
#include "scanlib/uri.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace scanlib {

namespace asio = boost::asio;
using boost::asio::ip::udp;

namespace {

// Every datagram must fit whole: the largest UDP payload is below 64 KiB.
constexpr std::size_t min_buffer = 65536;

} // namespace

// Keeps the event loop, socket and received bytes for one UDP connection. After open, the buffer
// holds the preamble as its first window of bytes. Each read then delivers from that window and
// refills it with one whole datagram only when it is empty.
class qsdp_rconnection::impl {
public:
    explicit impl(const std::string& uri_text)
        : resolver(event_loop), socket(event_loop)
    {
        const ::uri u(uri_text);
        if (!u.authority.empty()) {
            const std::size_t colon = u.authority.find(':');
            if (colon == std::string::npos) {
                port = u.authority;
            } else {
                host = u.authority.substr(0, colon);
                port = u.authority.substr(colon + 1);
            }
        }
        // An authority such as ":5000" leaves the host empty and ends up here.
        if (host.empty() || port.empty())
            throw std::runtime_error("Invalid address/service syntax.");
    }

    ~impl()
    {
        boost::system::error_code ec;
        if (socket.is_open()) socket.close(ec);
    }

    // The loop stops once it runs out of work, so it must be restarted before each run. Handlers
    // posted by cancel or request_shutdown run here. An exception thrown by a handler leaves
    // through this call to the caller.
    void run()
    {
        if (cancel_requested) throw cancelled("Operation canceled");
        event_loop.restart();
        event_loop.run();
    }

    void open()
    {
        if (cancel_requested) throw cancelled("Operation canceled");
        // The generation is captured so that a completion arriving after close, which bumps it,
        // changes nothing.
        const std::uint64_t gen = generation;
        resolver.async_resolve(host, port, udp::resolver::address_configured,
                               [this, gen](const boost::system::error_code& ec,
                                           udp::resolver::results_type results) {
                                   if (gen != generation) return;
                                   if (ec) throw boost::system::system_error(ec, "handle_resolve");
                                   endpoints = std::move(results);
                               });
        run();
        if (endpoints.empty())
            throw boost::system::system_error(asio::error::host_not_found, "handle_resolve");
        const udp::endpoint ep = *endpoints.begin();
        if (socket.is_open()) throw boost::system::system_error(asio::error::already_open, "open");
        socket.open(udp::v4());
        // The socket receives on the first resolved endpoint; the other results are not tried.
        socket.bind(ep);
        asio::socket_base::receive_buffer_size size;
        socket.get_option(size);
        // The buffer takes the larger of 64 KiB and the socket's receive buffer size, counting
        // that size as at least 16. For example, a receive buffer of 212992 gives a buffer of
        // 212992 bytes.
        buffer.resize(std::max<std::size_t>(min_buffer, static_cast<std::size_t>(
                                                            std::max(size.value(), 16))));
        // The preamble fills the first window, so the first reads return it before any datagram
        // arrives.
        std::memcpy(buffer.data(), basic_tvkframe::preamble.data(), basic_tvkframe::preamble.size());
        window_begin = 0;
        window_end = basic_tvkframe::preamble.size();
    }

    void close()
    {
        if (!socket.is_open()) return;
        ++generation; // a receive still under way is void now
        boost::system::error_code ec;
        socket.close(ec);
        if (ec) throw boost::system::system_error(ec, "close");
    }

    std::uint64_t read(void* dest, std::uint64_t n)
    {
        // Once shutdown is requested, an empty window is not refilled, so read returns 0 and
        // more_input sets eof.
        if (window_begin == window_end && !shutdown_requested) {
            if (cancel_requested) throw cancelled("Operation canceled");
            const std::uint64_t gen = generation;
            // The receive may overwrite the buffer from its start because the window is empty at
            // this point.
            socket.async_receive_from(
                asio::buffer(buffer), sender,
                [this, gen](const boost::system::error_code& ec, std::size_t count) {
                    if (gen != generation) return;
                    if (ec) throw boost::system::system_error(ec, "handle_receive_from");
                    window_begin = 0;
                    window_end = count;
                });
            run();
        }
        // A short n leaves the rest of the window for later calls. For example, a 1000-byte
        // datagram read with n=300 is delivered as 300, 300, 300 and 100 bytes.
        const std::size_t len = static_cast<std::size_t>(
            std::min<std::uint64_t>(n, window_end - window_begin));
        if (len != 0) std::memcpy(dest, buffer.data() + window_begin, len);
        window_begin += len;
        return len;
    }

    void cancel()
    {
        // The cancel is posted, so it takes effect inside the next run. That run closes the
        // socket, and later run and read calls throw cancelled.
        asio::post(event_loop, [this] {
            if (cancel_requested) return;
            cancel_requested = true;
            resolver.cancel();
            boost::system::error_code ec;
            socket.close(ec);
            if (ec) throw boost::system::system_error(ec, "close");
        });
    }

    void request_shutdown()
    {
        asio::post(event_loop, [this] { shutdown_requested = true; });
    }

    bool cancel_requested = false;
    bool shutdown_requested = false;
    std::string host = "0.0.0.0";
    std::string port = "20001";
    asio::io_context event_loop;
    udp::resolver resolver;
    udp::socket socket;
    udp::resolver::results_type endpoints;
    std::vector<unsigned char> buffer;
    // The bytes received and not yet delivered: buffer[window_begin, window_end).
    std::size_t window_begin = 0;
    std::size_t window_end = 0;
    udp::endpoint sender;
    // Only close raises this value. Handlers captured under an older value return without touching
    // the window.
    std::uint64_t generation = 0;
};

// The continuation argument is ignored for this transport.
qsdp_rconnection::qsdp_rconnection(const std::string& uri, const std::string& /*continuation*/,
                                   const std::string& override_text)
    : basic_rconnection(override_text), pimpl(std::make_unique<impl>(uri))
{
}

qsdp_rconnection::~qsdp_rconnection() = default;

void qsdp_rconnection::request_shutdown() { pimpl->request_shutdown(); }

void qsdp_rconnection::cancel() { pimpl->cancel(); }

void qsdp_rconnection::open() { pimpl->open(); }

void qsdp_rconnection::close() { pimpl->close(); }

std::uint64_t qsdp_rconnection::more_input(void* dest, std::uint64_t n)
{
    const std::uint64_t c = pimpl->read(dest, n);
    gcount = c;
    // eof is set only when a nonzero request got nothing, so a zero-byte request does not end the
    // stream.
    if (c == 0 && n != 0) eof = true;
    return c;
}

} // namespace scanlib
