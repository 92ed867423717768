// The point stream's settings reach the point cloud: the range gate, the
// notch filter, the second geometry override and the header override text
// of open_with_arg, each compared with a point cloud given the same settings
// directly (and, to show that the comparison can see the setting, with one
// given the arguments in another order). Also the multi-job handle's cancel
// and position.
#include "fixture.hpp"

#include "point3dstream.hpp"

#include "../support/script_server.hpp"

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

using namespace mesapitest;
using namespace std::chrono_literals;

namespace {

// A point as its bits: coordinates, amplitude and time.
struct point {
    std::uint32_t x, y, z, amplitude;
    std::uint64_t time;
    bool operator==(const point&) const = default;
};

void PrintTo(const point& p, std::ostream* os)
{
    *os << std::hex << "{" << p.x << " " << p.y << " " << p.z << " " << p.amplitude << " " << p.time << "}";
}

std::uint32_t bits(float f)
{
    std::uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

std::vector<point> read_points(point3dstream* p)
{
    std::vector<point> out;
    std::vector<mesapi_xyz32_t> xyz(256);
    std::vector<mesapi_attributes_t> attr(256);
    std::vector<std::uint64_t> time(256);
    for (int calls = 0; calls < 100000; ++calls) {
        int got = 0, eof = 0;
        if (mesapi_point3dstream_read(p, 256, xyz.data(), attr.data(), time.data(), &got, &eof) != 0) {
            ADD_FAILURE() << last_error();
            break;
        }
        for (int i = 0; i < got; ++i)
            out.push_back({bits(xyz[i].x), bits(xyz[i].y), bits(xyz[i].z), bits(attr[i].amplitude), time[i]});
        if (got == 0 && eof == 0) break;
    }
    return out;
}

// The points of a point cloud of its own over the same packets, after
// `setup` has given it its settings.
std::vector<point> reference_points(const testsupport::scan_builder& s, const std::function<void(reference&)>& setup)
{
    reference ref(false);
    setup(ref);
    s.dispatch(ref);
    std::vector<point> out;
    for (const auto& it : ref.items)
        out.push_back({bits(it.t.vertex[0]), bits(it.t.vertex[1]), bits(it.t.vertex[2]), bits(it.t.amplitude),
                       mesapi_detail::point_time(it.t.time)});
    return out;
}

// The simulated scan with range-ambiguity settings in its header (zone 0,
// window 0 to 1000 m, unambiguous range 300 m), so that the range gate acts.
testsupport::scan_builder gated_scan()
{
    auto s = framed_scan(4);
    scanlib::mta_settings<void> mta{};
    mta.f1 = 0;
    mta.f2 = 0.0f;
    mta.f3 = 1000.0f;
    mta.f4 = 300.0f;
    s.packets.insert(s.packets.begin() + 2, scanlib::tvk_packet(mta));
    return s;
}

} // namespace

TEST(MesapiSettings, RangeGateReachesThePointCloudInOrder)
{
    scratch dir;
    const auto s = gated_scan();
    write_scan(dir.path("scan.tvk"), s);
    struct gate {
        std::uint16_t zone;
        float near_limit, far_limit;
    };
    // A window in the nearest zone (near and far swapped leave no window),
    // and a fixed zone (the window does not count then).
    const gate gates[] = {{0, 5.0f, 600.0f}, {2, 0.0f, 1000.0f}};
    for (const auto& g : gates) {
        SCOPED_TRACE(::testing::Message() << "zone " << g.zone << " " << g.near_limit << " to " << g.far_limit);
        const auto want = reference_points(s, [&](reference& r) { r.set_rangegate(g.zone, g.near_limit, g.far_limit); });
        ASSERT_FALSE(want.empty());
        // The setting changes the points, and so do the arguments in another order.
        EXPECT_NE(want, reference_points(s, [](reference&) {}));
        if (g.zone == 0) {
            EXPECT_NE(want, reference_points(s, [&](reference& r) { r.set_rangegate(g.zone, g.far_limit, g.near_limit); }));
        }
        EXPECT_NE(want, reference_points(s, [&](reference& r) {
                      r.set_rangegate(static_cast<unsigned>(g.near_limit), g.zone, g.far_limit);
                  }));

        point3dstream* p = nullptr;
        ASSERT_EQ(mesapi_point3dstream_open(dir.path("scan.tvk").c_str(), 0, &p), 0) << last_error();
        ASSERT_EQ(mesapi_point3dstream_set_rangegate(p, g.zone, g.near_limit, g.far_limit), 0) << last_error();
        EXPECT_EQ(read_points(p), want);
        mesapi_point3dstream_close(p);
    }
}

TEST(MesapiSettings, NotchFilterReachesThePointCloudInOrder)
{
    scratch dir;
    const auto s = framed_scan(4);
    write_scan(dir.path("scan.tvk"), s);
    // Window 2 to 6 m, amplitudes up to 20 dB: some echoes in the window are
    // stronger and pass.
    const float a = 2.0f, b = 6.0f, c = 20.0f;
    const auto want = reference_points(s, [&](reference& r) { r.set_notch_filter(a, b, c); });
    const auto all = reference_points(s, [](reference&) {});
    ASSERT_LT(want.size(), all.size());
    EXPECT_NE(want, reference_points(s, [&](reference& r) { r.set_notch_filter(b, a, c); }));
    EXPECT_NE(want, reference_points(s, [&](reference& r) { r.set_notch_filter(a, c, b); }));
    EXPECT_NE(want, reference_points(s, [&](reference& r) { r.set_notch_filter(c, b, a); }));

    point3dstream* p = nullptr;
    ASSERT_EQ(mesapi_point3dstream_open(dir.path("scan.tvk").c_str(), 0, &p), 0) << last_error();
    ASSERT_EQ(mesapi_point3dstream_set_notch_filter(p, a, b, c), 0) << last_error();
    EXPECT_EQ(read_points(p), want);
    mesapi_point3dstream_close(p);
}

// The scan with a second geometry packet of its own: the override's twenty
// values replace the packet's, in their order.
TEST(MesapiSettings, SecondGeometryOverrideReplacesThePacket)
{
    scratch dir;
    auto geometry = [](float scale) {
        scanlib::device_geometry_2<void> g{};
        const float v[20] = {0.0f,  0.01f, -0.2f,  0.0f, 0.05f, 1.0f,   0.0f,  0.0f,   0.1f,  0.0f,
                             0.02f, 1.0f,  0.05f, 0.02f, 1.0f,  -0.05f, 0.01f, 1.0f, 0.004f, 1.52f};
        for (unsigned i = 0; i < 3; ++i) {
            g.f1[i] = v[i] * scale;
            g.f2[i] = v[3 + i];
            g.f3[i] = v[6 + i];
            g.f4[i] = v[9 + i];
            g.f5[i] = v[12 + i];
            g.f6[i] = v[15 + i];
        }
        g.f7 = v[18] * scale;
        g.f8 = v[19];
        return g;
    };
    const auto in_file = geometry(1.0f), override = geometry(2.5f);
    auto with = [&](const scanlib::device_geometry_2<void>& g) {
        auto s = framed_scan(4);
        // In place of the wheel.
        for (auto& p : s.packets)
            if (p.id == testsupport::id_of<scanlib::device_geometry>()) p = scanlib::tvk_packet(g);
        return s;
    };
    write_scan(dir.path("scan.tvk"), with(in_file));
    const auto want = reference_points(with(override), [](reference&) {});
    ASSERT_FALSE(want.empty());
    ASSERT_NE(want, reference_points(with(in_file), [](reference&) {}));

    device_geometry_2_t c{};
    for (unsigned i = 0; i < 3; ++i) {
        c.v1[i] = override.f1[i];
        c.v2[i] = override.f2[i];
        c.v3[i] = override.f3[i];
        c.v4[i] = override.f4[i];
        c.v5[i] = override.f5[i];
        c.v6[i] = override.f6[i];
    }
    c.f7 = override.f7;
    c.f8 = override.f8;
    point3dstream* p = nullptr;
    ASSERT_EQ(mesapi_point3dstream_open(dir.path("scan.tvk").c_str(), 0, &p), 0) << last_error();
    p->set_device_geometry_2(&c);
    EXPECT_EQ(read_points(p), want);
    mesapi_point3dstream_close(p);
}

// An override text that replaces the units packet: the points are those of
// a scan written with the new range unit.
TEST(MesapiSettings, OpenWithArgAppliesTheOverrideText)
{
    scratch dir;
    const auto s = framed_scan(4);
    write_scan(dir.path("scan.tvk"), s);
    testsupport::scan_options doubled;
    doubled.range_unit = 0.0005f;
    auto t = framed_scan(4);
    for (auto& p : t.packets)
        if (p.id == testsupport::id_of<scanlib::units>())
            p = scanlib::tvk_packet(testsupport::units_packet(0.0005f, doubled.line_circle_count, doubled.frame_circle_count));
    const auto want = reference_points(t, [](reference&) {});
    ASSERT_NE(want, reference_points(s, [](reference&) {}));

    const std::string text = R"({"packets": [{"existing_packet_identification": {"ID": [2, 0], "contentID": []},
        "new_packet": {"ID": [2, 0], "content": ["0.0005", 16384, 4194304, "1e-07"]}}]})";
    point3dstream* p = nullptr;
    ASSERT_EQ(mesapi_point3dstream_open_with_arg(dir.path("scan.tvk").c_str(), 0, text.c_str(), &p), 0)
        << last_error();
    EXPECT_EQ(read_points(p), want);
    mesapi_point3dstream_close(p);
}

namespace {

// A measurement stream with one job, the framed scan.
bytes one_job(const scratch& dir)
{
    write_scan(dir.path("a.tvk"), framed_scan(2));
    testsupport::kqs m;
    add_job(m, 0, "alpha", file_bytes(dir.path("a.tvk")), 700);
    return m.b;
}

// Reads until the end (0 points, no frame end) or a failure: the result of
// the last call, the points added to `total`.
int read_kqs_until_end(kqsstream* k, long& total)
{
    for (int calls = 0; calls < 1000000; ++calls) {
        int got = 0, eof = 0;
        std::uint16_t job = 0;
        const int rc = mesapi_kqsstream_read(k, 64, nullptr, nullptr, nullptr, &got, &eof, &job);
        if (rc != 0) return rc;
        total += got;
        if (got == 0 && eof == 0) return 0;
    }
    return 1;
}

} // namespace

// The position is the connection's: the bytes the decoder has taken, which
// after the first packet are the preamble, the job's declaration block and
// the whole first data block of 700 bytes.
TEST(MesapiKqsstream, TellgIsTheConnectionsPosition)
{
    scratch dir;
    const auto m = one_job(dir);
    write_bytes(dir.path("m.kqs"), m);
    kqsstream* k = nullptr;
    ASSERT_EQ(mesapi_kqsstream_open(dir.path("m.kqs").c_str(), 0, 0, nullptr, &k), 0) << last_error();
    std::uint64_t pos = 0;
    ASSERT_EQ(mesapi_kqsstream_tellg(k, &pos), 0);
    EXPECT_EQ(pos, 16u + (4 + std::string("alpha,detail").size()) + (4 + 700));
    long total = 0;
    EXPECT_EQ(read_kqs_until_end(k, total), 0) << last_error();
    EXPECT_GT(total, 0);
    ASSERT_EQ(mesapi_kqsstream_tellg(k, &pos), 0);
    EXPECT_EQ(pos, m.size());
    mesapi_kqsstream_close(k);
}

TEST(MesapiKqsstream, CancelOnAFileFailsTheNextInput)
{
    scratch dir;
    bytes m;
    {
        // Larger than one fetch, so the reads need more input.
        testsupport::scan_options opt;
        opt.lines = 64;
        auto s = framed_scan(2, opt);
        write_scan(dir.path("a.tvk"), s);
        testsupport::kqs k;
        add_job(k, 0, "alpha", file_bytes(dir.path("a.tvk")));
        m = k.b;
    }
    write_bytes(dir.path("m.kqs"), m);
    kqsstream* k = nullptr;
    ASSERT_EQ(mesapi_kqsstream_open(dir.path("m.kqs").c_str(), 0, 0, nullptr, &k), 0) << last_error();
    int got = 0, eof = 0;
    std::uint16_t job = 0;
    ASSERT_EQ(mesapi_kqsstream_read(k, 1, nullptr, nullptr, nullptr, &got, &eof, &job), 0);
    const std::string before = last_error();
    EXPECT_EQ(mesapi_kqsstream_cancel(k), -1);
    EXPECT_EQ(last_error(), before);
    long total = 0;
    EXPECT_EQ(read_kqs_until_end(k, total), -1);
    EXPECT_NE(last_error().find("file_rconnection::more_input: Operation canceled!"), std::string::npos)
        << last_error();
    mesapi_kqsstream_close(k);
}

// Over the network: the first cancel asks the source to end its stream at
// the next packet start, which for a measurement stream lies inside a block,
// so the read ends on the cut block; stalled inside a packet, only the
// second cancel (an abort) ends the blocked read.
TEST(MesapiKqsstream, FirstCancelEndsTheStreamSecondAborts)
{
    testnet::time_limit limit(20s);
    scratch dir;
    const auto m = one_job(dir);
    for (const bool stall : {false, true}) {
        SCOPED_TRACE(stall ? "stalled" : "paused");
        testnet::script_server server([&](testnet::peer& c) {
            c.read_line();
            if (!stall) {
                c.send("CURRENT encoding=chunked\n" + std::to_string(2 * m.size() - 16) + " continuation-token=K\n");
                c.send(std::string(m.begin(), m.end()));
                std::this_thread::sleep_for(800ms);
                c.send(std::string(m.begin() + 16, m.end()));
            } else {
                c.send("CURRENT encoding=chunked\n" + std::to_string(m.size()) + " continuation-token=K\n");
                c.send(std::string(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(m.size() / 2 + 3)));
            }
            c.read_all();
        });
        kqsstream* k = nullptr;
        ASSERT_EQ(mesapi_kqsstream_open(server.uri("current").c_str(), 0, 0, nullptr, &k), 0) << last_error();
        std::thread canceller([k, stall] {
            std::this_thread::sleep_for(300ms);
            EXPECT_EQ(mesapi_kqsstream_cancel(k), -1);
            if (stall) {
                std::this_thread::sleep_for(300ms);
                EXPECT_EQ(mesapi_kqsstream_cancel(k), -1);
            }
        });
        long total = 0;
        const int rc = read_kqs_until_end(k, total);
        canceller.join();
        EXPECT_EQ(rc, -1);
        const std::string error = last_error();
        EXPECT_EQ(error.find("unexpected end of input") != std::string::npos, !stall) << error;
        EXPECT_GT(total, 0);
        mesapi_kqsstream_close(k);
    }
}
