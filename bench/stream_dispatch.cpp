// Whole-file read + frame decoding + dispatch of a 256 MiB shot/echo packet
// stream, beside a plain read loop over the same file in the same run.
#include "scanlib/connection.hpp"
#include "scanlib/pktdecoder.hpp"
#include "scanlib/tvkflow.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Target for the running size estimate: generation stops at the first shot group that reaches it,
// so the file ends less than 52 bytes past 256 MiB by that estimate.
constexpr std::uint64_t stream_bytes = 256ull << 20;

// Written once per run, removed at exit.
struct stream_file {
    // Temporary path with the process id in it, so two runs at the same time write different
    // files.
    std::string name;
    // Shot and echo packets written, three per group; the header packet is not counted.
    std::uint64_t packets = 0;

    stream_file()
    {
        name = (std::filesystem::temp_directory_path() /
                ("kelvox_bench_" + std::to_string(::getpid()) + ".tvk"))
                   .string();
        // Fixed seed: every run writes the same packet contents.
        std::mt19937 gen(3);
        auto rng = [&] { return static_cast<unsigned int>(gen()); };
        scanlib::tvk_ostream out(name, true);
        const scanlib::package_id shot(scanlib::laser_shot_2angles_hr_info::main_id,
                                       scanlib::laser_shot_2angles_hr_info::sub_id);
        const scanlib::package_id echo(scanlib::echo_info::main_id, scanlib::echo_info::sub_id);
        std::vector<unsigned int> header(12, 0x20202020u);
        // After twelve filler words the header lists the shot and echo ids, each packed as main <<
        // 16 | sub.
        header.push_back((shot.main << 16) | shot.sub);
        header.push_back((echo.main << 16) | echo.sub);
        out << scanlib::tvk_packet(scanlib::package_id(1, 0), header.data(), header.data() + header.size());
        // Running size estimate: each later packet is counted as four bytes plus four per payload
        // word, 20 for a shot and 16 for an echo, 52 per group.
        std::uint64_t bytes = 16 + 4 * 15;
        unsigned int s[4];
        unsigned int e[3];
        scanlib::tvk_packet p;
        while (bytes < stream_bytes) {
            s[0] = rng();
            s[1] = rng();
            s[2] = rng() & 0xFFFFFFu;
            s[3] = rng() & 0xFFFFFu;
            // One packet object is reused; it points into s or e, and each packet is written with
            // << before that array is refilled.
            p.begin = s;
            p.end = s + 4;
            p.id = shot;
            out << p;
            bytes += 20;
            for (int k = 0; k < 2; ++k) {
                e[0] = rng() & 0xFFFFFFu;
                e[1] = rng() & 0xFFFFu;
                e[2] = rng() & 0xFFFFu;
                p.begin = e;
                p.end = e + 3;
                p.id = echo;
                out << p;
                bytes += 16;
            }
            packets += 3;
        }
        out.close();
    }
    // Runs at static destruction, so the file is removed when the program exits.
    ~stream_file() { std::remove(name.c_str()); }
};

const stream_file& file()
{
    // Function-local static: the file is written on the first call only, and both benchmarks then
    // read the same file.
    static const stream_file f;
    return f;
}

// Counts dispatched shots and echoes and sums their f1 fields; the benchmark passes the sum to
// DoNotOptimize so the decoding is not dropped.
class counting : public scanlib::basic_packets {
public:
    std::uint64_t shots = 0, echoes = 0, sum = 0;
    void on_laser_shot_2angles_hr(const scanlib::laser_shot_2angles_hr<unsigned int const*>& p) override
    {
        ++shots;
        sum += p.f1;
        pending = false;
    }
    void on_echo(const scanlib::echo<unsigned int const*>& p) override
    {
        ++echoes;
        sum += p.f1;
        pending = false;
    }
};

// Baseline: reads the whole file in 1 MiB blocks with fread; DoNotOptimize on the buffer keeps the
// reads from being optimized away.
void BM_plain_read_loop(benchmark::State& state)
{
    const auto& f = file();
    std::vector<char> buf(1 << 20);
    std::uint64_t total = 0;
    for (auto _ : state) {
        std::FILE* in = std::fopen(f.name.c_str(), "rb");
        std::size_t n;
        while ((n = std::fread(buf.data(), 1, buf.size(), in)) > 0) {
            benchmark::DoNotOptimize(buf.data());
            total += n;
        }
        std::fclose(in);
    }
    // total spans all iterations, so the reported rate is bytes per second over the whole timed
    // run.
    state.SetBytesProcessed(static_cast<std::int64_t>(total));
}
BENCHMARK(BM_plain_read_loop)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_read_decode_dispatch(benchmark::State& state)
{
    const auto& f = file();
    std::uint64_t bytes = 0, packets = 0;
    for (auto _ : state) {
        std::shared_ptr<scanlib::basic_rconnection> con(
            scanlib::basic_rconnection::create_impl("file:" + f.name, "", ""));
        con->open();
        scanlib::decoder_tvkframe dec(con, 0x400, 0x154, true);
        counting c;
        scanlib::basic_buffer<unsigned int*> b;
        // An empty buffer from get ends the stream; each non-empty buffer is handed to dispatch as
        // a range of words.
        for (dec.get(b); !b.empty(); dec.get(b)) {
            const unsigned int* begin = b.begin;
            const unsigned int* end = b.end;
            c.dispatch(begin, end);
        }
        benchmark::DoNotOptimize(c.sum);
        // tellg gives the bytes the decoder consumed and dispatch_count the packets dispatched;
        // both add up over the iterations, and kIsRate divides the packet total by the elapsed
        // time.
        bytes += dec.tellg();
        packets += c.dispatch_count;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.counters["packets/s"] =
        benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
}
// Three fixed iterations, as in the baseline, because each one reads the whole 256 MiB file.
BENCHMARK(BM_read_decode_dispatch)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
