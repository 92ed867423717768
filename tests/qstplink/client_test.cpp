// The TCP packet-stream client against scripted servers on 127.0.0.1.
#include "scanlib/qstplink.hpp"
#include "scanlib/tvkframe.hpp"

#include "../support/script_server.hpp"

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using testnet::peer;
using testnet::script_server;
using testnet::stream_script;
using testnet::time_limit;

namespace {

// The third constructor argument is always empty in these tests.
std::shared_ptr<scanlib::qstp_rconnection> make(const std::string& uri,
                                                const std::string& continuation = "")
{
    return std::make_shared<scanlib::qstp_rconnection>(uri, continuation, "");
}

// Reads the whole stream in requests of `step` bytes.
std::string drain(scanlib::basic_rconnection& c, std::size_t step = 4096)
{
    // Loops until readsome returns 0; an exception thrown by readsome propagates and discards what
    // was gathered. A small step makes a chunk span many requests.
    std::string out;
    std::vector<char> buf(step);
    for (;;) {
        const std::uint64_t n = c.readsome(buf.data(), buf.size());
        if (n == 0) return out;
        out.append(buf.data(), n);
    }
}

std::string pattern(std::size_t n, unsigned seed = 1)
{
    std::string s(n, '\0');
    std::mt19937 rng(seed);
    // Keeps the low byte of each Mersenne Twister output, so the same seed always gives the same
    // bytes, and different seeds give different data that any misplaced byte would show.
    for (auto& ch : s) ch = static_cast<char>(rng() & 0xFF);
    return s;
}

// A server that answers the request with `reply` and records the request.
struct reply_script {
    // Written by the server before the script runs.
    std::string reply;
    // The first line the client sent, recorded for checking after the server is gone.
    std::string request;
    void operator()(peer& c)
    {
        request = c.read_line();
        c.send(reply);
    }
};

class QstpClient : public ::testing::Test {
protected:
    void SetUp() override { scanlib::detail::set_qstp_reconnect_unit(1ms); }
    void TearDown() override { scanlib::detail::set_qstp_reconnect_unit(1s); }
    time_limit limit{60s};
};

TEST_F(QstpClient, RequestLineAndKeyOrder)
{
    struct c {
        std::string path;
        std::string continuation;
        std::string request;
    };
    // Each case traces the request line: the path word is upper-cased, the query is split at ';',
    // keys are lower-cased and trimmed while values keep their case, encoding=chunked and
    // format=tvk are added unless given (Format=x replaces tvk), a bare flag stays bare, and all
    // keys are sorted. An empty path leaves an empty word, hence the leading space. The fragment
    // is dropped, and "T:1000" becomes continuation-token=T plus continuation-offset=1000.
    const std::vector<c> cases = {
        {"current?Key1=val1;key2 = val2", "",
         "CURRENT encoding=chunked; format=tvk; key1=val1; key2=val2"},
        {"current?", "", "CURRENT encoding=chunked; format=tvk"},
        {"?Format=x;flag", "", " encoding=chunked; flag; format=x"},
        {"file?name=a.tvk#frag", "T:1000",
         "FILE continuation-offset=1000; continuation-token=T; encoding=chunked; format=tvk; "
         "name=a.tvk"},
    };
    for (const auto& k : cases) {
        // The reply echoes token T and offset 1000, so the one case that asks for a continuation
        // is accepted too.
        reply_script script;
        script.reply = "CURRENT encoding=plain; id=abc; continuation-token=T; "
                       "continuation-offset=1000\n";
        {
            // std::ref makes the server run this very object, so the request it records can be
            // read after the server scope closes.
            script_server server(std::ref(script));
            auto conn = make(server.uri(k.path), k.continuation);
            conn->open();
            EXPECT_EQ(conn->id, "abc");
            conn.reset();
        }
        // Checked only after the server block has ended, once the script has written the request.
        EXPECT_EQ(script.request, k.request) << k.path;
    }
}

TEST_F(QstpClient, StatusLineRejected)
{
    struct c {
        std::string status;
        std::string continuation;
        std::string error;
    };
    // ERROR passes its error-text through as the message. The encoding must be given and is
    // matched with its case, so "Chunked" fails. A requested continuation must be echoed with the
    // same text: "05" differs from "5". An empty reply gives an empty status word.
    const std::vector<c> cases = {
        {"OK encoding=chunked\n", "", "Unexpected server status: OK"},
        {"ERROR error-text=no such stream\n", "", "no such stream"},
        {"FILE id=1\n", "", "Unknown encoding!"},
        {"FILE encoding=Chunked\n", "", "Unknown encoding!"},
        {"FILE encoding=chunked\n", "T:5", "Required continuation missing!"},
        {"FILE encoding=chunked; continuation-token=T; continuation-offset=05\n", "T:5",
         "Required continuation missing!"},
        {"", "", "Unexpected server status: "},
    };
    for (const auto& k : cases) {
        reply_script script;
        script.reply = k.status;
        script_server server(std::ref(script));
        auto conn = make(server.uri("current"), k.continuation);
        try {
            conn->open();
            ADD_FAILURE() << "accepted " << k.status;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), k.error) << k.status;
        }
    }
}

TEST_F(QstpClient, PlainTransferEndsAtClose)
{
    const std::string data = pattern(100000);
    script_server server([&](peer& c) {
        c.read_line();
        c.send("actual encoding=plain\n" + data);
    });
    auto conn = make(server.uri("current"));
    // The constructor may already set an id; it is kept only for the failure message.
    const std::string before = conn->id;
    conn->open();
    // A status line without an id empties the id on open.
    EXPECT_EQ(conn->id, "") << "a status line without id empties the id (was " << before << ")";
    EXPECT_EQ(drain(*conn, 1000), data);
    EXPECT_TRUE(conn->eof);
    char buf[16];
    EXPECT_EQ(conn->readsome(buf, sizeof buf), 0u) << "reading on after the end";
    EXPECT_EQ(conn->tellg(), data.size());
    // A plain stream has no token, so the continuation is an empty token, a colon and the 100000
    // bytes taken.
    EXPECT_EQ(conn->continuation(), ":" + std::to_string(data.size()));
}

TEST_F(QstpClient, ChunksAcknowledgedWhenNextHeaderArrives)
{
    const std::string a = pattern(512, 2), b = pattern(256, 3);
    std::string client_lines;
    script_server server([&](peer& c) {
        c.read_line();
        c.send("FILE encoding=chunked; id=s1\n");
        c.send("512 acknowledge-token=A\n" + a);
        c.send("0\n"); // an empty chunk is skipped
        c.send("256 acknowledge-token=B\n" + b + "EOF\n");
        client_lines = c.read_all();
    });
    {
        auto conn = make(server.uri("current"));
        conn->open();
        std::string got;
        char buf[100];
        // Every delivery stays inside its chunk.
        std::vector<std::uint64_t> counts;
        // With 100-byte requests, chunk A gives 5 reads of 100 and one of 12, and chunk B gives 2
        // of 100 and one of 56; the 12 and 56 show that no read spans two chunks, hence 6 + 3.
        while (const std::uint64_t n = conn->readsome(buf, sizeof buf)) {
            got.append(buf, n);
            counts.push_back(n);
        }
        EXPECT_EQ(got, a + b);
        EXPECT_EQ(counts.size(), 6u + 3u);
        EXPECT_EQ(conn->readsome(buf, sizeof buf), 0u);
    }
    // The connection is destroyed in the inner block before join, so the script's read_all
    // finishes and client_lines is complete.
    server.join();
    // The ack of A went out with header B; B is never acknowledged.
    EXPECT_EQ(client_lines, "ACKNOWLEDGE acknowledge-token=A\n");
}

TEST_F(QstpClient, EveryChunkAcknowledgedOnceInOrder)
{
    // Many small chunks and empty ones arrive in one burst, so most headers
    // are taken from bytes already received.
    std::string burst, data, expected_acks;
    // Each payload is "p" plus the index, and every third one (k % 3 == 2) is empty; e.g. k = 0
    // gives "2 acknowledge-token=t0\np0".
    for (int k = 0; k < 60; ++k) {
        const std::string payload = k % 3 == 2 ? "" : "p" + std::to_string(k);
        burst += std::to_string(payload.size()) + " acknowledge-token=t" + std::to_string(k) +
                 "\n" + payload;
        data += payload;
        // Token k is acknowledged when header k+1 is read, empty chunks included; t59 is followed
        // only by EOF, so the acknowledgements stop at t58.
        if (k > 0) expected_acks += "ACKNOWLEDGE acknowledge-token=t" + std::to_string(k - 1) + "\n";
    }
    std::string client_lines;
    script_server server([&](peer& c) {
        c.read_line();
        c.send("FILE encoding=chunked\n" + burst + "EOF\n");
        client_lines = c.read_all();
    });
    {
        auto conn = make(server.uri("current"));
        conn->open();
        EXPECT_EQ(drain(*conn, 7), data);
    }
    server.join();
    // Each token is acknowledged once and in order, although drain's 7-byte reads often consume
    // several headers from bytes that arrived together.
    EXPECT_EQ(client_lines, expected_acks);
}

TEST_F(QstpClient, ChunkHeaderWordRules)
{
    struct c {
        std::string stream;
        std::string data;
        std::string error;
    };
    // "12x" still gives a 12-byte chunk. ERROR after a chunk turns its error-text into the
    // exception, while an unknown word, a leading space (an empty word) or "-3" is reported as an
    // unexpected status.
    const std::vector<c> cases = {
        {"12x\nabcdefghijklEOF\n", "abcdefghijkl", ""},
        {"3\nabcERROR error-text=disk failed\n", "abc", "disk failed"},
        {"3\nabcBOGUS 1\n", "abc", "Unexpected server status: BOGUS"},
        {" 3\nabc", "", "Unexpected server status: "},
        {"-3\nabc", "", "Unexpected server status: -3"},
    };
    for (const auto& k : cases) {
        script_server server([&](peer& c) {
            c.read_line();
            c.send("current encoding=chunked\n" + k.stream);
            c.read_all();
        });
        auto conn = make(server.uri("current"));
        conn->open();
        std::string got;
        try {
            got = drain(*conn);
            EXPECT_EQ(k.error, "") << k.stream;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), k.error) << k.stream;
        }
        // After an exception got is left empty, so tellg alone shows how many bytes were delivered
        // before it.
        EXPECT_EQ(conn->tellg(), k.data.size()) << k.stream;
    }
}

// The first connection is cut at a chosen byte of what follows the status
// line; the client resumes and delivers every byte exactly once.
void check_resumption(long long drop_at, bool reset, std::size_t chunk, std::size_t size,
                      std::size_t step)
{
    stream_script script;
    // The seed follows drop_at, so each drop position is tested with its own data.
    script.data = pattern(size, static_cast<unsigned>(drop_at + 7));
    script.chunk = chunk;
    script.drop_at = drop_at;
    script.reset_drop = reset;
    {
        script_server server(std::ref(script));
        auto conn = make(server.uri("current"));
        conn->open();
        const std::string got = drain(*conn, step);
        ASSERT_EQ(got.size(), script.data.size()) << "drop at " << drop_at;
        ASSERT_TRUE(got == script.data) << "drop at " << drop_at;
        EXPECT_EQ(conn->tellg(), script.data.size());
    }
    // A non-negative drop_at cuts the first connection once, so exactly one reconnect request is
    // expected; a negative one needs none.
    const std::size_t expected = drop_at >= 0 ? 2 : 1;
    ASSERT_EQ(script.requests.size(), expected) << "drop at " << drop_at;
}

TEST_F(QstpClient, ResumesAfterDropMidChunkAndMidHeader)
{
    // Header of the first chunk: "1000 acknowledge-token=a0; continuation-token=c0\n" (49
    // bytes). Byte 60 lies inside the first chunk, 1055 inside the second header.
    for (bool reset : {false, true}) {
        // Byte 60 lies 11 bytes into the first chunk's payload, just past its 49-byte header.
        check_resumption(60, reset, 1000, 3000, 256);
        check_resumption(1055, reset, 1000, 3000, 256);
    }
    // The resumed request carries the bytes taken since the token's header.
    stream_script script;
    script.data = pattern(3000);
    script.chunk = 1000;
    // The second header, "1000 acknowledge-token=a1000; continuation-token=c1000\n", is 55 bytes,
    // so the drop falls at 1404, 300 bytes into that chunk's payload.
    script.drop_at = 49 + 1000 + 55 + 300; // 300 bytes into the second chunk
    script_server server(std::ref(script));
    auto conn = make(server.uri("current"));
    conn->open();
    EXPECT_EQ(drain(*conn, 4096), script.data);
    EXPECT_EQ(conn->id, "stream-1");
    conn.reset();
    server.join();
    ASSERT_EQ(script.requests.size(), 2u);
    // The offset counts only the bytes taken since the header that carried c1000, here 300, not
    // the 1300 taken in total.
    EXPECT_EQ(script.requests[1],
              "CURRENT continuation-offset=300; continuation-token=c1000; encoding=chunked; "
              "format=tvk");
}

TEST_F(QstpClient, ResumesAtRandomDropPositions)
{
    const std::size_t size = 1 << 20;
    const std::size_t chunk = 65536;
    // What the first connection sends after the status line.
    std::size_t wire = 4; // "EOF\n"
    // Adds, for each chunk, its header text and payload to the 4-byte EOF line, giving the range
    // the drop positions are drawn from.
    for (std::size_t pos = 0; pos < size; pos += chunk)
        wire += std::to_string(chunk).size() + 22 + std::to_string(pos).size() + 21 +
                std::to_string(pos).size() + 1 + chunk;
    std::mt19937_64 rng(20240601);
    // The fixed seed makes the 100 drop positions the same on every run.
    std::uniform_int_distribution<long long> at(0, static_cast<long long>(wire) - 1);
    for (int i = 0; i < 100; ++i) {
        const long long drop = at(rng);
        check_resumption(drop, (i % 2) == 1, chunk, size, 65536);
        // check_resumption uses ASSERT, which returns only from the helper, so the loop stops here
        // on the first fatal failure.
        if (HasFatalFailure()) return;
    }
}

TEST_F(QstpClient, CloseBeforeEofWithoutTokenFails)
{
    for (bool reset : {false, true}) {
        script_server server([&](peer& c) {
            c.read_line();
            c.send("current encoding=chunked\n100\nabc");
            if (reset) {
                std::this_thread::sleep_for(50ms); // let the client take "abc" first
                c.reset();
            }
        });
        auto conn = make(server.uri("current"));
        conn->open();
        char buf[64];
        EXPECT_EQ(conn->readsome(buf, sizeof buf), 3u);
        try {
            conn->readsome(buf, sizeof buf);
            ADD_FAILURE() << "a close inside a chunk passed as the end of the stream";
        } catch (const std::system_error& e) {
            // A reset shows up as std::system_error with ECONNRESET, while an orderly close
            // mid-chunk shows up as boost's eof; neither counts as the end of the stream, because
            // without a token there is nothing to resume from.
            EXPECT_TRUE(reset);
            EXPECT_EQ(e.code().value(), ECONNRESET);
            EXPECT_EQ(std::string(e.what()).rfind("qstp_connection read, code: 104", 0), 0u)
                << e.what();
        } catch (const boost::system::system_error& e) {
            EXPECT_FALSE(reset);
            EXPECT_EQ(e.code(), boost::asio::error::eof);
            EXPECT_EQ(std::string(e.what()).rfind("qstp_connection read", 0), 0u) << e.what();
        }
        // Both exception types derive from std::runtime_error, so the follow-up read is checked
        // against that base.
        EXPECT_FALSE(conn->eof);
        // The broken connection fails again at once.
        EXPECT_THROW(conn->readsome(buf, sizeof buf), std::runtime_error);
    }
}

TEST_F(QstpClient, ResumptionNotEchoedFails)
{
    stream_script data;
    data.data = pattern(3000);
    data.chunk = 1000;
    script_server server([&](peer& c) {
        // The first connection runs the stream script; every later one answers with a fixed offset
        // of 1 instead of echoing the resumption request.
        if (c.index() == 0) {
            data(c);
            return;
        }
        c.read_line();
        c.send("current encoding=chunked; continuation-token=c0; continuation-offset=1\n");
    });
    // Set after the lambda is built but before open; it takes effect because the lambda captures
    // data by reference.
    data.drop_at = 100;
    auto conn = make(server.uri("current"));
    conn->open();
    try {
        drain(*conn);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Required continuation missing!");
    }
}

TEST_F(QstpClient, ReconnectGivesUpAfter52Attempts)
{
    // The only connection ends inside a chunk; then the port refuses.
    auto server = std::make_unique<script_server>([&](peer& c) {
        c.read_line();
        // The header announces 10 bytes with token T but only 5 are sent before the reset, so the
        // client must reconnect.
        c.send("current encoding=chunked\n10 continuation-token=T\n12345");
        c.reset();
    });
    const std::string uri = server->uri("current");
    auto conn = make(uri);
    conn->open();
    char buf[64];
    EXPECT_EQ(conn->readsome(buf, sizeof buf), 5u);
    while (server->connections() == 0) std::this_thread::sleep_for(1ms);
    // Destroying the server closes its listener, so every reconnect attempt is refused.
    server.reset();
    const auto t0 = std::chrono::steady_clock::now();
    try {
        conn->readsome(buf, sizeof buf);
        ADD_FAILURE();
    } catch (const std::system_error& e) {
        // 111 is ECONNREFUSED on Linux; the last refusal after the final attempt is what gets
        // thrown.
        EXPECT_EQ(e.code().value(), ECONNREFUSED);
        EXPECT_EQ(std::string(e.what()).rfind("qstp_connection retry_open, code: 111", 0), 0u)
            << e.what();
    }
    // Waits of 1, 2, 3, 4, 5 and then 6 units before the 52 attempts.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 297ms);
    // The continuation keeps token T with the 5 bytes taken since its header.
    EXPECT_EQ(conn->continuation(), "T:5");
}

TEST_F(QstpClient, ConnectRefusedAtOpen)
{
    int port;
    {
        // The probe server only supplies a port that, once it is destroyed, refuses connections.
        script_server probe([](peer&) {});
        port = probe.port();
    }
    auto conn = make("qstp://127.0.0.1:" + std::to_string(port) + "/current");
    try {
        conn->open();
        ADD_FAILURE();
    } catch (const std::system_error& e) {
        // At open a refused connect is turned into a std::system_error of the system category,
        // while a resolver failure stays a boost::system::system_error.
        EXPECT_EQ(e.code(), std::error_code(ECONNREFUSED, std::system_category()));
        EXPECT_EQ(std::string(e.what()).rfind("handle_connect, code: 111: ", 0), 0u) << e.what();
    }
    // A name that does not resolve is not a system-category error.
    auto unknown = make("qstp://127.0.0.1:no-such-service-name/current");
    try {
        unknown->open();
        ADD_FAILURE();
    } catch (const std::system_error&) {
        ADD_FAILURE() << "converted a resolver error";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("handle_resolve: ", 0), 0u) << e.what();
    }
}

TEST_F(QstpClient, CancelBeforeOpen)
{
    script_server server([](peer& c) { c.read_all(); });
    auto conn = make(server.uri("current"));
    conn->cancel();
    try {
        conn->open();
        ADD_FAILURE();
    } catch (const std::system_error& e) {
        // The first failure after cancel is a system error with EBADF; the later calls report
        // scanlib::cancelled.
        EXPECT_EQ(e.code().value(), EBADF);
    }
    EXPECT_THROW(conn->open(), scanlib::cancelled);
    char buf[4];
    EXPECT_THROW(conn->readsome(buf, 4), scanlib::cancelled);
}

TEST_F(QstpClient, CancelDuringBlockingRead)
{
    for (bool with_token : {false, true}) {
        // With a token the cut connection could be resumed, without one it could not; the two
        // branches below expect different errors.
        std::string header = with_token ? "100 continuation-token=T\n" : "100\n";
        script_server server([&](peer& c) {
            c.read_line();
            c.send("current encoding=chunked\n" + header + "abcd");
            c.read_all(); // holds the rest back until the client goes
        });
        auto conn = make(server.uri("current"));
        conn->open();
        char buf[64];
        ASSERT_EQ(conn->readsome(buf, sizeof buf), 4u);
        // The thread holds its own copy of the shared_ptr, so the connection stays alive while
        // cancel runs.
        std::thread canceller([conn] {
            std::this_thread::sleep_for(100ms);
            conn->cancel();
        });
        if (with_token) {
            EXPECT_THROW(conn->readsome(buf, sizeof buf), scanlib::cancelled);
        } else {
            try {
                conn->readsome(buf, sizeof buf);
                ADD_FAILURE();
            } catch (const std::system_error& e) {
                // Without a token the aborted read is reported as ECANCELED, 125 on Linux.
                EXPECT_EQ(e.code().value(), ECANCELED);
                EXPECT_EQ(std::string(e.what()).rfind("qstp_connection read, code: 125", 0), 0u)
                    << e.what();
            }
        }
        canceller.join();
        EXPECT_THROW(conn->readsome(buf, sizeof buf), scanlib::cancelled);
        // Releasing the connection ends the script's read_all before the server is destroyed.
        conn.reset();
    }
}

TEST_F(QstpClient, CancelDuringReconnectWait)
{
    // One unit of 2 s makes the first reconnect wait longer than the 1500 ms limit, so only cancel
    // can end it in time; TearDown restores 1 s.
    scanlib::detail::set_qstp_reconnect_unit(2s);
    script_server server([&](peer& c) {
        c.read_line();
        c.send("current encoding=chunked\n10 continuation-token=T\n12345");
        c.reset();
    });
    auto conn = make(server.uri("current"));
    conn->open();
    char buf[64];
    ASSERT_EQ(conn->readsome(buf, sizeof buf), 5u);
    std::thread canceller([conn] {
        std::this_thread::sleep_for(200ms);
        conn->cancel();
    });
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_THROW(conn->readsome(buf, sizeof buf), scanlib::cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms) << "the wait was not cut short";
    canceller.join();
    // The cancelled wait never reaches a second connection attempt.
    EXPECT_EQ(server.connections(), 1);
}

TEST_F(QstpClient, CloseThenOpenReadsTheNewConnection)
{
    // The first connection sends its status line together with the start of
    // the stream; after close and open only the second connection counts.
    script_server server([&](peer& c) {
        c.read_line();
        if (c.index() == 0) {
            // Status line and chunk go out in one send, so stream bytes may sit in the client's
            // buffer when close is called.
            c.send("FILE encoding=chunked; id=first\n5 acknowledge-token=A\nhelloEOF\n");
            c.read_all();
            return;
        }
        // Only "world" may reach drain, so bytes buffered from the first connection must have been
        // dropped by close.
        c.send("FILE encoding=plain; id=second\nworld");
    });
    auto conn = make(server.uri("current"));
    conn->open();
    EXPECT_EQ(conn->id, "first");
    conn->close();
    conn->open();
    EXPECT_EQ(conn->id, "second");
    EXPECT_EQ(drain(*conn), "world");
}

TEST_F(QstpClient, RejectedChunkHeaderLeavesConnectionUsable)
{
    // The rejected header arrives while the acknowledgement of A is still
    // under way; a further read takes the next line as a header all the same.
    std::string client_lines;
    script_server server([&](peer& c) {
        c.read_line();
        // After "ab" and "cd", the line "BOGUS" stands where a header should be, and "2\nef"
        // follows it as a header without a token.
        c.send("FILE encoding=chunked\n2 acknowledge-token=A\nab2 acknowledge-token=B\ncd"
               "BOGUS\n2\nefEOF\n");
        client_lines = c.read_all();
    });
    {
        auto conn = make(server.uri("current"));
        conn->open();
        char buf[16];
        // The ack of A goes out once header B is read.
        ASSERT_EQ(conn->readsome(buf, sizeof buf), 2u);
        ASSERT_EQ(conn->readsome(buf, sizeof buf), 2u);
        try {
            conn->readsome(buf, sizeof buf);
            ADD_FAILURE() << "accepted the header BOGUS";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Unexpected server status: BOGUS");
        }
        // The read after the rejected line parses "2" as a header and delivers "ef", so 2 + 2 + 2
        // = 6 bytes in total.
        EXPECT_EQ(drain(*conn), "ef");
        EXPECT_EQ(conn->tellg(), 6u);
    }
    server.join();
    // B is acknowledged by the header that follows the rejected line.
    EXPECT_EQ(client_lines,
              "ACKNOWLEDGE acknowledge-token=A\nACKNOWLEDGE acknowledge-token=B\n");
}

// Little-endian words as bytes.
std::string words(std::initializer_list<std::uint32_t> ws)
{
    std::string s;
    // Writes the lowest byte first; e.g. 0x000000FA becomes FA 00 00 00.
    for (std::uint32_t w : ws)
        for (int i = 0; i < 4; ++i) s += static_cast<char>((w >> (8 * i)) & 0xFF);
    return s;
}

TEST_F(QstpClient, ShutdownEndsBeforeNextPacketStart)
{
    const auto& pre = scanlib::basic_tvkframe::preamble;
    const std::string preamble(pre.begin(), pre.end());
    // Packets: a start escape word opens each; escaped 0xFFFFFF05 inside the
    // first packet must not count as a start.
    const std::string p1 = words({0xFFFFFFFD, 1, 0xFFFFFF00, 0x000000FA, 2});
    const std::string p2 = words({0xFFFFFFFD, 3, 4});
    const std::string p3 = words({0xFFFFFFFE, 5});
    const std::string stream = preamble + p1 + p2 + p3;
    // Offsets where the client asks for the shutdown: mid-packet, exactly at a
    // packet start, and off the word grid.
    for (std::size_t first : {std::size_t(16 + 6), std::size_t(16) + p1.size(), std::size_t(17)}) {
        // All of p1, p2 and p3 are sent in one chunk with token K, so the end comes from the
        // shutdown rather than from a chunk boundary.
        script_server server([&](peer& c) {
            c.read_line();
            c.send("current encoding=chunked\n" + std::to_string(stream.size()) +
                   " continuation-token=K\n" + stream + "EOF\n");
            c.read_all();
        });
        auto conn = make(server.uri("current"));
        conn->open();
        std::string got(first, '\0');
        // read blocks until exactly `first` bytes (22, 36 or 17) are taken, before the shutdown is
        // requested.
        conn->read(got.data(), first);
        ASSERT_EQ(conn->gcount, first);
        conn->request_shutdown();
        got += drain(*conn);
        // The packet in progress is delivered whole; the stream ends before
        // the next start escape word, on a word boundary.
        const std::size_t expect_end = 16 + p1.size();
        EXPECT_EQ(got, stream.substr(0, expect_end)) << "shutdown after " << first;
        EXPECT_EQ(conn->tellg() % 4, 0u);
        // The token is K and 36 bytes were taken since its header, which opened the stream.
        EXPECT_EQ(conn->continuation(), "K:" + std::to_string(expect_end));
        char buf[8];
        EXPECT_EQ(conn->readsome(buf, sizeof buf), 0u);
        conn.reset();
    }
}

} // namespace
