#include "fixture.hpp"

#include "point3dstream.hpp"

#include <regex>

using namespace mesapitest;

namespace {

std::string last_error()
{
    std::uint32_t n = 0;
    mesapi_get_last_error(nullptr, 0, &n);
    std::string s(n + 1, '\0');
    mesapi_get_last_error(s.data(), n + 1, &n);
    s.resize(n);
    return s;
}

const bytes tvk_preamble = {0x10, 0, 0, 0, 0, 0, 0, 0x0B, 'V', 'a', 'n', 't', 'r', 'e', 'l', 'X'};

// Every point of the stream in one list.
std::vector<mesapi_xyz32_t> all_points(point3dstream& p)
{
    std::vector<mesapi_xyz32_t> out;
    std::vector<mesapi_xyz32_t> xyz(500);
    int eof = 0;
    for (;;) {
        const auto n = p.read(500, xyz.data(), nullptr, nullptr, &eof);
        out.insert(out.end(), xyz.begin(), xyz.begin() + n);
        if (n == 0 && eof == 0) return out;
    }
}

device_geometry_t override_of(const scanlib::device_geometry<void>& d)
{
    device_geometry_t g{};
    for (unsigned i = 0; i < 3; ++i) {
        g.v1[i] = d.f1[i];
        g.v2[i] = d.f2[i];
        g.v3[i] = d.f3[i];
        g.v4[i] = d.f4[i];
    }
    g.i5 = d.f5;
    g.facet_count = static_cast<std::uint8_t>(d.seq.size());
    for (std::size_t i = 0; i < d.seq.size() && i < 4; ++i) {
        g.facets[i].f[0] = d.seq[i].r1;
        g.facets[i].f[1] = d.seq[i].r2;
        g.facets[i].f[2] = d.seq[i].r3;
        g.facets[i].f[3] = d.seq[i].r4;
    }
    return g;
}

bool same_points(const std::vector<mesapi_xyz32_t>& a, const std::vector<mesapi_xyz32_t>& b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].x != b[i].x || a[i].y != b[i].y || a[i].z != b[i].z) return false;
    return true;
}

} // namespace

TEST(MesapiErrors, OpenFailures)
{
    scratch dir;
    write_bytes(dir.path("preamble.tvk"), tvk_preamble);
    write_bytes(dir.path("empty.tvk"), {});
    testsupport::kqs m;
    const auto scan = dir.path("scan.tvk");
    write_scan(scan, framed_scan(8));
    add_job(m, 1, "left", file_bytes(scan));
    write_bytes(dir.path("jobs.kqs"), m.b);

    struct open_case {
        std::string file;
        const char* job;
        const char* text;
    };
    const open_case cases[] = {
        {"preamble.tvk", nullptr, "No job found with specified jobname"},
        {"jobs.kqs", "right", "No job found with specified jobname"},
        {"empty.tvk", nullptr, "decoder_kqsframe::get: bad preamble"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        point3dstream* p = reinterpret_cast<point3dstream*>(&dir);
        EXPECT_EQ(mesapi_point3dstream_open_kqs(dir.path(c.file).c_str(), 0, nullptr, c.job, &p), -1);
        EXPECT_EQ(p, nullptr);
        EXPECT_NE(last_error().find(c.text), std::string::npos) << last_error();
    }
    // A stream whose first packet is a void_data packet opens like any other
    // and gives the points of the same stream without it.
    const bytes plain = file_bytes(scan);
    bytes leading(plain.begin(), plain.begin() + 16);
    leading.insert(leading.end(), {0xFE, 0xFF, 0xFF, 0xFF});
    leading.insert(leading.end(), plain.begin() + 16, plain.end());
    write_bytes(dir.path("void.tvk"), leading);
    std::vector<std::vector<mesapi_xyz32_t>> points;
    for (const char* file : {"scan.tvk", "void.tvk"}) {
        point3dstream* p = nullptr;
        ASSERT_EQ(mesapi_point3dstream_open(dir.path(file).c_str(), 0, &p), 0) << file << ": " << last_error();
        points.push_back(all_points(*p));
        mesapi_point3dstream_close(p);
    }
    EXPECT_GT(points[0].size(), 100u);
    EXPECT_TRUE(same_points(points[1], points[0]));
    // The named job is found.
    point3dstream* p = nullptr;
    ASSERT_EQ(mesapi_point3dstream_open_kqs(dir.path("jobs.kqs").c_str(), 0, nullptr, "left", &p), 0) << last_error();
    const char* meta = nullptr;
    EXPECT_EQ(mesapi_point3dstream_get_meta(p, &meta), 0);
    EXPECT_NE(std::string(meta), "");
    mesapi_point3dstream_close(p);
}

// A measurement stream cut inside a block: the points before the cut come
// with a successful read, the fault with the next one, with its position.
TEST(MesapiErrors, FaultAfterPointsComesWithTheNextRead)
{
    scratch dir;
    const auto scan = dir.path("scan.tvk");
    write_scan(scan, framed_scan(100));
    testsupport::kqs m;
    add_job(m, 0, "tvk", file_bytes(scan));
    m.b.resize(m.b.size() * 2 / 3);
    write_bytes(dir.path("cut.kqs"), m.b);

    for (const std::uint32_t wanted : {100000u, 9u}) {
        point3dstream* p = nullptr;
        ASSERT_EQ(mesapi_point3dstream_open(dir.path("cut.kqs").c_str(), 0, &p), 0) << last_error();
        int got = -1, eof = -1, total = 0;
        std::vector<mesapi_xyz32_t> xyz(wanted);
        int rc = 0;
        for (int calls = 0; calls < 100000; ++calls) {
            rc = mesapi_point3dstream_read(p, wanted, xyz.data(), nullptr, nullptr, &got, &eof);
            if (rc != 0) break;
            EXPECT_EQ(eof, 0);
            ASSERT_GT(got, 0);
            total += got;
        }
        EXPECT_EQ(rc, -1);
        EXPECT_GT(total, 100);
        EXPECT_TRUE(std::regex_search(last_error(), std::regex("unexpected end of input at [0-9]+$"))) << last_error();
        mesapi_point3dstream_close(p);
    }
}

TEST(MesapiErrors, GeometryOverrides)
{
    scratch dir;
    const auto s = framed_scan(8);
    write_scan(dir.path("scan.tvk"), s);
    const auto wheel = testsupport::wheel_packet();
    point3dstream plain(dir.path("scan.tvk"), false, "", "", "");
    const auto stream_points = all_points(plain);

    // The stream's own geometry as an override changes nothing; five facets
    // are refused and leave the override as it was.
    {
        point3dstream p(dir.path("scan.tvk"), false, "", "", "");
        auto g = override_of(wheel);
        ASSERT_EQ(g.facet_count, 4);
        p.set_device_geometry(&g);
        g.facet_count = 5;
        g.facets[0].f[3] = 9.0f;
        try {
            p.set_device_geometry(&g);
            ADD_FAILURE() << "five facets accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "number of facets too large");
        }
        EXPECT_TRUE(same_points(all_points(p), stream_points));
    }

    // Two stored facets against the stream's four: the points of a stream
    // whose own packet holds the two.
    auto two = wheel;
    two.seq.resize(2);
    two.seq[0].r4 = 0.07f;
    auto s2 = s;
    for (auto& pkt : s2.packets)
        if (pkt.id == testsupport::id_of<scanlib::device_geometry>()) pkt = scanlib::tvk_packet(two);
    write_scan(dir.path("two.tvk"), s2);
    point3dstream reference_stream(dir.path("two.tvk"), false, "", "", "");
    const auto expected = all_points(reference_stream);
    ASSERT_FALSE(same_points(expected, stream_points));

    point3dstream p(dir.path("scan.tvk"), false, "", "", "");
    const auto g = override_of(two);
    p.set_device_geometry(&g);
    EXPECT_TRUE(same_points(all_points(p), expected));
}
