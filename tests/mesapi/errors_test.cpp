#include "fixture.hpp"

#include "../support/byte_source.hpp"

#include "point3dstream.hpp"

#include <cstring>
#include <regex>

using namespace mesapitest;

namespace {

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

namespace {

// What a series of reads gives, up to `errors` failed reads after the first:
// per call the count and frame end or the error text, and the records of the
// arrays passed (bit 0 of `arrays`: coordinates, bit 1: attributes, bit 2:
// times).
struct read_trace {
    std::vector<std::string> calls;
    std::vector<mesapi_xyz32_t> xyz;
    std::vector<mesapi_attributes_t> attributes;
    std::vector<std::uint64_t> time;
};

read_trace trace_reads(const std::string& file, std::uint32_t wanted, unsigned arrays, int errors)
{
    read_trace t;
    point3dstream* p = nullptr;
    EXPECT_EQ(mesapi_point3dstream_open(file.c_str(), 0, &p), 0) << last_error();
    if (!p) return t;
    std::vector<mesapi_xyz32_t> xyz(wanted);
    std::vector<mesapi_attributes_t> attr(wanted);
    std::vector<std::uint64_t> time(wanted);
    for (int calls = 0; calls < 1000000; ++calls) {
        int got = -1, eof = -1;
        const int rc = mesapi_point3dstream_read(p, wanted, arrays & 1 ? xyz.data() : nullptr,
                                                 arrays & 2 ? attr.data() : nullptr,
                                                 arrays & 4 ? time.data() : nullptr, &got, &eof);
        if (rc != 0) {
            t.calls.push_back("error " + last_error());
            if (errors-- == 0) break;
            continue;
        }
        t.calls.push_back(std::to_string(got) + (eof ? " end of frame" : ""));
        for (int i = 0; i < got; ++i) {
            if (arrays & 1) t.xyz.push_back(xyz[static_cast<std::size_t>(i)]);
            if (arrays & 2) t.attributes.push_back(attr[static_cast<std::size_t>(i)]);
            if (arrays & 4) t.time.push_back(time[static_cast<std::size_t>(i)]);
        }
        if (got == 0 && eof == 0) break;
    }
    mesapi_point3dstream_close(p);
    return t;
}

template <class T>
bool same_bytes(const std::vector<T>& a, const std::vector<T>& b)
{
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

} // namespace

// A packet that closes a shot (its last point is made while it is handed on)
// and is followed by a packet too long for the decoder, whose failure comes
// in the same read: the point made before the failure is neither lost nor
// handed out twice, and it waits for the read after the failure. Reading
// into all three arrays (straight into the caller's arrays) gives what
// reading with an array left out (through the reader's queue) gives.
TEST(MesapiErrors, PointsOfAFailedStepComeWithTheNextRead)
{
    scratch dir;
    const auto scan = framed_scan(2);
    // The scan split after its first line stop and after its first frame
    // stop, with an oversized packet in each gap.
    std::vector<testsupport::scan_builder> parts(1);
    for (const auto& p : scan.packets) {
        parts.back().packets.push_back(p);
        const bool line = p.id == testsupport::id_of<scanlib::line_stop>();
        const bool frame = p.id == testsupport::id_of<scanlib::frame_stop>();
        if ((line && parts.size() == 1) || (frame && parts.size() == 2)) parts.emplace_back();
    }
    ASSERT_EQ(parts.size(), 3u);
    std::vector<std::uint32_t> oversized{0xFFFFFF01u};
    for (std::uint32_t k = 0; k < scanlib::basic_tvkframe::max_words + 3; ++k) oversized.push_back(k);
    const bytes big = testsupport::bytes_of(oversized);
    bytes file;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        write_scan(dir.path("part.tvk"), parts[i]);
        const bytes b = file_bytes(dir.path("part.tvk"));
        if (i > 0) file.insert(file.end(), big.begin(), big.end());
        file.insert(file.end(), b.begin() + (i == 0 ? 0 : 16), b.end());
    }
    const std::string path = dir.path("oversized.tvk");
    write_bytes(path, file);

    reference whole(false);
    scan.dispatch(whole);
    reference first_line(false);
    parts[0].dispatch(first_line);
    ASSERT_GT(first_line.items.size(), 10u);

    for (const std::uint32_t wanted : {1u, 2u, 3u, 5u, 64u, 4096u}) {
        SCOPED_TRACE(::testing::Message() << "wanted " << wanted);
        const read_trace all = trace_reads(path, wanted, 7, 20);
        const read_trace no_time = trace_reads(path, wanted, 3, 20);
        const read_trace no_xyz = trace_reads(path, wanted, 6, 20);
        EXPECT_EQ(all.calls, no_time.calls);
        EXPECT_EQ(all.calls, no_xyz.calls);
        EXPECT_TRUE(same_bytes(all.xyz, no_time.xyz));
        EXPECT_TRUE(same_bytes(all.attributes, no_time.attributes));
        EXPECT_TRUE(same_bytes(all.attributes, no_xyz.attributes));
        EXPECT_TRUE(same_bytes(all.time, no_xyz.time));
        // The first failure comes after every point before the one the line
        // stop closes; that one waits for the read after the failure.
        std::size_t before = 0;
        std::size_t first_error = 0;
        while (first_error < all.calls.size() && all.calls[first_error].rfind("error", 0) != 0)
            before += static_cast<std::size_t>(std::stoul(all.calls[first_error++]));
        ASSERT_LT(first_error + 1, all.calls.size());
        EXPECT_NE(all.calls[first_error].find("excess packet size at "), std::string::npos) << all.calls[first_error];
        const std::size_t last = first_line.items.size() - 1;
        EXPECT_EQ(before, last);
        EXPECT_EQ(all.calls[first_error + 1].rfind("1", 0), 0u) << all.calls[first_error + 1];
        // Up to there the points are the point cloud's.
        ASSERT_GT(all.xyz.size(), last);
        for (std::size_t i = 0; i <= last; ++i) {
            EXPECT_EQ(all.xyz[i].x, whole.items[i].t.vertex[0]) << i;
            EXPECT_EQ(all.xyz[i].z, whole.items[i].t.vertex[2]) << i;
            EXPECT_EQ(all.attributes[i].flags, expected_flags(whole.items[i], false)) << i;
            EXPECT_EQ(all.time[i], static_cast<std::uint64_t>(whole.items[i].t.time * 1e9)) << i;
        }
    }
}
