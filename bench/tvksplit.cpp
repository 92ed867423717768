// Cutting a 1 GiB shot/echo packet stream with PPS pulses into the one
// region 0,-1, beside a plain copy of the same file in 1 MiB blocks, in the
// same run. The input is written once per run and removed at exit; each
// iteration's output is removed after it.
#include "cutter.hpp"

#include "scanlib/pktdecoder.hpp"
#include "scanlib/tvkflow.hpp"

#include <benchmark/benchmark.h>

#include <boost/filesystem.hpp>

#include <cstdio>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Target for the running estimate; the last shot group, with its pulse if one falls there, may
// carry the file past 1 GiB.
constexpr std::uint64_t stream_bytes = 1ull << 30;
// A PPS pulse after every so many shots.
constexpr std::uint64_t shots_per_pulse = 10000;

// Input file in a directory of its own, with its size on disk in bytes.
struct stream_file {
    boost::filesystem::path dir;
    std::string name;
    std::uint64_t bytes = 0;

    stream_file()
    {
        // One directory per process holds the input, the copy and the cut output, so the
        // destructor can remove all of them at once.
        dir = boost::filesystem::temp_directory_path() /
              ("kelvox_bench_tvksplit_" + std::to_string(::getpid()));
        boost::filesystem::create_directories(dir);
        name = (dir / "in.tvk").string();
        // Same seed and packet layout as the shot/echo stream benchmark, with pulse packets added.
        std::mt19937 gen(3);
        auto rng = [&] { return static_cast<unsigned int>(gen()); };
        scanlib::tvk_ostream out(name, true);
        const scanlib::package_id shot(scanlib::laser_shot_2angles_hr_info::main_id,
                                       scanlib::laser_shot_2angles_hr_info::sub_id);
        const scanlib::package_id echo(scanlib::echo_info::main_id, scanlib::echo_info::sub_id);
        const scanlib::package_id pps(scanlib::pps_sync_hr_info::main_id, scanlib::pps_sync_hr_info::sub_id);
        std::vector<unsigned int> header(12, 0x20202020u);
        header.push_back((shot.main << 16) | shot.sub);
        header.push_back((echo.main << 16) | echo.sub);
        // The header lists a third id for the pulses, so it has one word more, which the 4 * 16 of
        // the estimate accounts for.
        header.push_back((pps.main << 16) | pps.sub);
        out << scanlib::tvk_packet(scanlib::package_id(1, 0), header.data(), header.data() + header.size());
        std::uint64_t written = 16 + 4 * 16;
        unsigned int s[4];
        unsigned int e[3];
        // Pulse payload: words 0 and 1 stay zero, words 2 and 3 carry the low and high halves of
        // the 64-bit counter us.
        unsigned int p[4] = {0, 0, 0, 0};
        // Starts at 3600000000 and grows by 1000000 per pulse; from the 696th pulse on, us is
        // 4295000000 or more, above 2^32, so word 3 becomes nonzero and both halves are exercised.
        std::uint64_t us = 3600000000ull;
        scanlib::tvk_packet packet;
        for (std::uint64_t n = 0; written < stream_bytes; ++n) {
            // n counts shot groups: a pulse goes before shot 0 and then before every 10000th shot,
            // one per 520000 bytes of shots and echoes.
            if (n % shots_per_pulse == 0) {
                p[2] = static_cast<unsigned int>(us);
                p[3] = static_cast<unsigned int>(us >> 32);
                us += 1000000;
                packet.begin = p;
                packet.end = p + 4;
                packet.id = pps;
                out << packet;
                written += 20;
            }
            s[0] = rng();
            s[1] = rng();
            s[2] = rng() & 0xFFFFFFu;
            s[3] = rng() & 0xFFFFFu;
            packet.begin = s;
            packet.end = s + 4;
            packet.id = shot;
            out << packet;
            written += 20;
            for (int k = 0; k < 2; ++k) {
                e[0] = rng() & 0xFFFFFFu;
                e[1] = rng() & 0xFFFFu;
                e[2] = rng() & 0xFFFFu;
                packet.begin = e;
                packet.end = e + 3;
                packet.id = echo;
                out << packet;
                written += 16;
            }
        }
        out.close();
        // bytes is the real file size, read after close, not the running estimate.
        bytes = boost::filesystem::file_size(name);
    }
    ~stream_file()
    {
        // The error_code overload reports a failure in ec instead of throwing out of a destructor.
        boost::system::error_code ec;
        boost::filesystem::remove_all(dir, ec);
    }
};

const stream_file& file()
{
    static const stream_file f;
    return f;
}

// Baseline: copies the input to copy.tvk in 1 MiB blocks, reading and writing the whole file with
// no parsing.
void BM_plain_copy(benchmark::State& state)
{
    const auto& f = file();
    const std::string copy = (f.dir / "copy.tvk").string();
    std::vector<char> buf(1 << 20);
    std::uint64_t total = 0;
    for (auto _ : state) {
        std::FILE* in = std::fopen(f.name.c_str(), "rb");
        std::FILE* out = std::fopen(copy.c_str(), "wb");
        std::size_t n;
        while ((n = std::fread(buf.data(), 1, buf.size(), in)) > 0) {
            // A short write marks the benchmark as errored.
            if (std::fwrite(buf.data(), 1, n, out) != n) state.SkipWithError("write failed");
            total += n;
        }
        std::fclose(in);
        std::fclose(out);
        // Deleting the copy is kept out of the timing, so each iteration measures only the copy
        // into a fresh file.
        state.PauseTiming();
        std::remove(copy.c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(total));
}
BENCHMARK(BM_plain_copy)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_cut_whole_stream(benchmark::State& state)
{
    const auto& f = file();
    std::uint64_t total = 0;
    for (auto _ : state) {
        tvksplit::cut_settings settings;
        // A single cut spec; its output goes to out.tvk in the same directory as the input.
        settings.cuts = {"0,-1"};
        settings.src = f.name;
        settings.dst = (f.dir / "out.tvk").string();
        // Listing and messages go to string streams, so the cut writes nothing to the console
        // while timed.
        std::ostringstream listing, messages;
        {
            scanlib::tvk_istream in(f.name);
            tvksplit::progress_meter meter(false);
            tvksplit::cut_stream(settings, in, meter, listing, messages);
            // Bytes read from the input, which gives the bytes per second rate.
            total += in.tellg();
        }
        state.PauseTiming();
        boost::filesystem::remove(settings.dst);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(total));
}
// Wall-clock time, like the copy, so the two are measured alike.
BENCHMARK(BM_cut_whole_stream)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace
