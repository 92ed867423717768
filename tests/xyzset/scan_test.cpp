// The simulated scan of the test support, end to end: framed, read back and
// turned into targets that lie on the scene's planes.
#include "recorder.hpp"

#include "../support/byte_source.hpp"

#include "scanlib/ctvkflow.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <unistd.h>
#include <set>

using testsupport::scan_builder;
using xyzset_test::recorder;

namespace {

// Reads a framed stream back packet by packet into the decoder.
void read_back(const std::vector<char>& bytes, scanlib::basic_packets& d)
{
    scanlib::tvk_istream in;
    in.rdcon(std::make_shared<testsupport::byte_source>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                                        bytes.size()));
    scanlib::package_id id;
    scanlib::tvk_packet p;
    while (in >> id) {
        in >> p;
        const auto words = scan_builder::whole(p);
        const unsigned int* b = words.data();
        const unsigned int* e = words.data() + words.size();
        d.dispatch(b, e);
    }
}

bool same(const scanlib::target& a, const scanlib::target& b)
{
    return std::memcmp(a.vertex, b.vertex, sizeof a.vertex) == 0 && a.echo_range == b.echo_range &&
           a.time == b.time && a.time_internal == b.time_internal && a.amplitude == b.amplitude &&
           a.reflectance == b.reflectance && a.deviation == b.deviation && a.facet == b.facet &&
           a.segment == b.segment && a.pps_locked == b.pps_locked && a.qual_flag0 == b.qual_flag0 &&
           a.qual_flag2 == b.qual_flag2;
}

} // namespace

TEST(XyzsetScan, SimulatedScanGivesTargetsOnTheScene)
{
    testsupport::scan_options o;
    o.lines = 12;
    o.shots_per_line = 50;
    recorder direct;
    const scan_builder scan = testsupport::simulated_scan(o);
    scan.dispatch(direct);

    // 1 to 3 echoes per shot, and every shot hits the ground or the wall.
    std::size_t expected = 0;
    for (std::uint64_t n = 0; n < std::uint64_t{o.lines} * o.shots_per_line; ++n)
        expected += 1 + (n % 5 == 2) + (n % 3 == 1);
    ASSERT_EQ(direct.emitted.size(), expected);

    std::size_t ground = 0, wall = 0;
    std::set<std::uint32_t> facets;
    for (std::size_t i = 0; i < direct.emitted.size(); ++i) {
        const auto& t = direct.emitted[i];
        facets.insert(t.facet);
        if (direct.kinds[i] != scanlib::xyzset::single && direct.kinds[i] != scanlib::xyzset::last) continue;
        // The range counts are rounded to 0.25 mm.
        if (std::fabs(t.vertex[2] + 1.5f) < 1e-3f)
            ++ground;
        else if (std::fabs(t.vertex[0] - 8.0f) < 1e-3f)
            ++wall;
        else
            ADD_FAILURE() << "target off the scene at " << t.vertex[0] << " " << t.vertex[1] << " " << t.vertex[2];
    }
    EXPECT_GT(ground, 0u);
    EXPECT_GT(wall, 0u);
    EXPECT_EQ(facets, (std::set<std::uint32_t>{0, 1, 2, 3}));
    // Internal time runs at the shot rate from the start time.
    EXPECT_NEAR(direct.emitted.front().time, o.start_time, 1e-9);
    EXPECT_NEAR(direct.emitted.back().time, o.start_time + (o.lines * o.shots_per_line - 1) / o.shot_rate, 1e-9);

    // Framed by a packet output stream and read back: the same targets.
    recorder framed;
    read_back(scan.bytes(), framed);
    ASSERT_EQ(framed.emitted.size(), direct.emitted.size());
    for (std::size_t i = 0; i < direct.emitted.size(); ++i)
        ASSERT_TRUE(same(framed.emitted[i], direct.emitted[i])) << "target " << i;
    EXPECT_EQ(framed.kinds, direct.kinds);
    EXPECT_EQ(framed.type_id, "VX-4F");
}

TEST(XyzsetScan, SynchronisedTimesStartAtTheLock)
{
    testsupport::scan_options o;
    o.lines = 4;
    o.shots_per_line = 100;
    o.shot_rate = 1000;       // 0.4 s of scan
    o.start_time = 0.95;
    o.pps_interval = 0.1;     // pulses at 1.0 and 1.1 lock the clock
    recorder r(true);
    testsupport::simulated_scan(o).dispatch(r);
    EXPECT_EQ(std::count(r.events.begin(), r.events.end(), "sync"), 1);
    ASSERT_FALSE(r.emitted.empty());
    for (const auto& t : r.emitted) {
        EXPECT_TRUE(t.pps_locked);
        // Pulse times are 3600 s of day plus the internal time.
        EXPECT_NEAR(t.time - t.time_internal, 3600.0, 1e-6);
        EXPECT_GT(t.time_internal, 1.1);
    }
}

TEST(XyzsetScan, PackedThroughTheCompressorTheScanGivesTheSameTargets)
{
    testsupport::scan_options o;
    o.lines = 12;
    o.shots_per_line = 200;
    const scan_builder scan = testsupport::simulated_scan(o);
    recorder plain;
    scan.dispatch(plain);

    const auto name = (std::filesystem::temp_directory_path() /
                       ("xyzset_packed_" + std::to_string(::getpid()) + ".tvk"))
                          .string();
    {
        scanlib::ctvk_ostream out(name);
        for (const auto& p : scan.packets) out << p;
        out.close();
    }
    // The file holds packed shots and echoes.
    std::size_t packed = 0;
    {
        scanlib::tvk_istream in(name);
        scanlib::package_id id;
        while (in >> id) packed += scanlib::select_packed.test(static_cast<std::size_t>(static_cast<scanlib::package_id::type>(id)));
    }
    EXPECT_GT(packed, 0u);

    recorder unpacked;
    {
        scanlib::ctvk_istream in(name);
        scanlib::package_id id;
        scanlib::tvk_packet p;
        while (in >> id) {
            in >> p;
            const auto words = scan_builder::whole(p);
            const unsigned int* b = words.data();
            const unsigned int* e = words.data() + words.size();
            unpacked.dispatch(b, e);
        }
    }
    // The packed packets dispatched as they are: the point cloud's own
    // compressed packet layer expands them.
    recorder direct;
    {
        scanlib::tvk_istream in(name);
        scanlib::package_id id;
        scanlib::tvk_packet p;
        while (in >> id) {
            in >> p;
            const auto words = scan_builder::whole(p);
            const unsigned int* b = words.data();
            const unsigned int* e = words.data() + words.size();
            direct.dispatch(b, e);
        }
    }
    std::filesystem::remove(name);
    for (const recorder* r : {&unpacked, &direct}) {
        ASSERT_EQ(r->emitted.size(), plain.emitted.size());
        for (std::size_t i = 0; i < plain.emitted.size(); ++i)
            ASSERT_TRUE(same(r->emitted[i], plain.emitted[i])) << "target " << i;
        EXPECT_EQ(r->kinds, plain.kinds);
        EXPECT_EQ(r->trace(), plain.trace());
    }
}
