// A scripted TCP server on 127.0.0.1 (ephemeral port) for tests, benchmarks
// and fuzz programs of the network clients, plus a stream server for the
// packet-stream client that speaks the chunked transfer with tokens, resumes by
// continuation and can drop the first connection at a chosen byte.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testnet {

// One accepted connection, seen from the server.
class peer {
public:
    peer(int fd, int index) : fd_(fd), index_(index) {}
    ~peer() { close(); }
    peer(const peer&) = delete;
    peer& operator=(const peer&) = delete;

    int index() const { return index_; }

    // The next line without its line feed; `ok` false at the client's close.
    std::string read_line(bool* ok = nullptr) { return read_until('\n', ok); }

    // The bytes up to `delim`, which is consumed and dropped; `ok` false at
    // the client's close (the text then holds what came before it).
    std::string read_until(char delim, bool* ok = nullptr)
    {
        std::string line;
        for (;;) {
            if (pos_ < buf_.size()) {
                const std::size_t nl = buf_.find(delim, pos_);
                if (nl != std::string::npos) {
                    line.append(buf_, pos_, nl - pos_);
                    pos_ = nl + 1;
                    if (ok) *ok = true;
                    return line;
                }
                line.append(buf_, pos_, std::string::npos);
                buf_.clear();
                pos_ = 0;
            }
            char tmp[4096];
            const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
            if (n <= 0) {
                if (ok) *ok = false;
                return line;
            }
            buf_.assign(tmp, static_cast<std::size_t>(n));
            pos_ = 0;
        }
    }

    // Everything the client sends until it closes (or the receive limit).
    std::string read_all()
    {
        std::string all = buf_.substr(pos_);
        buf_.clear();
        pos_ = 0;
        char tmp[4096];
        for (;;) {
            const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
            if (n <= 0) return all;
            all.append(tmp, static_cast<std::size_t>(n));
        }
    }

    // The connection's socket, for options of a test's own.
    int native_handle() const { return fd_; }

    // One receive of raw bytes (bypassing the line buffer).
    ssize_t recv_some(char* buf, std::size_t n, int flags) { return ::recv(fd_, buf, n, flags); }

    // Sends all bytes; false once the client is gone.
    bool send(std::string_view bytes)
    {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Ends the server's sending side; the client reads end of stream while
    // the server can still read what it sends.
    void shutdown_send()
    {
        if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
    }

    // Orderly close.
    void close()
    {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    // Abortive close: the client sees a connection reset.
    void reset()
    {
        if (fd_ < 0) return;
        linger lg{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        close();
    }

private:
    int fd_;
    int index_;
    std::string buf_;
    std::size_t pos_ = 0;
};

// Listens on 127.0.0.1 and hands each accepted connection, one after the
// other, to the handler on the server's own thread. Every receive of the
// server gives up after `recv_limit`, so a silent client cannot hang it.
class script_server {
public:
    using handler = std::function<void(peer&)>;

    explicit script_server(handler h, std::chrono::seconds recv_limit = std::chrono::seconds(20))
        : handler_(std::move(h)), limit_(recv_limit)
    {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (listen_fd_ < 0) throw std::runtime_error("test server: socket");
        int one = 1;
        ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listen_fd_, 16) != 0)
            throw std::runtime_error("test server: bind/listen");
        socklen_t len = sizeof a;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { loop(); });
    }

    ~script_server()
    {
        join();
        ::close(listen_fd_);
    }

    // Stops accepting and waits until the connection being served is done;
    // what the handler recorded may be read afterwards.
    void join()
    {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

    int port() const { return port_; }
    int connections() const { return accepted_.load(); }

    // "qstp://127.0.0.1:<port>/" followed by `rest`.
    std::string uri(const std::string& rest) const
    {
        return "qstp://127.0.0.1:" + std::to_string(port_) + "/" + rest;
    }

private:
    void loop()
    {
        while (!stop_) {
            pollfd p{listen_fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const int fd = ::accept(listen_fd_, nullptr, nullptr);
            if (fd < 0) continue;
            timeval tv{static_cast<time_t>(limit_.count()), 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            peer c(fd, accepted_.fetch_add(1));
            handler_(c);
        }
    }

    handler handler_;
    std::chrono::seconds limit_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

// Keys of a protocol line as the server reads them: "WORD k=v; k2=v2".
inline std::map<std::string, std::string> line_keys(const std::string& line, std::string* word)
{
    std::map<std::string, std::string> keys;
    std::size_t sp = line.find(' ');
    if (word) *word = line.substr(0, sp);
    while (sp != std::string::npos) {
        std::size_t b = line.find_first_not_of("; ", sp);
        if (b == std::string::npos) break;
        std::size_t e = line.find(';', b);
        const std::string item = line.substr(b, e == std::string::npos ? std::string::npos : e - b);
        const std::size_t eq = item.find('=');
        keys[item.substr(0, eq)] = eq == std::string::npos ? "" : item.substr(eq + 1);
        sp = e;
    }
    return keys;
}

// Serves `data` in chunks of `chunk` bytes. Every chunk header carries
// "acknowledge-token=a<pos>" and "continuation-token=c<pos>" where pos is the
// chunk's first byte in `data`. A request with "continuation-token=c<P>" and
// "continuation-offset=<O>" resumes at P + O. The first connection is dropped
// after `drop_at` bytes sent after the status line (orderly close, or a reset
// with `reset_drop`); a negative `drop_at` sends everything.
struct stream_script {
    std::string data;
    std::size_t chunk = 65536;
    long long drop_at = -1;
    bool reset_drop = false;

    std::mutex mutex;
    std::vector<std::string> requests;
    std::vector<std::string> acks;

    void operator()(peer& c)
    {
        const std::string request = c.read_line();
        std::string word;
        auto keys = line_keys(request, &word);
        {
            std::lock_guard<std::mutex> lock(mutex);
            requests.push_back(request);
        }
        std::size_t pos = 0;
        std::string status = "CURRENT encoding=chunked; id=stream-" + std::to_string(c.index());
        if (keys.count("continuation-token")) {
            const std::string& tok = keys["continuation-token"];
            pos = std::stoull(tok.substr(1)) + std::stoull(keys["continuation-offset"]);
            status += "; continuation-token=" + tok + "; continuation-offset=" +
                      keys["continuation-offset"];
        }
        if (!c.send(status + "\n")) return;

        std::string wire;
        while (pos < data.size()) {
            const std::size_t n = std::min(chunk, data.size() - pos);
            wire += std::to_string(n) + " acknowledge-token=a" + std::to_string(pos) +
                    "; continuation-token=c" + std::to_string(pos) + "\n";
            wire.append(data, pos, n);
            pos += n;
        }
        wire += "EOF\n";
        if (c.index() == 0 && drop_at >= 0 && static_cast<std::size_t>(drop_at) < wire.size()) {
            c.send(std::string_view(wire).substr(0, static_cast<std::size_t>(drop_at)));
            if (reset_drop)
                c.reset();
            else
                c.close();
            return;
        }
        c.send(wire);
        const std::string rest = c.read_all();
        std::lock_guard<std::mutex> lock(mutex);
        std::size_t b = 0;
        while (b < rest.size()) {
            std::size_t e = rest.find('\n', b);
            acks.push_back(rest.substr(b, e == std::string::npos ? std::string::npos : e - b));
            if (e == std::string::npos) break;
            b = e + 1;
        }
    }
};

// Ends the test process when a test runs longer than its limit, so a hang
// fails at once instead of blocking the suite.
class time_limit {
public:
    explicit time_limit(std::chrono::seconds limit)
        : thread_([this, limit] {
              std::unique_lock<std::mutex> lock(m_);
              if (!cv_done_.wait_for(lock, limit, [this] { return done_; })) {
                  std::fprintf(stderr, "test exceeded its time limit of %lld s\n",
                               static_cast<long long>(limit.count()));
                  std::_Exit(3);
              }
          })
    {
    }
    ~time_limit()
    {
        {
            std::lock_guard<std::mutex> lock(m_);
            done_ = true;
        }
        cv_done_.notify_all();
        thread_.join();
    }

private:
    std::mutex m_;
    std::condition_variable cv_done_;
    bool done_ = false;
    std::thread thread_;
};

} // namespace testnet
