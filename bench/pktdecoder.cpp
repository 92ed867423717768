// Packet decoder throughput: laser shots with one to three echoes each and an
// occasional housekeeping packet, dispatched through a decoder that reads a
// few members per packet; beside a plain read loop and memcpy of the same words.
#include "scanlib/pktdecoder.hpp"

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

struct stream {
    std::vector<unsigned> words;
    std::vector<std::size_t> starts;   // packet i is [starts[i], starts[i + 1])
};

// Codes 1 to 3 of the lookup table: laser_shot_2angles, echo, hk_incl.
constexpr unsigned code_shot = 1, code_echo = 2, code_hk = 3;

// A fixed seed gives the same stream on every run. Each packet is a header word with the code in
// its low byte, followed by payload words masked to 31 bits. Every shot is followed by 1 to 3
// echoes, and every 500th shot (i = 499, 999, ...) by a housekeeping packet. With 100000 shots
// that gives 200 housekeeping packets and about 300200 packets in all.
stream make_stream(std::size_t shots)
{
    std::mt19937 gen(42);
    stream s;
    auto add = [&](unsigned code, unsigned payload_words) {
        s.starts.push_back(s.words.size());
        s.words.push_back(0xFFFFFF00u | code);
        for (unsigned i = 0; i < payload_words; ++i) s.words.push_back(static_cast<unsigned>(gen()) & 0x7FFFFFFFu);
    };
    for (std::size_t i = 0; i < shots; ++i) {
        add(code_shot, 3);
        const unsigned echoes = 1 + gen() % 3;
        for (unsigned e = 0; e < echoes; ++e) add(code_echo, 3);
        if (i % 500 == 499) add(code_hk, 5);
    }
    // A closing entry, so that starts[i + 1] is valid for the last packet; the packet count is
    // starts.size() - 1.
    s.starts.push_back(s.words.size());
    return s;
}

struct reader : scanlib::basic_packets {
    unsigned long sum = 0;
    void on_laser_shot_2angles(const scanlib::laser_shot_2angles<const unsigned*>& p) override
    {
        sum += p.f1 + p.f2 + p.f3;
        pending = false;
    }
    void on_echo(const scanlib::echo<const unsigned*>& p) override
    {
        sum += static_cast<unsigned long>(p.f1 + p.f3) + p.f2;
        pending = false;
    }
    void on_hk_incl(const scanlib::hk_incl<const unsigned*>& p) override
    {
        sum += p.f1;
        pending = false;
    }
};

const stream& data()
{
    // Built once on the first call, outside every timed loop.
    static const stream s = make_stream(100000);
    return s;
}

void BM_dispatch(benchmark::State& state)
{
    const auto& s = data();
    reader r;
    // Starts from select_none and enables only the header and the three types that the stream
    // carries.
    r.selector = scanlib::select_none;
    r.selector.set(scanlib::package_id::header);
    r.selector.set(scanlib::package_id::laser_shot_2angles);
    r.selector.set(scanlib::package_id::echo);
    r.selector.set(scanlib::package_id::hk_incl);
    // Ties each code written by make_stream to the package id whose handler takes it.
    r.lookup.assign({10, 2}, code_shot);
    r.lookup.assign({42, 0}, code_echo);
    r.lookup.assign({10006, 0}, code_hk);
    const std::size_t n = s.starts.size() - 1;
    for (auto _ : state) {
        const unsigned* base = s.words.data();
        // r is reused across passes, so sum keeps growing; it is kept only to stop the work being
        // optimised away.
        for (std::size_t i = 0; i < n; ++i) r.dispatch(base + s.starts[i], base + s.starts[i + 1]);
        benchmark::DoNotOptimize(r.sum);
    }
    // kIsRate divides the total packets over all iterations by the elapsed time, giving packets
    // per second.
    state.counters["packets/s"] = benchmark::Counter(double(n) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_dispatch);

// Baseline: visit the same packets and sum their payload words.
void BM_plain_read_loop(benchmark::State& state)
{
    const auto& s = data();
    const std::size_t n = s.starts.size() - 1;
    for (auto _ : state) {
        unsigned long sum = 0;
        const unsigned* base = s.words.data();
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t k = s.starts[i] + 1; k < s.starts[i + 1]; ++k) sum += base[k];
        benchmark::DoNotOptimize(sum);
    }
    state.counters["packets/s"] = benchmark::Counter(double(n) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_plain_read_loop);

// Baseline: copy the stream's words.
void BM_memcpy(benchmark::State& state)
{
    const auto& s = data();
    // Allocated once, outside the loop, so only the copy is timed.
    std::vector<unsigned> out(s.words.size());
    const std::size_t n = s.starts.size() - 1;
    for (auto _ : state) {
        std::memcpy(out.data(), s.words.data(), s.words.size() * sizeof(unsigned));
        benchmark::ClobberMemory();
    }
    // Uses the same packet count as the other benchmarks, so the three packets/s figures compare
    // directly.
    state.counters["packets/s"] = benchmark::Counter(double(n) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_memcpy);

} // namespace
