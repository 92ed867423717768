// Points through the C interface beside the C++ point loop, in the same run,
// over one synthetic scan file: framing (measurement-stream decoder on a file
// connection) and point cloud in C++, and mesapi_point3dstream_read in blocks
// of 4096 points with all three arrays. A counting global operator new
// reports the allocations per point of the C reads after the first block.
#include "mesapi.h"

#include "scanlib/connection.hpp"
#include "scanlib/kqsframe.hpp"
#include "scanlib/tvkflow.hpp"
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

// About half a million shots of 1 to 3 echoes, written once.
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
        std::shared_ptr<scanlib::basic_rconnection> con(
            scanlib::basic_rconnection::create_impl(scan_file(), "", ""));
        con->open();
        scanlib::decoder_kqsframe dec(con, 0, {});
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
