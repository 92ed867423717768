// Points from an in-memory stream of a four-facet mirror-wheel scan: framing,
// decoder and point cloud (synchronised to PPS) beside framing, decoder and
// dispatch alone into a plain decoder, in the same run; then the same stream
// through the point cloud with each echo filter switched on (notch window,
// range ambiguity with a fixed zone and with a three-zone search, a CRC
// channel over shots and echoes, the table-form trigger). A counting global
// operator new reports the allocations per point of the timed passes. The
// stream is made before any timing; after the run the ratio of each point
// rate to the baseline's echo rate is printed, and the measurement-stream
// decoder's packet rate beside the frame decoder's on the same stream.
#include "frame_all.hpp"
#include "ratio_report.hpp"

#include "scanlib/kqsframe.hpp"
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

// The filters a point cloud of the benchmark runs with.
enum class filter { none, notch, mta_fixed, mta_search, crc, trigger };

template <template <class> class P>
void feed(scanlib::xyzset& x, const P<void>& value)
{
    const auto w = testsupport::scan_builder::whole(scanlib::tvk_packet(value));
    const unsigned int* b = w.data();
    const unsigned int* e = w.data() + w.size();
    x.dispatch(b, e);
}

template <filter F>
class filtered_cloud : public cloud {
public:
    filtered_cloud()
    {
        switch (F) {
        case filter::none:
            break;
        case filter::notch:
            // Drops the weaker partial echoes between 1 and 3 m.
            set_notch_filter(1.0f, 3.0f, 10.0f);
            break;
        case filter::mta_fixed:
            feed(*this, testsupport::mta_packet(1, 0.0f, 0.0f));
            break;
        case filter::mta_search:
            // Echoes below 10 m resolve in the third zone, the others in the second.
            feed(*this, testsupport::mta_packet(0, 310.0f, 900.0f));
            break;
        case filter::crc:
            feed(*this, testsupport::crc_channel_packet());
            break;
        case filter::trigger:
            feed(*this, testsupport::dyntrig_packet());
            break;
        }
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
    state.counters["items/pass"] =
        static_cast<double>(items) / static_cast<double>(state.iterations() ? state.iterations() : 1);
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

template <filter F>
void BM_points_filtered(benchmark::State& state)
{
    bench_stream<filtered_cloud<F>>(state, [](const cloud& c) { return c.points; }, "points/s");
}
BENCHMARK(BM_points_filtered<filter::notch>)->Name("BM_points_notch")->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_points_filtered<filter::mta_fixed>)
    ->Name("BM_points_mta_fixed_zone")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);
BENCHMARK(BM_points_filtered<filter::mta_search>)
    ->Name("BM_points_mta_search_3_zones")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);
BENCHMARK(BM_points_filtered<filter::crc>)->Name("BM_points_crc_channel")->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_points_filtered<filter::trigger>)
    ->Name("BM_points_dyntrig_table")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

// The stream as a recording: the packet-stream preamble in front.
const std::vector<std::uint8_t>& recording()
{
    static const std::vector<std::uint8_t> r = [] {
        std::vector<std::uint8_t> b(std::begin(scanlib::basic_tvkframe::preamble),
                                    std::end(scanlib::basic_tvkframe::preamble));
        b.insert(b.end(), stream().bytes.begin(), stream().bytes.end());
        return b;
    }();
    return r;
}

// The two decoders alone over the same recording (the whole of it, prologue
// included).
void BM_frames_tvkframe(benchmark::State& state)
{
    auto con = std::make_shared<testsupport::byte_source>(recording());
    std::uint64_t packets = 0;
    for (auto _ : state) {
        con->rewind();
        scanlib::decoder_tvkframe dec(con, 0x400, 0x154, true);
        packets += benchsupport::frame_all(dec);
    }
    state.counters["packets/s"] = benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_frames_tvkframe)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_frames_kqsframe(benchmark::State& state)
{
    auto con = std::make_shared<testsupport::byte_source>(recording());
    std::uint64_t packets = 0;
    for (auto _ : state) {
        con->rewind();
        scanlib::decoder_kqsframe dec(con, 0, {});
        packets += benchsupport::frame_all(dec);
    }
    state.counters["packets/s"] = benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_frames_kqsframe)->Unit(benchmark::kMillisecond)->MinTime(1.0);

} // namespace

int main(int argc, char** argv)
{
    recording();
    const char* const base = "BM_decode_dispatch";
    return benchsupport::run_with_ratios(argc, argv,
                                         {{"BM_points", "points/s", base, "echoes/s", 0.6},
                                          {"BM_points_notch", "points/s", base, "echoes/s", 0},
                                          {"BM_points_mta_fixed_zone", "points/s", base, "echoes/s", 0},
                                          {"BM_points_mta_search_3_zones", "points/s", base, "echoes/s", 0},
                                          {"BM_points_crc_channel", "points/s", base, "echoes/s", 0},
                                          {"BM_points_dyntrig_table", "points/s", base, "echoes/s", 0},
                                          {"BM_frames_kqsframe", "packets/s", "BM_frames_tvkframe", "packets/s", 0.5}});
}
