// Frame decoding and encoding of a shot/echo stream, each beside memcpy of
// the same bytes.
#include "frame_all.hpp"

#include "scanlib/connection.hpp"
#include "scanlib/tvkframe.hpp"

#include "../tests/support/byte_source.hpp"

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

// The loop tests the size only before each shot, so whole shot groups of 3 packets are added.
// 1048576 = 3 × 349525 + 1, so one more group is needed and the stream holds 1048578 packets.
constexpr std::size_t stream_packets = 1u << 20;

// Shots (code 1, three payload words) each followed by two echoes (code 2,
// two payload words); a few payload words need an escape.
std::vector<std::vector<unsigned int>> shot_echo_packets()
{
    std::mt19937 gen(5);
    auto rng = [&] { return static_cast<unsigned int>(gen()); };
    std::vector<std::vector<unsigned int>> packets;
    packets.reserve(stream_packets);
    for (std::size_t i = 0; packets.size() < stream_packets; ++i) {
        // A shot has its code word, the shot index, a random word and a random 24-bit word.
        packets.push_back({0xFFFFFF01u, static_cast<unsigned int>(i), rng(), rng() & 0xFFFFFFu});
        for (int e = 0; e < 2; ++e)
            packets.push_back({0xFFFFFF02u, rng() & 0x7FFFFFFFu, rng() % 1000 == 0 ? 0xFFFFFFFFu : rng() & 0xFFFFu});
    }
    return packets;
}

// Each write overwrites the start of `to`, which only grows. It keeps only the last write's bytes,
// while `total` counts all bytes written.
class sink : public scanlib::basic_wconnection {
public:
    explicit sink(std::vector<char>& to) : to_(to) {}
    std::uint64_t write(const void* src, std::uint64_t n) override
    {
        if (to_.size() < n) to_.resize(n);
        std::memcpy(to_.data(), src, n);
        total += n;
        return n;
    }
    std::uint64_t total = 0;

private:
    std::vector<char>& to_;
};

const std::vector<std::uint8_t>& framed_stream()
{
    // Encoded once and cached. `collect` appends every write to `out`, and the inner block ends
    // the encoder's lifetime before `out` is copied into the returned bytes.
    static const std::vector<std::uint8_t> bytes = [] {
        std::vector<char> out;
        {
            class collect : public scanlib::basic_wconnection {
            public:
                explicit collect(std::vector<char>& o) : o_(o) {}
                std::uint64_t write(const void* s, std::uint64_t n) override
                {
                    o_.insert(o_.end(), static_cast<const char*>(s), static_cast<const char*>(s) + n);
                    return n;
                }
                std::vector<char>& o_;
            };
            auto con = std::make_shared<collect>(out);
            scanlib::encoder_tvkframe enc(con, 0x20000, 0x10000, false);
            scanlib::basic_buffer<unsigned int*> area;
            enc.put(area);
            for (auto const& p : shot_echo_packets()) {
                area.resize(p.size());
                std::copy(p.begin(), p.end(), area.begin);
                enc.put(area);
            }
        }
        return std::vector<std::uint8_t>(out.begin(), out.end());
    }();
    return bytes;
}

void BM_memcpy_stream(benchmark::State& state)
{
    const auto& in = framed_stream();
    std::vector<std::uint8_t> out(in.size());
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), in.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_memcpy_stream)->Unit(benchmark::kMillisecond);

void BM_frame_decode(benchmark::State& state)
{
    const auto& in = framed_stream();
    // Rewound and given a new decoder in every iteration, so each pass frames the whole stream
    // from its start.
    auto src = std::make_shared<testsupport::byte_source>(in);
    std::size_t packets = 0;
    for (auto _ : state) {
        src->rewind();
        scanlib::decoder_tvkframe dec(src, 0x400, 0x154, false);
        // Accumulated over iterations, so the kIsRate counter gives packets per second.
        packets += benchsupport::frame_all(dec);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
    state.counters["packets/s"] =
        benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_frame_decode)->Unit(benchmark::kMillisecond);

void BM_frame_encode(benchmark::State& state)
{
    // The packets back to back, with their lengths.
    std::vector<unsigned int> flat;
    std::vector<unsigned int> lengths;
    for (auto const& p : shot_echo_packets()) {
        flat.insert(flat.end(), p.begin(), p.end());
        lengths.push_back(static_cast<unsigned int>(p.size()));
    }
    const auto& framed = framed_stream();
    std::vector<char> scratch;
    for (auto _ : state) {
        auto con = std::make_shared<sink>(scratch);
        scanlib::encoder_tvkframe enc(con, 0x20000, 0x10000, false);
        scanlib::basic_buffer<unsigned int*> area;
        enc.put(area);
        const unsigned int* p = flat.data();
        for (unsigned int n : lengths) {
            // Sets the area to this packet's length, then copies the words into it from the flat
            // array.
            area.end = area.begin + n;
            for (unsigned int i = 0; i < n; ++i) area.begin[i] = p[i];
            p += n;
            enc.put(area);
        }
        // eot and flush come inside the timed loop, so all framed bytes reach the sink before the
        // iteration ends.
        enc.eot();
        enc.flush();
        benchmark::DoNotOptimize(con->total);
    }
    // Measured against the framed bytes written, like memcpy of the stream.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * framed.size()));
}
BENCHMARK(BM_frame_encode)->Unit(benchmark::kMillisecond);

} // namespace
