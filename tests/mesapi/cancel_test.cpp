#include "fixture.hpp"

#include "../support/script_server.hpp"

#include <chrono>
#include <thread>

using namespace mesapitest;
using namespace std::chrono_literals;

namespace {

// Reads until the end (0 points, no frame end) or a failure; returns the
// result of the last call and adds the points to `total`.
int read_until_end(point3dstream* p, long& total)
{
    for (int calls = 0; calls < 1000000; ++calls) {
        int got = 0, eof = 0;
        const int rc = mesapi_point3dstream_read(p, 64, nullptr, nullptr, nullptr, &got, &eof);
        if (rc != 0) return rc;
        total += got;
        if (got == 0 && eof == 0) return 0;
    }
    return 1;
}

} // namespace

TEST(MesapiCancel, FileSourceFailsAtItsNextInput)
{
    scratch dir;
    write_scan(dir.path("scan.tvk"), framed_scan(2));
    point3dstream* p = nullptr;
    ASSERT_EQ(mesapi_point3dstream_open(dir.path("scan.tvk").c_str(), 0, &p), 0);
    int got = 0, eof = 0;
    ASSERT_EQ(mesapi_point3dstream_read(p, 1, nullptr, nullptr, nullptr, &got, &eof), 0);
    const std::string before = last_error();
    EXPECT_EQ(mesapi_point3dstream_cancel(p), -1);
    EXPECT_EQ(last_error(), before);
    long total = 0;
    EXPECT_EQ(read_until_end(p, total), -1);
    EXPECT_NE(last_error().find("file_rconnection::more_input: Operation canceled!"), std::string::npos)
        << last_error();
    mesapi_point3dstream_close(p);
}

// A read blocked on a network source: the first cancel ends the stream at
// its next clean point, so the reads end normally with the points sent
// before it.
TEST(MesapiCancel, FirstCancelEndsANetworkStreamCleanly)
{
    testnet::time_limit limit(20s);
    scratch dir;
    const auto s = framed_scan(2);
    write_scan(dir.path("scan.tvk"), s);
    const auto data = file_bytes(dir.path("scan.tvk"));
    reference ref(false);
    s.dispatch(ref);
    testnet::script_server server([&](testnet::peer& c) {
        c.read_line();
        // The stream goes on after a pause: the client's clean point is the
        // start of the next packet.
        c.send("CURRENT encoding=chunked\n" + std::to_string(2 * data.size() - 16) + " continuation-token=K\n");
        c.send(std::string(data.begin(), data.end()));
        std::this_thread::sleep_for(800ms);
        c.send(std::string(data.begin() + 16, data.end()));
        c.read_all();
    });
    point3dstream* p = nullptr;
    ASSERT_EQ(mesapi_point3dstream_open(server.uri("current").c_str(), 0, &p), 0) << last_error();
    std::thread canceller([p] {
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(mesapi_point3dstream_cancel(p), -1);
    });
    long total = 0;
    EXPECT_EQ(read_until_end(p, total), 0) << last_error();
    canceller.join();
    // The last shot stays pending without a following packet.
    EXPECT_GE(total + 3, static_cast<long>(ref.items.size()));
    EXPECT_LE(total, static_cast<long>(ref.items.size()));
    mesapi_point3dstream_close(p);
}

// Stalled inside a packet the stream has no clean point: the second cancel
// aborts the blocked read.
TEST(MesapiCancel, SecondCancelAborts)
{
    testnet::time_limit limit(20s);
    scratch dir;
    write_scan(dir.path("scan.tvk"), framed_scan(2));
    const auto data = file_bytes(dir.path("scan.tvk"));
    const std::size_t sent = data.size() / 2 + 2;
    testnet::script_server server([&](testnet::peer& c) {
        c.read_line();
        c.send("CURRENT encoding=chunked\n" + std::to_string(data.size()) + " continuation-token=K\n");
        c.send(std::string(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(sent)));
        c.read_all();
    });
    point3dstream* p = nullptr;
    ASSERT_EQ(mesapi_point3dstream_open(server.uri("current").c_str(), 0, &p), 0) << last_error();
    std::thread canceller([p] {
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(mesapi_point3dstream_cancel(p), -1);
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(mesapi_point3dstream_cancel(p), -1);
    });
    long total = 0;
    EXPECT_EQ(read_until_end(p, total), -1);
    canceller.join();
    EXPECT_GT(total, 0);
    EXPECT_FALSE(last_error().empty());
    mesapi_point3dstream_close(p);
}
