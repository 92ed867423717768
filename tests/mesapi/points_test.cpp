/*
 * Tests of the point-stream C interface. read_all drives mesapi_point3dstream_read with a plan of
 * wanted counts and gathers points, per-read counts and frame ends. reference_of runs the
 * fixture's reference point cloud over the same packets, and expect_same compares the two field by
 * field. The tests cover block sizes, zero wanted, a side file, metadata, a raw log and helpers
 * with C linkage.
 */
#include "fixture.hpp"

#include "point3dstream.hpp"
#include "trafo.hpp"

#include <cmath>
#include <cstring>
#include <limits>

using namespace mesapitest;

extern "C" {
// The tests treat a return of 0 from these helpers as success.
int capi_records(void);
int capi_handle_free(const char* version);
int capi_read_all(const char* uri, unsigned block, long* points, long* frames);
}

namespace {

// Reads with the given wanted counts in turn (repeating the last) until the
// end of the input; null arrays where `with_arrays` is false for a call.
points read_all(point3dstream* p, const std::vector<std::uint32_t>& wanted, bool nulls_every_other = false)
{
    points r;
    std::vector<mesapi_xyz32_t> xyz;
    std::vector<mesapi_attributes_t> attr;
    std::vector<std::uint64_t> time;
    for (std::size_t call = 0;; ++call) {
        // Calls past the plan's end reuse its last count: plan {3, 0, 100000, 1} asks for 3, then
        // 0, then 100000, then 1 on every later call.
        const std::uint32_t w = wanted[std::min(call, wanted.size() - 1)];
        xyz.assign(w, {});
        attr.assign(w, {});
        time.assign(w, 0);
        // With nulls_every_other, every odd call passes null arrays, so the read must still count
        // and advance past points it cannot store.
        const bool nulls = nulls_every_other && call % 2 == 1;
        int got = -1, eof = -1;
        EXPECT_EQ(mesapi_point3dstream_read(p, w, nulls ? nullptr : xyz.data(), nulls ? nullptr : attr.data(),
                                            nulls ? nullptr : time.data(), &got, &eof),
                  0)
            << last_error();
        EXPECT_LE(static_cast<std::uint32_t>(got), w);
        r.gots.push_back(got);
        for (int i = 0; i < got; ++i) {
            // NaN coordinates mark points read without arrays, so expect_same skips them. Their
            // attributes and times come from the zeroed buffers and are never compared.
            r.xyz.push_back(nulls ? mesapi_xyz32_t{NAN, NAN, NAN} : xyz[i]);
            r.attributes.push_back(attr[i]);
            r.time.push_back(time[i]);
        }
        // eof marks a frame end after this read's points, stored as the number of points delivered
        // so far.
        if (eof) r.frame_ends.push_back(r.xyz.size());
        // A zero-wanted read also returns 0 points and no frame end, so without w > 0 plan {3, 0,
        // ...} would stop at its second call.
        if (w > 0 && got == 0 && eof == 0) break;
        // Stops an endless loop if the stream never reports its end.
        if (call > 1000000) {
            ADD_FAILURE() << "no end";
            break;
        }
    }
    return r;
}

std::unique_ptr<reference> reference_of(const testsupport::scan_builder& s, bool sync)
{
    auto ref = std::make_unique<reference>(sync);
    s.dispatch(*ref);
    return ref;
}

void expect_same(const points& got, const reference& ref, bool sync, bool some_nulls)
{
    // ASSERT ends the check on a size mismatch, so the indexing below stays in range.
    ASSERT_EQ(got.xyz.size(), ref.items.size());
    for (std::size_t i = 0; i < ref.items.size(); ++i) {
        const auto& t = ref.items[i].t;
        if (!std::isnan(got.xyz[i].x) || !some_nulls) {
            EXPECT_EQ(got.xyz[i].x, t.vertex[0]) << i;
            EXPECT_EQ(got.xyz[i].y, t.vertex[1]) << i;
            EXPECT_EQ(got.xyz[i].z, t.vertex[2]) << i;
            EXPECT_EQ(got.attributes[i].amplitude, t.amplitude) << i;
            // Deviation goes through int32 to 16 bits, so a negative value wraps: -1 becomes
            // 0xFFFF.
            EXPECT_EQ(got.attributes[i].deviation, static_cast<std::uint16_t>(static_cast<std::int32_t>(t.deviation)));
            EXPECT_EQ(got.attributes[i].flags, expected_flags(ref.items[i], sync)) << i;
            // Seconds become whole nanoseconds, truncated: 1.5 s gives 1500000000.
            EXPECT_EQ(got.time[i], static_cast<std::uint64_t>(t.time * 1e9)) << i;
        }
    }
    EXPECT_EQ(got.frame_ends, ref.frame_ends);
}

} // namespace

TEST(MesapiC, RecordsVersionAndLastError)
{
    EXPECT_EQ(capi_records(), 0);
    EXPECT_EQ(capi_handle_free(KELVOX_BUILD_VERSION), 0);
}

TEST(MesapiC, ReadsAFileFromC)
{
    scratch dir;
    const auto s = framed_scan(2);
    write_scan(dir.path("scan.tvk"), s);
    const auto ref_owner = reference_of(s, false);
    const auto& ref = *ref_owner;
    long n = 0, frames = 0;
    // Reads in blocks of 13 and reports the point and frame counts through n and frames.
    EXPECT_EQ(capi_read_all(dir.path("scan.tvk").c_str(), 13, &n, &frames), 0);
    EXPECT_EQ(static_cast<std::size_t>(n), ref.items.size());
    EXPECT_EQ(static_cast<std::size_t>(frames), ref.frame_ends.size());
}

// Any block size gives the reference's points, each frame's end right after
// its last point.
TEST(MesapiPoints, BlockSizesMatchThePointCloud)
{
    scratch dir;
    for (const bool sync : {false, true}) {
        testsupport::scan_options opt;
        // With sync, expected_flags sets 0xC0 or 0x80 for each target depending on its pulse lock,
        // so pulses inside the scan let those bits vary.
        opt.pps_interval = 0.0002;  // pulses inside the scan
        const auto s = framed_scan(2, opt);
        write_scan(dir.path("scan.tvk"), s);
        const auto ref_owner = reference_of(s, sync);
        const auto& ref = *ref_owner;
        ASSERT_GT(ref.items.size(), 100u);
        ASSERT_GE(ref.frame_ends.size(), 4u);
        // The points before the first frame end; asking for exactly that many checks that a read
        // returns a frame's last point together with its end.
        const auto frame = static_cast<std::uint32_t>(ref.frame_ends[0]);
        // The plan starting with 7 also reads with null arrays on every other call.
        const std::vector<std::vector<std::uint32_t>> plans = {{1}, {7}, {frame}, {100000}, {3, 0, 100000, 1}};
        for (const auto& plan : plans) {
            SCOPED_TRACE(::testing::Message() << "sync " << sync << " wanted " << plan[0]);
            point3dstream* p = nullptr;
            ASSERT_EQ(mesapi_point3dstream_open(dir.path("scan.tvk").c_str(), sync, &p), 0) << last_error();
            const auto got = read_all(p, plan, plan[0] == 7);
            expect_same(got, ref, sync, plan[0] == 7);
            // Zero wanted consumes nothing and reports nothing.
            int n = -1, eof = -1;
            // After the end, a further read delivers nothing and no frame end.
            EXPECT_EQ(mesapi_point3dstream_read(p, 5, nullptr, nullptr, nullptr, &n, &eof), 0);
            EXPECT_EQ(n, 0);
            EXPECT_EQ(eof, 0);
            mesapi_point3dstream_close(p);
            if (plan[0] == frame) {
                // The frame's last point and its end come in one read.
                ASSERT_GE(got.gots.size(), 1u);
                EXPECT_EQ(got.gots[0], static_cast<int>(frame));
                EXPECT_EQ(got.frame_ends[0], frame);
            }
        }
    }
}

TEST(MesapiPoints, WantedZeroConsumesNothing)
{
    scratch dir;
    const auto s = framed_scan(4);
    write_scan(dir.path("scan.tvk"), s);
    point3dstream* p = nullptr;
    ASSERT_EQ(mesapi_point3dstream_open(dir.path("scan.tvk").c_str(), 0, &p), 0);
    std::uint64_t before = 0, after = 0;
    // The position before and after a zero-wanted read must match.
    mesapi_point3dstream_tellg(p, &before);
    int got = -1, eof = -1;
    EXPECT_EQ(mesapi_point3dstream_read(p, 0, nullptr, nullptr, nullptr, &got, &eof), 0);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(eof, 0);
    mesapi_point3dstream_tellg(p, &after);
    EXPECT_EQ(before, after);
    // All points still arrive after the zero-wanted read.
    expect_same(read_all(p, {100000}), *reference_of(s, false), false, false);
    mesapi_point3dstream_close(p);
}

// A ".pxp" side file beside the recording changes nothing at its end: a
// stream that ends with its header, inside it or with the packet that ends
// it reads as it does without the side file.
TEST(MesapiPoints, SideFileChangesNoEnd)
{
    scratch dir;
    const auto s = framed_scan(4);
    // Prefixes of 1, 3 and 4 packets, then the whole scan.
    const std::size_t ends[] = {1, 3, 4, s.packets.size()};
    for (const std::size_t n : ends) {
        testsupport::scan_builder part;
        part.packets.assign(s.packets.begin(), s.packets.begin() + static_cast<std::ptrdiff_t>(n));
        write_scan(dir.path("scan.tvk"), part);
        for (const bool side : {false, true}) {
            SCOPED_TRACE(::testing::Message() << n << " packets" << (side ? ", side file" : ""));
            // Removed on each pass so a run without a side file sees none left from the previous
            // pass.
            std::filesystem::remove(dir.path("scan.pxp"));
            if (side) std::ofstream(dir.path("scan.pxp")) << "{}";
            point3dstream* p = nullptr;
            ASSERT_EQ(mesapi_point3dstream_open(dir.path("scan.tvk").c_str(), 0, &p), 0) << last_error();
            expect_same(read_all(p, {1000}), *reference_of(part, false), false, false);
            mesapi_point3dstream_close(p);
        }
    }
}

TEST(MesapiPoints, MetaThenReadsLosesNoPoint)
{
    scratch dir;
    const auto s = framed_scan(4);
    write_scan(dir.path("scan.tvk"), s);
    point3dstream* p = nullptr;
    ASSERT_EQ(mesapi_point3dstream_open(dir.path("scan.tvk").c_str(), 0, &p), 0);
    const char* meta = nullptr;
    ASSERT_EQ(mesapi_point3dstream_get_meta(p, &meta), 0) << last_error();
    ASSERT_NE(meta, nullptr);
    EXPECT_EQ(meta[0], '{');
    EXPECT_NE(std::string(meta).find("S0001"), std::string::npos) << meta;
    const char* again = nullptr;
    EXPECT_EQ(mesapi_point3dstream_get_meta(p, &again), 0);
    // A second call returns the same pointer, not a new text.
    EXPECT_EQ(again, meta);
    expect_same(read_all(p, {50}), *reference_of(s, false), false, false);
    mesapi_point3dstream_close(p);

    // A stream that ends before the measurement starts has an empty one.
    testsupport::scan_builder head;
    // Only the first three packets.
    head.packets.assign(s.packets.begin(), s.packets.begin() + 3);
    write_scan(dir.path("head.tvk"), head);
    ASSERT_EQ(mesapi_point3dstream_open(dir.path("head.tvk").c_str(), 0, &p), 0);
    ASSERT_EQ(mesapi_point3dstream_get_meta(p, &meta), 0) << last_error();
    EXPECT_STREQ(meta, "");
    mesapi_point3dstream_close(p);
}

TEST(MesapiPoints, LogEqualsTheSource)
{
    scratch dir;
    write_scan(dir.path("scan.tvk"), framed_scan(4));
    point3dstream* p = nullptr;
    ASSERT_EQ(mesapi_point3dstream_open_with_logging(dir.path("scan.tvk").c_str(), 0, dir.path("raw.log").c_str(), &p),
              0)
        << last_error();
    read_all(p, {1000});
    mesapi_point3dstream_close(p);
    // The log holds exactly the bytes read from the source, and no file with the "_000" suffix
    // appears.
    EXPECT_EQ(file_bytes(dir.path("raw.log")), file_bytes(dir.path("scan.tvk")));
    EXPECT_FALSE(std::filesystem::exists(dir.path("raw.log_000")));
}
