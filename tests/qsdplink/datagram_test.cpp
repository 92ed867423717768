// The UDP datagram reader on 127.0.0.1, fed by a sender in the test.
#include "scanlib/qsdplink.hpp"
#include "scanlib/qstplink.hpp"
#include "scanlib/tvkframe.hpp"

#include "../support/script_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Copied into a std::string so the tests can slice and compare it; the tellg check in
// PreambleAndDatagramsInOrder counts it as 16 bytes.
const std::string preamble(scanlib::basic_tvkframe::preamble.begin(),
                           scanlib::basic_tvkframe::preamble.end());

// A UDP port on 127.0.0.1 that was free a moment ago.
int free_port()
{
    // The value-initialized address leaves sin_port at zero, so bind lets the kernel pick a port
    // and getsockname reads that choice back before the socket is closed.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    // sin_port is in network byte order, so it is converted before it is returned as a plain int.
    return ntohs(a.sin_port);
}

class sender {
public:
    explicit sender(int port) : fd_(::socket(AF_INET, SOCK_DGRAM, 0))
    {
        to_.sin_family = AF_INET;
        to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is narrowed to 16 bits and put in network byte order, as in free_port.
        to_.sin_port = htons(static_cast<std::uint16_t>(port));
    }
    ~sender() { ::close(fd_); }
    void send(const std::string& d)
    {
        // ASSERT_EQ needs a void function; a short send records a fatal failure and returns from
        // send only, not from the test. An empty string sends a zero-length datagram, for which
        // sendto returns 0.
        ASSERT_EQ(::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to_),
                           sizeof to_),
                  static_cast<ssize_t>(d.size()));
    }

private:
    int fd_;
    sockaddr_in to_{};
};

// Boost formats what() as the context string, a colon and the message, so the text before the
// first ':' names the failing step. With no colon, find gives npos and the whole string is
// returned.
std::string prefix_of(const boost::system::system_error& e)
{
    const std::string w = e.what();
    return w.substr(0, w.find(':'));
}

// Each test gets a newly chosen port and a new unopened connection to it; nothing is opened in
// SetUp.
class QsdpReader : public ::testing::Test {
protected:
    void SetUp() override
    {
        port = free_port();
        // The data arrives on the port even though the URI also carries a path, query and
        // fragment; the continuation "T:1" is passed here, yet continuation() is empty after open.
        conn = std::make_shared<scanlib::qsdp_rconnection>(
            "qsdp://127.0.0.1:" + std::to_string(port) + "/ignored?x#y", "T:1", "");
    }
    // Asks for at most n bytes and trims the buffer to what readsome returned, so an empty result
    // means readsome gave 0.
    std::string take(std::uint64_t n)
    {
        std::string s(n, '\0');
        s.resize(conn->readsome(s.data(), n));
        return s;
    }

    testnet::time_limit limit{30s};
    int port = 0;
    std::shared_ptr<scanlib::qsdp_rconnection> conn;
};

// The constructor alone checks the address syntax and throws before any open: an empty host before
// a colon or an empty port after one is rejected.
TEST(QsdpAddress, AuthorityRules)
{
    for (const char* bad : {"qsdp://:20001", "qsdp://127.0.0.1:", "qsdp://:"}) {
        try {
            scanlib::qsdp_rconnection c(bad, "", "");
            ADD_FAILURE() << bad;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Invalid address/service syntax.") << bad;
        }
    }
    for (const char* good : {"qsdp://", "qsdp:whatever", "qsdp://20001", "qsdp://0.0.0.0:20001/p"})
        EXPECT_NO_THROW(scanlib::qsdp_rconnection(good, "", "")) << good;
}

// The 16-byte preamble can be taken in pieces; after it, each datagram is handed out on its own.
TEST_F(QsdpReader, PreambleAndDatagramsInOrder)
{
    conn->open();
    // Datagrams cannot be replayed, so there is no continuation to report and seeking throws.
    EXPECT_EQ(conn->continuation(), "");
    EXPECT_THROW(conn->seekg(0), std::runtime_error);
    EXPECT_EQ(take(10), preamble.substr(0, 10));
    EXPECT_EQ(take(4096), preamble.substr(10));

    sender s(port);
    const std::string big(1000, 'a'), one(100, 'b'), two(100, 'c');
    s.send(big);
    s.send(one);
    s.send(two);
    // The 1000-byte datagram asked for in 600-byte reads yields 600 and then the remaining 400,
    // not 400 topped up with the start of the next datagram.
    EXPECT_EQ(take(600), big.substr(0, 600));
    EXPECT_EQ(take(600), big.substr(600)); // never mixes two datagrams
    EXPECT_EQ(take(4096), one);
    EXPECT_EQ(take(4096), two);
    // 16 preamble bytes plus 1000 + 100 + 100 datagram bytes gives 1216.
    EXPECT_EQ(conn->tellg(), 16u + 1200u);

    // A datagram near the largest size arrives whole.
    const std::string huge(65000, 'h');
    // 65000 bytes is below the 65507-byte maximum UDP payload over IPv4, so a single sendto
    // carries it; read then reports the full size in gcount.
    s.send(huge);
    std::string got(70000, '\0');
    conn->read(got.data(), huge.size());
    EXPECT_EQ(conn->gcount, huge.size());
    got.resize(huge.size());
    EXPECT_EQ(got, huge);

    // An empty datagram ends the input.
    s.send("");
    EXPECT_EQ(take(100), "");
    EXPECT_TRUE(conn->eof);
}

TEST_F(QsdpReader, ShutdownDuringOpenLeavesOnlyPreamble)
{
    // A shutdown requested before open still lets open deliver the preamble, after which the
    // stream ends without waiting for any datagram.
    conn->request_shutdown();
    conn->open();
    EXPECT_EQ(take(4096), preamble);
    EXPECT_EQ(take(4096), "");
}

TEST_F(QsdpReader, ShutdownWhileWaitingEndsAfterOneMoreDatagram)
{
    conn->open();
    EXPECT_EQ(take(16), preamble);
    // The shutdown comes while take is blocked in a receive; the receive is not cut short and
    // still returns the datagram sent 50 ms later, and only the read after it ends the stream.
    std::thread t([&] {
        std::this_thread::sleep_for(50ms);
        conn->request_shutdown();
        std::this_thread::sleep_for(50ms);
        sender(port).send("last");
    });
    EXPECT_EQ(take(100), "last");
    t.join();
    EXPECT_EQ(take(100), "");
}

TEST_F(QsdpReader, CancelDuringWait)
{
    conn->open();
    EXPECT_EQ(take(16), preamble);
    std::thread t([&] {
        std::this_thread::sleep_for(50ms);
        // cancel from another thread aborts the blocked receive, which surfaces as a boost error
        // from handle_receive_from; every later read or open throws scanlib::cancelled instead.
        conn->cancel();
    });
    try {
        take(100);
        ADD_FAILURE();
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(prefix_of(e), "handle_receive_from");
    }
    t.join();
    EXPECT_THROW(take(100), scanlib::cancelled);
    EXPECT_THROW(conn->open(), scanlib::cancelled);
}

TEST_F(QsdpReader, OpenCloseAndReadOutOfOrder)
{
    try {
        take(10);
        ADD_FAILURE() << "read before open";
    } catch (const boost::system::system_error& e) {
        // Reading before open fails at the receive step rather than with a separate state error.
        EXPECT_EQ(prefix_of(e), "handle_receive_from");
    }
    conn->open();
    try {
        // A second open without close fails in the open step.
        conn->open();
        ADD_FAILURE() << "second open";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(prefix_of(e), "open");
    }
    EXPECT_EQ(take(4), preamble.substr(0, 4));
    conn->close();
    // After close and open the preamble starts again from its first byte, although 4 bytes had
    // already been taken.
    conn->open();
    EXPECT_EQ(take(100), preamble);

    // An unknown service name passes construction and fails only when open resolves it.
    auto unknown = std::make_shared<scanlib::qsdp_rconnection>(
        "qsdp://127.0.0.1:no-such-service-name", "", "");
    try {
        unknown->open();
        ADD_FAILURE();
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(prefix_of(e), "handle_resolve");
    }
}

} // namespace
