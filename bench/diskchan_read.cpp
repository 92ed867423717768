// Reading a 256 MiB file in 64 KiB requests: through file_rconnection::readsome
// and, as the baseline, a plain read(2) loop on the same file.
#include "scanlib/diskchan.hpp"

#include <benchmark/benchmark.h>

#include <boost/filesystem.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

// 256 MiB read in 64 KiB requests is 4096 requests per pass for each benchmark.
constexpr std::size_t file_size = 256u << 20;
constexpr std::size_t request = 64u << 10;

// The test file, written once and removed at exit.
const std::string& data_file()
{
    // The static is initialised by a lambda, so the file is written once. A fixed 1 MiB pattern is
    // repeated 256 times.
    static const std::string name = [] {
        namespace fs = boost::filesystem;
        fs::path p = fs::temp_directory_path() / fs::unique_path("bench-diskchan-%%%%-%%%%.tvk");
        std::vector<char> block(1u << 20);
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
        std::ofstream out(p.string(), std::ios::binary);
        for (std::size_t n = 0; n < file_size; n += block.size()) out.write(block.data(), block.size());
        if (!out) throw std::runtime_error("cannot write the benchmark file");
        // The exit handler calls data_file() again. By then the static is already initialised, so
        // the call only returns the name.
        std::atexit([] { boost::filesystem::remove(data_file()); });
        return p.string();
    }();
    return name;
}

void plain_read_loop(benchmark::State& state)
{
    const std::string& name = data_file();
    std::vector<char> buf(request);
    for (auto _ : state) {
        // The file is opened inside the timed loop, so open and close are measured in both
        // benchmarks alike.
        int fd = ::open(name.c_str(), O_RDONLY);
        if (fd < 0) throw std::runtime_error("open failed");
        std::size_t total = 0;
        for (;;) {
            ssize_t k = ::read(fd, buf.data(), buf.size());
            // End of file (0) and an error (-1) both end the loop. An error then shows up as the
            // "short read" check below.
            if (k <= 0) break;
            total += static_cast<std::size_t>(k);
        }
        ::close(fd);
        benchmark::DoNotOptimize(total);
        if (total != file_size) state.SkipWithError("short read");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_size));
}

void file_rconnection_readsome(benchmark::State& state)
{
    const std::string uri = "file:" + data_file();
    std::vector<char> buf(request);
    for (auto _ : state) {
        // A new connection per iteration, so each pass reads from the start. A readsome result of
        // 0 ends the pass.
        auto c = std::make_shared<scanlib::file_rconnection>(uri, "", "");
        std::size_t total = 0;
        for (;;) {
            std::uint64_t k = c->readsome(buf.data(), buf.size());
            if (k == 0) break;
            total += k;
        }
        benchmark::DoNotOptimize(total);
        if (total != file_size) state.SkipWithError("short read");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_size));
}

} // namespace

// A minimum time of 2 s per benchmark.
BENCHMARK(plain_read_loop)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(file_rconnection_readsome)->Unit(benchmark::kMillisecond)->MinTime(2.0);
