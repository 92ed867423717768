// Points from an in-memory stream of a four-facet mirror-wheel scan: framing,
// decoder and point cloud (synchronised to PPS) beside framing, decoder and
// dispatch alone into a plain decoder, in the same run. A counting global
// operator new reports the allocations per point of the timed passes.
#include "scanlib/tvkframe.hpp"
#include "scanlib/xyzset.hpp"

#include "../tests/support/byte_source.hpp"
#include "../tests/support/scan_builder.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<std::uint64_t> allocations{0};
} // namespace

// The replacements below pair malloc with free; the compiler cannot see that
// through inlined allocator calls.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t n)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n)
{
    return operator new(n);
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}

namespace {

// About half a million shots of 1 to 3 echoes. The shot clock locks at the
// second of two PPS pulses, 1.5 ms into the scan; the stream up to that
// pulse (header, units, wheel, counter sync, pulses) is its prologue.
struct scan_stream {
    std::vector<std::uint8_t> bytes;
    std::size_t prologue = 0; // packets
};

const scan_stream& stream()
{
    static const scan_stream s = [] {
        testsupport::scan_options o;
        o.lines = 200;
        o.shots_per_line = 2500;
        o.shot_rate = 500e3;
        o.start_time = 0.9995;
        o.pps_interval = 0.001;
        o.pps_pulses = 2;
        const auto scan = testsupport::simulated_scan(o);
        scan_stream r;
        const auto b = scan.bytes();
        r.bytes.assign(b.begin(), b.end());
        unsigned pulses = 0;
        while (pulses < 2 && r.prologue < scan.packets.size())
            if (scan.packets[r.prologue++].id == testsupport::id_of<scanlib::pps_sync_hr>()) ++pulses;
        return r;
    }();
    return s;
}

class cloud : public scanlib::xyzset {
public:
    cloud() : scanlib::xyzset(true) {}
    double sum = 0;
    std::uint64_t points = 0;
    void on_echo_transformed(echo_type) override
    {
        const scanlib::target& t = targets[target_count - 1];
        sum += t.vertex[0] + t.vertex[1] + t.vertex[2];
        ++points;
    }
};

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

// Frames and dispatches up to `count` packets (all when 0) into `d`.
template <class D>
void run(scanlib::decoder_tvkframe& dec, D& d, std::size_t count = 0)
{
    scanlib::basic_buffer<unsigned int*> b;
    for (std::size_t n = 0; count == 0 || n < count; ++n) {
        dec.get(b);
        if (b.empty()) break;
        const unsigned int* begin = b.begin;
        const unsigned int* end = b.end;
        d.dispatch(begin, end);
    }
}

// Each pass reads the whole stream; a fresh decoder and a fresh consumer
// take the prologue untimed, the timed part is the scan itself.
template <class D, class Count>
void bench_stream(benchmark::State& state, Count count, const char* rate_name)
{
    auto con = std::make_shared<testsupport::byte_source>(stream().bytes);
    std::uint64_t items = 0;
    std::uint64_t allocated = 0;
    for (auto _ : state) {
        state.PauseTiming();
        con->rewind();
        auto dec = std::make_unique<scanlib::decoder_tvkframe>(con, 0x400, 0x154, false);
        auto d = std::make_unique<D>();
        run(*dec, *d, stream().prologue);
        const std::uint64_t before = allocations.load();
        state.ResumeTiming();
        run(*dec, *d);
        const std::uint64_t after = allocations.load();
        state.PauseTiming();
        allocated += after - before;
        items += count(*d);
        dec.reset();
        d.reset();
        state.ResumeTiming();
    }
    state.counters[rate_name] = benchmark::Counter(static_cast<double>(items), benchmark::Counter::kIsRate);
    state.counters["allocs/item"] = static_cast<double>(allocated) / static_cast<double>(items ? items : 1);
}

void BM_decode_dispatch(benchmark::State& state)
{
    bench_stream<plain>(state, [](const plain& p) { return p.echoes; }, "echoes/s");
}
BENCHMARK(BM_decode_dispatch)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_points(benchmark::State& state)
{
    bench_stream<cloud>(state, [](const cloud& c) { return c.points; }, "points/s");
}
BENCHMARK(BM_points)->Unit(benchmark::kMillisecond)->MinTime(1.0);

} // namespace
