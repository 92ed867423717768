// Reading a 256 MiB packet stream from a loopback server in 64 KiB chunks
// through the TCP client, next to a plain socket read loop of the same stream
// from the same server.
#include "scanlib/qstplink.hpp"

#include "../tests/support/script_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t stream_size = 256u << 20;
constexpr std::size_t chunk = 64u << 10;

// Serves the stream chunked, with an acknowledge and a continuation token in
// every header, and takes the client's acknowledgements on a second thread.
void serve(testnet::peer& c)
{
    static const std::string payload(chunk, '\x5a');
    c.read_line();
    c.send("CURRENT encoding=chunked; id=bench\n");
    // Acknowledgements are collected every few milliseconds, as a server
    // busy with sending would, instead of waking a thread for each line.
    std::atomic<bool> sent{false};
    std::thread acks([&c, &sent] {
        char buf[65536];
        while (!sent) {
            while (c.recv_some(buf, sizeof buf, MSG_DONTWAIT) > 0) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        while (c.recv_some(buf, sizeof buf, 0) > 0) {
        }
    });
    for (std::size_t pos = 0; pos < stream_size; pos += chunk) {
        const std::string header = std::to_string(chunk) + " acknowledge-token=a" +
                                   std::to_string(pos) + "; continuation-token=c" +
                                   std::to_string(pos) + "\n";
        if (!c.send(header) || !c.send(payload)) break;
    }
    c.send("EOF\n");
    sent = true;
    acks.join();
}

testnet::script_server& server()
{
    static testnet::script_server s([](testnet::peer& c) { serve(c); },
                                    std::chrono::seconds(30));
    return s;
}

void BM_qstp_readsome(benchmark::State& state)
{
    std::vector<char> buf(chunk);
    std::uint64_t total = 0;
    for (auto _ : state) {
        auto conn = std::make_shared<scanlib::qstp_rconnection>(server().uri("current"), "", "");
        conn->open();
        std::uint64_t n = 0;
        while (const std::uint64_t k = conn->readsome(buf.data(), buf.size())) n += k;
        if (n != stream_size) state.SkipWithError("short stream");
        total += n;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(total));
}

// Baseline: the same request and stream, read with recv() until the server's
// close (chunk headers included, nothing parsed or acknowledged).
void BM_plain_socket_loop(benchmark::State& state)
{
    std::vector<char> buf(chunk);
    std::uint64_t total = 0;
    for (auto _ : state) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(server().port()));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            state.SkipWithError("connect");
            ::close(fd);
            break;
        }
        const char request[] = "CURRENT encoding=chunked; format=tvk\n";
        ::send(fd, request, sizeof request - 1, MSG_NOSIGNAL);
        std::uint64_t n = 0;
        for (;;) {
            const ssize_t k = ::recv(fd, buf.data(), buf.size(), 0);
            if (k <= 0) break;
            n += static_cast<std::uint64_t>(k);
            // The stream ends with "EOF\n"; the server then waits for our close.
            if (k >= 4 && std::memcmp(buf.data() + k - 4, "EOF\n", 4) == 0) break;
        }
        ::close(fd);
        total += n;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(total));
}

BENCHMARK(BM_plain_socket_loop)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_qstp_readsome)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
