// Reading a 256 MiB packet stream file through tvk_istream, once with a
// ".pxp" side file that replaces one header packet and once without, beside
// a plain read(2) loop over the same file as the baseline.
#include "scanlib/tvkflow.hpp"

#include <benchmark/benchmark.h>

#include <boost/filesystem.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = boost::filesystem;
using scanlib::package_id;

constexpr std::size_t file_size = 256u << 20;

void write_stream(const std::string& name)
{
    // The second constructor argument is passed as true; the stream is closed explicitly before
    // the file is copied.
    scanlib::tvk_ostream os(name, true);
    std::vector<unsigned> header(12, 0u);
    header[0] = 0x45505954;   // "TYPE"
    header[8] = 0x33323153;   // "S123"
    const package_id header_id(1, 0), pps_id(70, 0);
    // The measurement-start id is taken from the second element of the name_from_type entry for
    // meas_start, not built from numbers like the other two ids.
    const package_id meas = package_id::name_from_type[package_id::meas_start].second;
    const std::vector<unsigned> first{1, 0, 2, 0};
    // Each packet is written as its id followed by the packet itself; read_packets reads them back
    // in the same pairs.
    os << header_id << scanlib::tvk_packet(header_id, header.data(), header.data() + header.size());
    os << pps_id << scanlib::tvk_packet(pps_id, first.data(), first.data() + first.size());
    // An empty payload, given as a null range; read_packets must not touch begin[0] for it.
    os << meas << scanlib::tvk_packet(meas, nullptr, nullptr);
    std::vector<unsigned> w{0, 0, 0, 0};
    // Each packet takes about 20 bytes framed.
    for (std::size_t k = 0; k < file_size / 20; ++k) {
        // Only words 0 and 2 vary, so every packet differs and the summed first word changes with
        // k.
        w[0] = static_cast<unsigned>(k);
        w[2] = static_cast<unsigned>(k * 7);
        os << pps_id << scanlib::tvk_packet(pps_id, w.data(), w.data() + w.size());
    }
    os.close();
}

// Two copies of the stream, the second with its side file.
struct files {
    fs::path dir;
    std::string plain, overridden;
    files()
    {
        // unique_path fills each % with a random hex digit, so runs started side by side get
        // separate directories.
        dir = fs::temp_directory_path() / fs::unique_path("bench-override-%%%%-%%%%");
        fs::create_directories(dir / "plain");
        fs::create_directories(dir / "pxp");
        plain = (dir / "plain" / "stream.tvk").string();
        overridden = (dir / "pxp" / "stream.tvk").string();
        write_stream(plain);
        // The side file goes only into the pxp directory, so the two copies differ in nothing but
        // its presence.
        fs::copy_file(plain, overridden);
        std::ofstream((dir / "pxp" / "stream.pxp").string())
            << R"({"packets": [{"existing_packet_identification": {"ID": [70, 0], "contentID": [[0, "1"]]},
                   "new_packet": {"ID": [70, 0], "content": [5, 6]}}]})";
    }
};

const files& data()
{
    // Built once, on the first call, which each benchmark makes before its timed loop.
    static const files f;
    static const bool cleanup = [] {
        // Registered after f is fully constructed, so it runs before f is destroyed and data()
        // still returns a valid dir.
        std::atexit([] { fs::remove_all(data().dir); });
        return true;
    }();
    (void)cleanup;
    return f;
}

void plain_read_loop(benchmark::State& state)
{
    const std::string& name = data().plain;
    std::vector<char> buf(64u << 10);
    std::size_t total = 0;
    for (auto _ : state) {
        const int fd = ::open(name.c_str(), O_RDONLY);
        if (fd < 0) throw std::runtime_error("open failed");
        // Reset each pass so total holds the size of one file; it is then multiplied by the
        // iteration count.
        total = 0;
        for (;;) {
            const ssize_t k = ::read(fd, buf.data(), buf.size());
            // End of file and a read error both end the loop.
            if (k <= 0) break;
            total += static_cast<std::size_t>(k);
        }
        ::close(fd);
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}

void read_packets(benchmark::State& state, const std::string& name)
{
    std::size_t bytes = 0;
    for (auto _ : state) {
        scanlib::tvk_istream is(name);
        package_id id;
        scanlib::tvk_packet p;
        std::size_t n = 0;
        unsigned sum = 0;
        // The loop ends when an id can no longer be extracted, and the packet is read only after
        // its id.
        while (is >> id) {
            is >> p;
            // Skips empty packets such as the measurement-start one.
            if (p.begin != p.end) sum += p.begin[0];
            ++n;
        }
        bytes = is.tellg();
        benchmark::DoNotOptimize(sum);
        // Overwritten each pass, so it reports the packet count of a single read.
        state.counters["packets"] = static_cast<double>(n);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void tvk_istream_plain(benchmark::State& state) { read_packets(state, data().plain); }
void tvk_istream_with_side_file(benchmark::State& state) { read_packets(state, data().overridden); }

} // namespace

BENCHMARK(plain_read_loop)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(tvk_istream_plain)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(tvk_istream_with_side_file)->Unit(benchmark::kMillisecond)->MinTime(2.0);
