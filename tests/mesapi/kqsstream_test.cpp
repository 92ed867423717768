#include "fixture.hpp"

#include <map>
#include <regex>

using namespace mesapitest;

namespace {

struct job_points {
    std::vector<mesapi_xyz32_t> xyz;
    std::vector<std::uint64_t> time;
    std::vector<std::size_t> frame_ends;
};

// Reads to the end; every read's points go to the job it reports.
std::map<std::uint16_t, job_points> read_jobs(kqsstream* k, std::uint32_t wanted, std::vector<std::uint16_t>* order)
{
    std::map<std::uint16_t, job_points> out;
    std::vector<mesapi_xyz32_t> xyz(wanted);
    std::vector<mesapi_attributes_t> attr(wanted);
    std::vector<std::uint64_t> time(wanted);
    for (int calls = 0; calls < 1000000; ++calls) {
        int got = -1, eof = -1;
        std::uint16_t job = 999;
        EXPECT_EQ(mesapi_kqsstream_read(k, wanted, xyz.data(), attr.data(), time.data(), &got, &eof, &job), 0)
            << last_error();
        if (got == 0 && eof == 0) {
            EXPECT_EQ(job, 0);
            break;
        }
        auto& j = out[job];
        for (int i = 0; i < got; ++i) {
            j.xyz.push_back(xyz[i]);
            j.time.push_back(time[i]);
            EXPECT_EQ(attr[i].flags & 0x2C10, 0);
        }
        if (eof) j.frame_ends.push_back(j.xyz.size());
        if (order && got > 0) order->push_back(job);
    }
    return out;
}

void expect_job(const job_points& got, const testsupport::scan_builder& s)
{
    reference ref(false);
    s.dispatch(ref);
    ref.end_of_input();
    ASSERT_EQ(got.xyz.size(), ref.items.size());
    for (std::size_t i = 0; i < got.xyz.size(); ++i) {
        EXPECT_EQ(got.xyz[i].x, ref.items[i].t.vertex[0]);
        EXPECT_EQ(got.xyz[i].z, ref.items[i].t.vertex[2]);
        EXPECT_EQ(got.time[i], static_cast<std::uint64_t>(ref.items[i].t.time * 1e9));
    }
    EXPECT_EQ(got.frame_ends, ref.frame_ends);
}

} // namespace

// Two jobs in alternating blocks: each read holds one job's points, and per
// job the points and frame ends are those of its own stream. The second job
// ends inside a shot, without stops: its last echo is a point too.
TEST(MesapiKqs, TwoJobsAlternate)
{
    scratch dir;
    testsupport::scan_options oa, ob;
    oa.lines = 6;
    ob.lines = 4;
    ob.shots_per_line = 40;
    ob.wall = 5.0;
    const auto sa = framed_scan(2, oa);
    auto sb = framed_scan(1, ob);
    while (sb.packets.back().id != testsupport::id_of<scanlib::echo>()) sb.packets.pop_back();
    write_scan(dir.path("a.tvk"), sa);
    write_scan(dir.path("b.tvk"), sb);
    const auto ba = file_bytes(dir.path("a.tvk"));
    const auto bb = file_bytes(dir.path("b.tvk"));
    testsupport::kqs m;
    m.declare(0, "alpha,1").declare(1, "beta,2");
    for (std::size_t i = 0; i < std::max(ba.size(), bb.size()); i += 700) {
        if (i < ba.size()) m.block(0, bytes(ba.begin() + i, ba.begin() + std::min(ba.size(), i + 700)));
        if (i < bb.size()) m.block(1, bytes(bb.begin() + i, bb.begin() + std::min(bb.size(), i + 700)));
    }
    write_bytes(dir.path("m.kqs"), m.b);

    for (const std::uint32_t wanted : {1u, 7u, 100000u}) {
        SCOPED_TRACE(wanted);
        kqsstream* k = nullptr;
        ASSERT_EQ(mesapi_kqsstream_open(dir.path("m.kqs").c_str(), 0, 0, nullptr, &k), 0) << last_error();
        std::vector<std::uint16_t> order;
        auto jobs = read_jobs(k, wanted, &order);
        ASSERT_EQ(jobs.size(), 2u);
        expect_job(jobs[0], sa);
        expect_job(jobs[1], sb);
        EXPECT_NE(std::find(order.begin(), order.end(), 1), order.end());
        // The jobs take turns rather than one after the other.
        std::size_t switches = 0;
        for (std::size_t i = 1; i < order.size(); ++i) switches += order[i] != order[i - 1];
        EXPECT_GT(switches, 4u);

        int got = -1, eof = -1;
        std::uint16_t job = 9;
        EXPECT_EQ(mesapi_kqsstream_read(k, 10, nullptr, nullptr, nullptr, &got, &eof, &job), 0);
        EXPECT_EQ(got, 0);
        EXPECT_EQ(eof, 0);
        EXPECT_EQ(job, 0);
        mesapi_kqsstream_close(k);
    }

    // Only the listed job, under its list index.
    const char* names[] = {"beta"};
    kqsstream* k = nullptr;
    ASSERT_EQ(mesapi_kqsstream_open(dir.path("m.kqs").c_str(), 0, 1, names, &k), 0) << last_error();
    int got = -1, eof = -1;
    std::uint16_t job = 9;
    EXPECT_EQ(mesapi_kqsstream_read(k, 0, nullptr, nullptr, nullptr, &got, &eof, &job), 0);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(job, 0);
    auto jobs = read_jobs(k, 50, nullptr);
    ASSERT_EQ(jobs.size(), 1u);
    expect_job(jobs[0], sb);
    mesapi_kqsstream_close(k);
}

TEST(MesapiKqs, JobNames)
{
    scratch dir;
    write_scan(dir.path("a.tvk"), framed_scan(8));
    testsupport::kqs m;
    add_job(m, 3, "gamma", file_bytes(dir.path("a.tvk")));
    write_bytes(dir.path("m.kqs"), m.b);
    const char* names[] = {"first", "gamma"};
    kqsstream* k = nullptr;
    ASSERT_EQ(mesapi_kqsstream_open(dir.path("m.kqs").c_str(), 0, 2, names, &k), 0) << last_error();
    const char* a = nullptr;
    const char* b = nullptr;
    ASSERT_EQ(mesapi_kqsstream_get_jobname(k, 0, &a), 0) << last_error();
    EXPECT_STREQ(a, "first");
    ASSERT_EQ(mesapi_kqsstream_get_jobname(k, 1, &b), 0);
    EXPECT_STREQ(b, "gamma");
    // One text per handle: the second call overwrote the first.
    EXPECT_EQ(a, b);
    EXPECT_EQ(mesapi_kqsstream_get_jobname(k, 77, &a), -1);
    EXPECT_EQ(last_error(), "request for unknown job number");
    EXPECT_STREQ(b, "gamma");
    auto jobs = read_jobs(k, 100, nullptr);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs.begin()->first, 1);
    mesapi_kqsstream_close(k);

    // A valid preamble without packets of a wanted job: no points, no failure.
    const char* none[] = {"nobody"};
    ASSERT_EQ(mesapi_kqsstream_open(dir.path("m.kqs").c_str(), 0, 1, none, &k), 0) << last_error();
    EXPECT_TRUE(read_jobs(k, 100, nullptr).empty());
    mesapi_kqsstream_close(k);
    // An empty input fails in the open.
    write_bytes(dir.path("empty.kqs"), {});
    EXPECT_EQ(mesapi_kqsstream_open(dir.path("empty.kqs").c_str(), 0, 0, nullptr, &k), -1);
    EXPECT_EQ(k, nullptr);
    EXPECT_NE(last_error().find("bad preamble"), std::string::npos) << last_error();
}

// A cut inside a block after some points: they come with a successful read,
// the faults (the packet the cut shortened, then the cut block) with the
// next reads, with their positions, and then the end.
TEST(MesapiKqs, FaultAfterPointsComesWithTheNextRead)
{
    scratch dir;
    write_scan(dir.path("a.tvk"), framed_scan(100));
    testsupport::kqs m;
    add_job(m, 0, "a", file_bytes(dir.path("a.tvk")));
    m.b.resize(m.b.size() / 2);
    write_bytes(dir.path("m.kqs"), m.b);
    kqsstream* k = nullptr;
    ASSERT_EQ(mesapi_kqsstream_open(dir.path("m.kqs").c_str(), 0, 0, nullptr, &k), 0);
    int got = -1, eof = -1;
    std::uint16_t job = 9;
    ASSERT_EQ(mesapi_kqsstream_read(k, 1000000, nullptr, nullptr, nullptr, &got, &eof, &job), 0) << last_error();
    EXPECT_GT(got, 100);
    EXPECT_EQ(eof, 0);
    std::vector<std::string> faults;
    for (int calls = 0; calls < 10; ++calls) {
        if (mesapi_kqsstream_read(k, 1000000, nullptr, nullptr, nullptr, &got, &eof, &job) != 0) {
            faults.push_back(last_error());
            continue;
        }
        if (got == 0 && eof == 0) break;
    }
    ASSERT_FALSE(faults.empty());
    for (const auto& f : faults) EXPECT_TRUE(std::regex_search(f, std::regex(" at [0-9]+$"))) << f;
    EXPECT_NE(faults.back().find("unexpected end of input at "), std::string::npos) << faults.back();
    EXPECT_EQ(got, 0);
    mesapi_kqsstream_close(k);
}
