// Whatever a server sends after the request line: status line, chunk headers,
// payload. Each input is served once by a loopback server that then stops
// listening, so reconnects are refused and every run ends.
#include "scanlib/qstplink.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <thread>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    scanlib::detail::set_qstp_reconnect_unit(std::chrono::microseconds(0));
    const int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(lfd, 1) != 0 || ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        std::abort();
    const std::string reply(reinterpret_cast<const char*>(data), size);

    std::thread server([lfd, &reply] {
        const int fd = ::accept(lfd, nullptr, nullptr);
        ::close(lfd); // later connects are refused
        if (fd < 0) return;
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char c;
        while (::recv(fd, &c, 1, 0) == 1 && c != '\n') {
        }
        std::size_t off = 0;
        while (off < reply.size()) {
            const ssize_t n = ::send(fd, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
            if (n <= 0) break;
            off += static_cast<std::size_t>(n);
        }
        ::close(fd);
    });

    try {
        auto conn = std::make_shared<scanlib::qstp_rconnection>(
            "qstp://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/current", "", "");
        conn->open();
        char buf[4096];
        std::uint64_t total = 0;
        while (const std::uint64_t n = conn->readsome(buf, sizeof buf)) {
            total += n;
            if (total > size) std::abort(); // more payload than the server sent
        }
    } catch (const std::exception&) {
    }
    server.join();
    return 0;
}
