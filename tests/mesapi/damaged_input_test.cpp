// The sample recording, and a compressed copy of it, cut at packet boundaries
// and at a spread of other bytes, or with a bit flipped: the C interface's
// point stream reader, and a point cloud driven by its own decoder loop that
// calls end_of_input(), give exactly one point per complete echo before the
// cut (and, reading on after a damaged packet, every point after it), with the
// coordinates, attributes and times that the whole recording gives them.
#include "fixture.hpp"

#include "../support/byte_source.hpp"

#include "scanlib/ctvkflow.hpp"
#include "scanlib/kqsframe.hpp"

#include <algorithm>
#include <cstdlib>
#include <regex>

using namespace mesapitest;

namespace {

struct point {
    float x, y, z;
    float amplitude, reflectance;
    std::uint64_t time;
    bool operator==(const point&) const = default;
};

struct outcome {
    std::vector<point> points;
    std::vector<std::string> errors;
    bool opened = true;
};

// Every point through the C interface, reading on after read errors.
outcome read_c(const std::string& path)
{
    outcome r;
    point3dstream* p = nullptr;
    if (mesapi_point3dstream_open(path.c_str(), 0, &p) != 0) {
        r.opened = false;
        r.errors.push_back(last_error());
        return r;
    }
    constexpr std::uint32_t block = 4096;
    std::vector<mesapi_xyz32_t> xyz(block);
    std::vector<mesapi_attributes_t> attributes(block);
    std::vector<std::uint64_t> time(block);
    for (int calls = 0; calls < 100000; ++calls) {
        int got = 0, eof = 0;
        if (mesapi_point3dstream_read(p, block, xyz.data(), attributes.data(), time.data(), &got, &eof) != 0) {
            r.errors.push_back(last_error());
            if (r.errors.size() > 10) break;
            continue;
        }
        for (int i = 0; i < got; ++i) r.points.push_back({xyz[i].x, xyz[i].y, xyz[i].z, attributes[i].amplitude,
                                         attributes[i].reflectance, time[i]});
        if (got == 0 && eof == 0) break;
    }
    mesapi_point3dstream_close(p);
    return r;
}

// A point cloud that keeps its points and counts the echo packets it is
// handed (plain or unpacked from packed packets).
struct cloud : scanlib::xyzset {
    cloud() : scanlib::xyzset(false) {}
    std::vector<point> points;
    std::size_t echoes = 0;
    void on_echo_transformed(echo_type) override
    {
        const auto& t = targets[target_count - 1];
        points.push_back({t.vertex[0], t.vertex[1], t.vertex[2], t.amplitude, t.reflectance,
                          static_cast<std::uint64_t>(t.time * 1e9)});
    }
    void on_echo(const scanlib::echo<unsigned int const*>& p) override
    {
        ++echoes;
        scanlib::xyzset::on_echo(p);
    }
};

// A user's own decoder loop over the bytes: every packet to the point cloud
// (a refused one is passed over), and end_of_input() at the end.
outcome read_cloud(const bytes& b, std::size_t size)
{
    outcome r;
    cloud c;
    scanlib::decoder_kqsframe dec(std::make_shared<testsupport::byte_source>(b.data(), size), 0, {});
    scanlib::basic_buffer<unsigned int*> packet;
    for (;;) {
        try {
            dec.get(packet);
        } catch (const std::exception& e) {
            r.errors.push_back(e.what());
            break;
        }
        if (dec.finished) break;
        if (dec.job_ended()) continue;
        // A last packet the cut shortened is refused, not read with zeros.
        if (dec.ended_by_input()) c.check_lengths = true;
        try {
            c.dispatch(packet.begin, packet.end);
        } catch (const std::exception& e) {
            r.errors.push_back(e.what());
        }
    }
    c.end_of_input();
    c.end_of_input();
    r.points = std::move(c.points);
    return r;
}

// Where each packet of a plain packet stream ends, and how many echoes the
// point cloud has been handed once it has had the packets up to it.
struct layout {
    std::vector<std::size_t> ends;
    std::vector<std::size_t> echoes;
};

layout layout_of(const bytes& b)
{
    layout l;
    for (std::size_t at = 16; at + 4 <= b.size(); at += 4) {
        const std::uint32_t w = b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t{b[at + 3]} << 24);
        if (w > 0xFFFFFF00u && at > 16) l.ends.push_back(at);
    }
    l.ends.push_back(b.size());
    cloud c;
    scanlib::decoder_kqsframe dec(std::make_shared<testsupport::byte_source>(b), 0, {});
    scanlib::basic_buffer<unsigned int*> packet;
    for (dec.get(packet); !dec.job_ended(); dec.get(packet)) {
        c.dispatch(packet.begin, packet.end);
        l.echoes.push_back(c.echoes);
    }
    EXPECT_EQ(l.echoes.size(), l.ends.size());
    return l;
}

struct sweep_figures {
    std::size_t cuts = 0;
    std::size_t lost = 0;
    std::size_t with_error = 0;  // reads that reported the cut-short packet
};

// The cuts: every packet boundary of the first 4 KiB (header, geometry, units,
// counter sync, shots with one to three echoes) and of the last 32 bytes (the
// line, frame and measurement stops at the end), and 8 other bytes spread
// over the recording. Each cut costs a read of the bytes before it through
// both readers, which the sanitized build makes slow; the environment
// variable MESAPI_CUT_EVERY_BOUNDARY asks for every boundary and a byte every
// 97 bytes (minutes).
std::vector<std::size_t> cuts_of(const layout& l, std::size_t size)
{
    const bool every = std::getenv("MESAPI_CUT_EVERY_BOUNDARY") != nullptr;
    std::vector<std::size_t> cuts;
    for (const std::size_t end : l.ends)
        if (every || end <= 4096 || end + 32 >= size) cuts.push_back(end);
    const std::size_t step = every ? 97 : size / 8 + 1;
    for (std::size_t c = 16; c < size; c += step) cuts.push_back(c);
    std::sort(cuts.begin(), cuts.end(), std::greater<>());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    return cuts;
}

void sweep(const std::string& name, const std::string& path, bool packed)
{
    SCOPED_TRACE(name);
    sweep_figures f;
    const bytes whole = file_bytes(path);
    const layout l = layout_of(whole);
    const outcome all_c = read_c(path);
    const outcome all_cloud = read_cloud(whole, whole.size());
    ASSERT_TRUE(all_c.errors.empty()) << all_c.errors.front();
    ASSERT_TRUE(all_cloud.errors.empty()) << all_cloud.errors.front();
    // Every echo of the recording is a point.
    ASSERT_EQ(all_c.points.size(), l.echoes.back());
    ASSERT_EQ(all_cloud.points, all_c.points);

    const std::vector<std::size_t> cuts = cuts_of(l, whole.size());

    // Cut from the end backwards, the file shortened in place.
    const std::string cut_path = path + ".cut";
    write_bytes(cut_path, whole);
    const std::regex positioned(".* at [0-9]+$");
    for (const std::size_t cut : cuts) {
        SCOPED_TRACE("cut at byte " + std::to_string(cut));
        std::filesystem::resize_file(cut_path, cut);
        // Packets wholly before the cut, and the echoes in them; a packed
        // packet the cut shortened may give its echoes that the cut left
        // whole.
        const auto complete =
            static_cast<std::size_t>(std::upper_bound(l.ends.begin(), l.ends.end(), cut) - l.ends.begin());
        const std::size_t expected = complete ? l.echoes[complete - 1] : 0;
        const std::size_t at_most = packed && complete < l.echoes.size() ? l.echoes[complete] : expected;
        ++f.cuts;
        const outcome cloud_of_cut = read_cloud(whole, cut);
        const outcome c_api = read_c(cut_path);
        if (!c_api.opened) {
            // Only a stream without a single packet is refused.
            EXPECT_EQ(cut, 16u);
            EXPECT_EQ(c_api.errors.front(), "No job found with specified jobname");
        } else {
            for (const auto& e : c_api.errors) EXPECT_TRUE(std::regex_match(e, positioned)) << e;
        }
        for (const outcome* got : {&c_api, &cloud_of_cut}) {
            const std::size_t n = got->points.size();
            if (n < expected) f.lost += expected - n;
            EXPECT_GE(n, expected);
            EXPECT_LE(n, at_most);
            // The points of the whole recording, in the same order.
            const auto same = static_cast<std::ptrdiff_t>(std::min(n, all_c.points.size()));
            EXPECT_TRUE(std::equal(got->points.begin(), got->points.end(), all_c.points.begin(),
                                   all_c.points.begin() + same));
            if (got->opened && !got->errors.empty()) ++f.with_error;
        }
    }
    std::filesystem::remove(cut_path);
    std::printf("cut sweep of the %s: %zu cuts, %zu points lost, %zu reads refused a cut-short packet\n",
                name.c_str(), f.cuts, f.lost, f.with_error);
}

// The sample, and a compressed copy of it, in the scratch directory.
struct recordings {
    explicit recordings(const scratch& dir) : plain(dir.path("sample.tvk")), packed(dir.path("packed.tvk"))
    {
        write_bytes(plain, file_bytes(KELVOX_SAMPLE));
        scanlib::tvk_istream in(plain);
        scanlib::ctvk_ostream out(packed);
        scanlib::package_id id;
        for (in >> id; !in.eof(); in >> id) {
            scanlib::tvk_packet p;
            in >> p;
            out << p;
        }
        out.close();
    }
    std::string plain;
    std::string packed;
};

} // namespace

TEST(MesapiDamage, EveryCompleteEchoBeforeTheCutIsAPoint)
{
    scratch dir;
    const recordings r(dir);
    sweep("sample", r.plain, false);
    sweep("compressed copy", r.packed, true);
}

// A packet made unreadable by a flipped bit in the middle of the recording
// fails one read, with the stream position; reading on gives the points after
// it, to the end of the recording.
TEST(MesapiDamage, ReadingOnAfterADamagedPacketGivesThePointsAfterIt)
{
    scratch dir;
    const recordings r(dir);
    struct flip_case {
        const char* name;
        const std::string& path;
        std::size_t byte;
        unsigned bit;
        std::size_t missing;    // points at most missing
        std::size_t differing;  // points at most read differently
    };
    const flip_case cases[] = {
        {"sample", r.plain, 163512, 2, 0, 0},
        {"compressed copy", r.packed, 135042, 6, 2, 260},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bytes whole = file_bytes(c.path);
        const layout l = layout_of(whole);
        const outcome all = read_c(c.path);
        ASSERT_TRUE(all.errors.empty());
        ASSERT_LT(c.byte, whole.size());
        bytes damaged = whole;
        damaged[c.byte] ^= static_cast<std::uint8_t>(1u << c.bit);
        const std::string path = c.path + ".flip";
        write_bytes(path, damaged);
        // The echoes before the packet the flip lies in.
        const auto k = static_cast<std::size_t>(std::upper_bound(l.ends.begin(), l.ends.end(), c.byte) -
                                                l.ends.begin());
        const std::size_t before_damage = k ? l.echoes[k - 1] : 0;

        for (const outcome& got : {read_c(path), read_cloud(damaged, damaged.size())}) {
            ASSERT_EQ(got.errors.size(), 1u);
            ASSERT_LE(got.points.size(), all.points.size());
            const std::size_t missing = all.points.size() - got.points.size();
            EXPECT_LE(missing, c.missing);
            // The points before the damage, and those from the end back to
            // it, are the whole recording's. In the compressed copy the
            // packed packets that follow the damaged one in its group give
            // different points until the next group.
            std::size_t same = 0;
            while (same < got.points.size() && got.points[same] == all.points[same]) ++same;
            std::size_t tail = 0;
            while (tail < got.points.size() - same &&
                   got.points[got.points.size() - 1 - tail] == all.points[all.points.size() - 1 - tail])
                ++tail;
            EXPECT_GE(same, before_damage);
            EXPECT_LE(got.points.size() - same - tail, c.differing);
        }
        EXPECT_TRUE(std::regex_match(read_c(path).errors.front(), std::regex(".* at [0-9]+$")));
    }
}
