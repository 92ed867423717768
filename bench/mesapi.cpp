// Points through the C interface beside the C++ point loop and their
// baseline, in the same run, over one synthetic scan file written before any
// timing: the baseline frames the file (frame decoder on a file connection)
// and dispatches it into a plain decoder that counts the echoes; the C++
// loop frames it with the measurement-stream decoder into a point cloud; the
// C interface reads it with mesapi_point3dstream_read in blocks of 4096
// points with all three arrays. The two decoders alone over the same file
// are compared too. After the run the ratios to the baselines are printed. A
// counting global operator new reports the allocations per point of the C
// reads after the first block.
#include "mesapi.h"

#include "frame_all.hpp"
#include "ratio_report.hpp"

#include "scanlib/connection.hpp"
#include "scanlib/kqsframe.hpp"
#include "scanlib/tvkflow.hpp"
#include "scanlib/tvkframe.hpp"
#include "scanlib/xyzset.hpp"

#include "../tests/support/scan_builder.hpp"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <vector>

namespace {
std::atomic<std::uint64_t> allocations{0};
} // namespace

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t n)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

// About half a million shots of 1 to 3 echoes (about 22 MB), written once
// by main before the benchmarks run.
const std::string& scan_file()
{
    static const std::string name = [] {
        testsupport::scan_options o;
        o.lines = 200;
        o.shots_per_line = 2500;
        const auto scan = testsupport::simulated_scan(o);
        const std::string path =
            (std::filesystem::temp_directory_path() / ("bench_mesapi_" + std::to_string(::getpid()) + ".tvk")).string();
        scanlib::tvk_ostream os(path, true);
        scan.write(os);
        os.close();
        std::atexit([] { std::remove(scan_file().c_str()); });
        return path;
    }();
    return name;
}

class plain : public scanlib::basic_packets {
public:
    std::uint64_t echoes = 0;
    std::uint64_t sum = 0;
    void on_laser_shot_2angles_hr(const scanlib::laser_shot_2angles_hr<unsigned int const*>& p) override
    {
        sum += p.f1 + p.f2 + p.f3;
    }
    void on_echo(const scanlib::echo<unsigned int const*>& p) override
    {
        ++echoes;
        sum += static_cast<unsigned>(p.f1.get()) + p.f2 + p.f5;
    }
};

std::shared_ptr<scanlib::basic_rconnection> open_file()
{
    std::shared_ptr<scanlib::basic_rconnection> con(scanlib::basic_rconnection::create_impl(scan_file(), "", ""));
    con->open();
    return con;
}

// The baseline: framing and plain dispatch of the same file.
void BM_file_decode_dispatch(benchmark::State& state)
{
    std::uint64_t echoes = 0;
    for (auto _ : state) {
        scanlib::decoder_tvkframe dec(open_file(), 0x400, 0x154, true);
        plain p;
        scanlib::basic_buffer<unsigned int*> b;
        for (;;) {
            dec.get(b);
            if (b.empty()) break;
            const unsigned int* const begin = b.begin;
            const unsigned int* const end = b.end;
            p.dispatch(begin, end);
        }
        benchmark::DoNotOptimize(p.sum);
        echoes += p.echoes;
    }
    state.counters["echoes/s"] = benchmark::Counter(static_cast<double>(echoes), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_file_decode_dispatch)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// The two decoders alone over the plain packet stream of the file.
void BM_file_tvkframe(benchmark::State& state)
{
    std::uint64_t packets = 0;
    for (auto _ : state) {
        scanlib::decoder_tvkframe dec(open_file(), 0x400, 0x154, true);
        packets += benchsupport::frame_all(dec);
    }
    state.counters["packets/s"] = benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_file_tvkframe)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_file_kqsframe(benchmark::State& state)
{
    std::uint64_t packets = 0;
    for (auto _ : state) {
        scanlib::decoder_kqsframe dec(open_file(), 0, {});
        packets += benchsupport::frame_all(dec);
    }
    state.counters["packets/s"] = benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_file_kqsframe)->Unit(benchmark::kMillisecond)->MinTime(1.0);

class cloud : public scanlib::xyzset {
public:
    cloud() : scanlib::xyzset(false) {}
    double sum = 0;
    std::uint64_t points = 0;
    void on_echo_transformed(echo_type) override
    {
        const scanlib::target& t = targets[target_count - 1];
        sum += t.vertex[0] + t.vertex[1] + t.vertex[2];
        ++points;
    }
};

void BM_cpp_points(benchmark::State& state)
{
    std::uint64_t points = 0;
    for (auto _ : state) {
        scanlib::decoder_kqsframe dec(open_file(), 0, {});
        cloud c;
        scanlib::basic_buffer<unsigned int*> b;
        for (;;) {
            dec.get(b);
            if (dec.finished) break;
            const unsigned int* const begin = b.begin;
            const unsigned int* const end = b.end;
            c.dispatch(begin, end);
        }
        benchmark::DoNotOptimize(c.sum);
        points += c.points;
    }
    state.counters["points/s"] = benchmark::Counter(static_cast<double>(points), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_cpp_points)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_c_points(benchmark::State& state)
{
    std::vector<mesapi_xyz32_t> xyz(4096);
    std::vector<mesapi_attributes_t> attr(4096);
    std::vector<std::uint64_t> time(4096);
    std::uint64_t points = 0, warm_points = 0, warm_allocs = 0;
    for (auto _ : state) {
        point3dstream* p = nullptr;
        if (mesapi_point3dstream_open(scan_file().c_str(), 0, &p) != 0) state.SkipWithError("open");
        std::uint64_t before = 0;
        for (int block = 0;; ++block) {
            if (block == 1) before = allocations.load();
            int got = 0, eof = 0;
            if (mesapi_point3dstream_read(p, 4096, xyz.data(), attr.data(), time.data(), &got, &eof) != 0) {
                state.SkipWithError("read");
                break;
            }
            points += static_cast<std::uint64_t>(got);
            if (block >= 1) warm_points += static_cast<std::uint64_t>(got);
            if (got == 0 && eof == 0) break;
        }
        warm_allocs += allocations.load() - before;
        benchmark::DoNotOptimize(xyz.data());
        mesapi_point3dstream_close(p);
    }
    state.counters["points/s"] = benchmark::Counter(static_cast<double>(points), benchmark::Counter::kIsRate);
    state.counters["allocs/point"] =
        static_cast<double>(warm_allocs) / static_cast<double>(warm_points ? warm_points : 1);
}
BENCHMARK(BM_c_points)->Unit(benchmark::kMillisecond)->MinTime(1.0);

} // namespace

int main(int argc, char** argv)
{
    scan_file();
    return benchsupport::run_with_ratios(
        argc, argv,
        {{"BM_cpp_points", "points/s", "BM_file_decode_dispatch", "echoes/s", 0.6},
         {"BM_c_points", "points/s", "BM_file_decode_dispatch", "echoes/s", 0.6},
         {"BM_file_kqsframe", "packets/s", "BM_file_tvkframe", "packets/s", 0.5}});
}
