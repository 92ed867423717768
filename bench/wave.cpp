// The sample decoders over 2048-word packets beside memcpy of the same bytes;
// waveform data packets dispatched into the waveform layer; and a shot and
// echo stream with channels but no waveform packets through the waveform
// layer beside the point cloud alone, in the same run.
#include "scanlib/wave.hpp"

#include "../tests/support/scan_builder.hpp"
#include "../tests/wave/collector.hpp"

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>

namespace {

// 2048 words, 8192 bytes, per packet in the decoder benchmarks.
constexpr std::size_t packet_words = 2048;

std::vector<std::uint32_t> random_words(std::size_t n)
{
    // Fixed seed: each call yields the same sequence, so random_words(64) gives the first 64 words
    // of random_words(2048).
    std::mt19937 rng(2048);
    std::vector<std::uint32_t> w(n);
    for (auto& x : w) x = rng();
    return w;
}

// Groups of random widths 3 to 12 filling the words.
std::vector<std::uint32_t> group_words(std::size_t n, std::uint64_t& samples)
{
    // Each group is a 4-bit width w followed by eight w-bit samples; with w = 12 a group takes 4 +
    // 96 = 100 bits.
    std::mt19937 rng(90);
    wave_test::bit_writer b;
    samples = 0;
    while (true) {
        const unsigned w = 3 + rng() % 10;
        // Stops at the first group that would not fit in 32 * n bits, 2048 bits for n = 64,
        // leaving the tail unused.
        if (b.bits + 4 + 8 * w > 32 * n) break;
        b.put(w, 4);
        for (int k = 0; k < 8; ++k) b.put(rng() & ((1u << w) - 1u), w);
        samples += 8;
    }
    // Brings the word count to exactly n, with the unused tail zero-filled.
    b.words.resize(n, 0u);
    return b.words;
}

// Baseline: one packet's bytes copied per iteration; ClobberMemory makes the stores count as
// observed.
void BM_memcpy(benchmark::State& state)
{
    const auto src = random_words(packet_words);
    std::vector<std::uint32_t> dst(packet_words);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), packet_words * 4);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packet_words * 4));
}
BENCHMARK(BM_memcpy);

// Bit-packed samples of the width given by Arg, 10, 12, 14 or 16 bits, over random words; 32 *
// packet_words, the packet's size in bits, is the third argument.
void BM_packed(benchmark::State& state)
{
    const unsigned width = static_cast<unsigned>(state.range(0));
    const auto w = random_words(packet_words);
    std::vector<std::uint16_t> out;
    // Room for one sample per bit; clear keeps this capacity from one iteration to the next.
    out.reserve(packet_words * 32);
    std::size_t n = 0;
    for (auto _ : state) {
        out.clear();
        n = scanlib::decode_packed_samples(scanlib::sample_cursor(w.data()), w.data() + w.size(), 32 * packet_words,
                                           width, out);
        benchmark::DoNotOptimize(out.data());
    }
    // n is the count from the last iteration; the input never changes, so each iteration decodes
    // the same n.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packet_words * 4));
}
BENCHMARK(BM_packed)->Arg(10)->Arg(12)->Arg(14)->Arg(16);

void BM_compressed(benchmark::State& state)
{
    std::uint64_t expected = 0;
    const auto w = group_words(packet_words, expected);
    std::vector<std::uint16_t> out;
    out.reserve(packet_words * 32);
    std::size_t n = 0;
    for (auto _ : state) {
        out.clear();
        n = scanlib::decode_compressed_samples(scanlib::sample_cursor(w.data()), w.data() + w.size(),
                                               32 * packet_words, out);
        benchmark::DoNotOptimize(out.data());
    }
    // Checked once after the loop: fewer samples than group_words wrote means the stream was
    // decoded short.
    if (n < expected) state.SkipWithError("compressed stream decoded short");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packet_words * 4));
}
BENCHMARK(BM_compressed);

// Counts every waveform and the samples in its wavelets, with no other processing.
class counting_wave : public scanlib::wave {
public:
    counting_wave() : scanlib::wave(false, true) {}
    std::uint64_t waves = 0;
    std::uint64_t samples = 0;
    void on_wave(waveform& w) override
    {
        ++waves;
        for (const auto& l : w.wavelets) samples += l.samples.size();
    }
};

// Pre-framed packets, each as the decoder takes it.
using packet_list = std::vector<std::vector<unsigned>>;

// Turns each packet the builder holds into its whole word form with scan_builder::whole, once,
// outside the timed loops.
packet_list frame(const testsupport::scan_builder& b)
{
    packet_list out;
    for (const auto& p : b.packets) out.push_back(testsupport::scan_builder::whole(p));
    return out;
}

// Every packet of the list reaches the same receiver, in list order.
void dispatch_all(scanlib::basic_packets& d, const packet_list& list)
{
    for (const auto& w : list) {
        const unsigned* b = w.data();
        const unsigned* e = b + w.size();
        d.dispatch(b, e);
    }
}

// Shots, each with a channel header, one bit-packed (89.0, 12 bits, 64
// words) and one compressed (90.0, 64 words) data packet.
void BM_dispatch_89_90(benchmark::State& state)
{
    // Every shot reuses the same 64 random words for its packed packet and the same 64 group words
    // for its compressed one.
    const auto words = random_words(64);
    std::uint64_t group_samples = 0;
    const auto groups = group_words(64, group_samples);
    testsupport::scan_builder shots;
    constexpr int count = 1000;
    for (int k = 0; k < count; ++k) {
        // Counter value c, starting at 1000000 and 10000 apart per shot, is given to both the shot
        // and its channel header.
        const std::uint64_t c = 1000000 + 10000 * static_cast<std::uint64_t>(k);
        shots.add(testsupport::shot_hr_packet(c, static_cast<std::uint32_t>(k), 0));
        shots.add(wave_test::header_1(c, {{0, 100, 10}, {1, 200, 20}}));
        shots.add(wave_test::data_packet<scanlib::sbl_dg_channel_data>(0, 0, 0, 12, words));
        shots.add(wave_test::data_packet<scanlib::sbl_dg_channel_data_compressed>(0, 1, 0, 0, groups));
    }
    // The list ends with a meas_stop packet.
    shots.add<scanlib::meas_stop>();
    // Channel setup goes to w once, before timing; the shot list is then dispatched into the same
    // w on every iteration, so waves and samples add up over all iterations.
    const auto setup = frame(wave_test::channel_setup());
    const auto list = frame(shots);
    counting_wave w;
    dispatch_all(w, setup);
    for (auto _ : state) dispatch_all(w, list);
    state.counters["data_packets/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 2 * count, benchmark::Counter::kIsRate);
    state.counters["samples/s"] = benchmark::Counter(static_cast<double>(w.samples), benchmark::Counter::kIsRate);
    // waves is the total over all iterations, not per pass.
    state.counters["waves"] = static_cast<double>(w.waves);
    // Each data packet is counted as 65 words of 4 bytes, one word more than its 64 data words;
    // per iteration 1000 * 2 * 260 = 520000 bytes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * count * 2 * 65 * 4));
}
BENCHMARK(BM_dispatch_89_90)->Unit(benchmark::kMillisecond);

// A shot and echo stream with channels but no waveform packets.
const packet_list& scan_packets()
{
    // Built on the first call and kept: channel setup followed by a simulated scan of 40 lines of
    // 2500 shots, framed once.
    static const packet_list list = [] {
        testsupport::scan_options o;
        o.lines = 40;
        o.shots_per_line = 2500;
        auto b = wave_test::channel_setup();
        b.append(testsupport::simulated_scan(o));
        return frame(b);
    }();
    return list;
}

void BM_scan_xyzset(benchmark::State& state)
{
    // A local subclass fixes the constructor argument false.
    class points : public scanlib::xyzset {
    public:
        points() : scanlib::xyzset(false) {}
    };
    for (auto _ : state) {
        // Constructed inside the loop, so building and tearing down the point set is timed with
        // the dispatch.
        points p;
        dispatch_all(p, scan_packets());
        benchmark::DoNotOptimize(p.target_count);
    }
    // scan_packets() returns the list built on its first call; the rate is iterations times list
    // size over elapsed time.
    state.counters["packets/s"] = benchmark::Counter(
        static_cast<double>(state.iterations() * scan_packets().size()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_scan_xyzset)->Unit(benchmark::kMillisecond);

void BM_scan_wave(benchmark::State& state)
{
    std::uint64_t waves = 0;
    for (auto _ : state) {
        // A fresh receiver per iteration, unlike the 89/90 benchmark, so waves reports the count
        // from a single pass.
        counting_wave w;
        dispatch_all(w, scan_packets());
        waves = w.waves;
    }
    state.counters["packets/s"] = benchmark::Counter(
        static_cast<double>(state.iterations() * scan_packets().size()), benchmark::Counter::kIsRate);
    state.counters["waves"] = static_cast<double>(waves);
}
BENCHMARK(BM_scan_wave)->Unit(benchmark::kMillisecond);

} // namespace
