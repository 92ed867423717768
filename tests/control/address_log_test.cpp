// The control session's log files and its default address, against fake
// instruments on 127.0.0.1.
#include "cmdcore.hpp"
#include "fake_instrument.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Reads the whole file as bytes. A file that cannot be opened yields an empty string, so a missing
// log shows up as a mismatch rather than an exception.
std::string slurp(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

struct scratch_dir {
    // The process id in the name keeps concurrent runs apart, and the destructor removes the
    // directory with every log in it.
    std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                ("cmdcore_log_" + std::to_string(::getpid()));
    scratch_dir() { std::filesystem::create_directories(dir); }
    ~scratch_dir() { std::filesystem::remove_all(dir); }
};

} // namespace

// A second start_logging closes the first file: what follows goes to the
// second one only, and the first keeps what it had.
TEST(ControlLog, StartLoggingOnASecondFileClosesTheFirst)
{
    testnet::time_limit limit(30s);
    ctrltest::instrument_script script;
    script.properties["mode"] = "scan";
    ctrltest::fake_instrument fake(script);
    scratch_dir d;
    const auto first = d.dir / "first.log", second = d.dir / "second.log";
    const std::string port = std::to_string(fake.port());

    cmdcore::ctrl_client_session s;
    // Logging starts before open, so the first file catches the connect line and the greeting.
    s.start_logging(first.string());
    s.open(fake.address());
    // Switching here leaves the greeting in the first file and puts everything from get_property
    // and close in the second.
    s.start_logging(second.string());
    std::string value;
    s.get_property("mode", value, nullptr, nullptr);
    EXPECT_EQ(value, "scan");
    s.close();
    s.stop_logging();

    // Lines start with i for session events, < for received text and > for sent requests, and the
    // trailing prompt comes out as its own < line.
    EXPECT_EQ(slurp(first), "i Connected to tcp://127.0.0.1:" + port +
                                "\n< FAKE-INSTRUMENT 1.0\ni Instrument: FAKE-INSTRUMENT 1.0\n< fake\n");
    EXPECT_EQ(slurp(second), "i Get property mode\n> mode\n< *mode=scan\n< fake\ni Connection closed\n");
}

// An empty address names no host and the default port: the resolver gives
// the loopback addresses, so a service listening on 127.0.0.1:20002 answers.
TEST(ControlAddress, EmptyAddressIsTheDefaultPortOnNoHost)
{
    testnet::time_limit limit(30s);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(20002);
    // A busy port skips the test rather than failing it, because the test needs exactly this port.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        GTEST_SKIP() << "port 20002 is in use";
    }
    std::thread server([fd] {
        // The 10 s receive timeout bounds both accept and the read loop, so the thread ends even
        // if the client never connects or never closes.
        timeval tv{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        const int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) return;
        const std::string greeting = "DEFAULT-PORT 1.0\r\nhere>";
        (void)!::send(c, greeting.data(), greeting.size(), MSG_NOSIGNAL);
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char b[64];
        // Reads and discards until the client closes, so the connection ends from the client side.
        while (::recv(c, b, sizeof b, 0) > 0) {
        }
        ::close(c);
    });
    scratch_dir d;
    const auto log = d.dir / "default.log";
    cmdcore::ctrl_client_session s;
    s.start_logging(log.string());
    EXPECT_NO_THROW(s.open(""));
    s.close();
    s.stop_logging();
    // Joined before fd is closed, so accept never runs on a closed descriptor.
    server.join();
    ::close(fd);
    const std::string text = slurp(log);
    // Only the text before the close line is compared, and the first line shows the empty host
    // before the port.
    EXPECT_EQ(text.substr(0, text.find("\ni Connection closed")),
              "i Connected to tcp://:20002\n< DEFAULT-PORT 1.0\ni Instrument: DEFAULT-PORT 1.0\n< here");
}
