// Packet text reading throughput: the shot and echo stream of the printer
// benchmark (laser shots with one to three echoes each, a housekeeping packet
// every 500 shots) printed once as text, then read back line by line from an
// in-memory stream: the id extractor, then the reader of the id's type into
// a reused buffer of the type's working size; in both variants. Beside a
// baseline that parses the same numbers of the same text with
// std::from_chars.
#include "scanlib/pktprinter.hpp"
#include "scanlib/pktreaders.hpp"
#include "scanlib/streamflags.hpp"

#include "../tests/support/text_readers.hpp"

#include <benchmark/benchmark.h>

#include <charconv>
#include <cstring>
#include <random>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

namespace {

// Codes 1 to 3 of the lookup table: laser_shot_2angles, echo, hk_incl.
constexpr unsigned code_shot = 1, code_echo = 2, code_hk = 3;

struct text {
    std::string lines;
    std::size_t packets = 0;
};

text make_text(std::size_t shots, bool braceless)
{
    std::mt19937 gen(42);
    std::vector<unsigned> words;
    std::vector<std::size_t> starts;
    auto add = [&](unsigned code, unsigned payload_words) {
        starts.push_back(words.size());
        words.push_back(0xFFFFFF00u | code);
        for (unsigned i = 0; i < payload_words; ++i) words.push_back(static_cast<unsigned>(gen()) & 0x7FFFFFFFu);
    };
    for (std::size_t i = 0; i < shots; ++i) {
        add(code_shot, 3);
        const unsigned echoes = 1 + gen() % 3;
        for (unsigned e = 0; e < echoes; ++e) add(code_echo, 3);
        if (i % 500 == 499) add(code_hk, 5);
    }
    starts.push_back(words.size());
    std::ostringstream os;
    if (braceless) scanlib::set_tvk_braceless(os);
    scanlib::ostream_packets printer(&os);
    printer.lookup.assign({10, 2}, code_shot);
    printer.lookup.assign({42, 0}, code_echo);
    printer.lookup.assign({10006, 0}, code_hk);
    text t;
    t.packets = starts.size() - 1;
    for (std::size_t i = 0; i < t.packets; ++i) printer.dispatch(words.data() + starts[i], words.data() + starts[i + 1]);
    t.lines = os.str();
    return t;
}

const text& data(bool braceless)
{
    static const text normal = make_text(100000, false);
    static const text compact = make_text(100000, true);
    return braceless ? compact : normal;
}

// An input stream buffer over text it does not own.
class view_buffer : public std::streambuf {
public:
    explicit view_buffer(const std::string& s) : s_(s) { rewind(); }
    void rewind()
    {
        char* p = const_cast<char*>(s_.data());
        setg(p, p, p + s_.size());
    }

private:
    const std::string& s_;
};

void read_stream(benchmark::State& state, bool braceless)
{
    const auto& t = data(braceless);
    view_buffer buf(t.lines);
    std::istream is(&buf);
    if (braceless) scanlib::set_tvk_braceless(is);
    std::vector<unsigned> words(64);
    std::size_t read = 0;
    for (auto _ : state) {
        buf.rewind();
        is.clear();
        read = 0;
        for (;;) {
            scanlib::package_id id;
            if (!(is >> id)) break;
            const unsigned type = static_cast<scanlib::package_id::type>(id);
            const std::size_t n = testsupport::working_size(type);
            if (n > words.size()) words.resize(n);
            const auto o = testsupport::read_packet(type, is, words.data(), n);
            if (o.state != std::ios_base::goodbit) break;
            ++read;
        }
        benchmark::DoNotOptimize(words.data());
    }
    if (read != t.packets) state.SkipWithError("the text did not read back");
    state.counters["packets/s"] = benchmark::Counter(double(t.packets) * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_read_normal(benchmark::State& state) { read_stream(state, false); }
BENCHMARK(BM_read_normal)->Unit(benchmark::kMillisecond);

void BM_read_braceless(benchmark::State& state) { read_stream(state, true); }
BENCHMARK(BM_read_braceless)->Unit(benchmark::kMillisecond);

// Baseline: every number of the same text (main, sub and the fields) parsed
// with std::from_chars, the rest of the text skipped.
void from_chars_baseline(benchmark::State& state, bool braceless)
{
    const auto& t = data(braceless);
    const char* const begin = t.lines.data();
    const char* const end = begin + t.lines.size();
    std::size_t lines = 0;
    for (auto _ : state) {
        long sum = 0;
        lines = 0;
        const char* p = begin;
        while (p < end) {
            const char c = *p;
            if ((c >= '0' && c <= '9') || c == '-') {
                long v = 0;
                const auto r = std::from_chars(p, end, v);
                sum += v;
                p = r.ptr;
            } else {
                if (c == '\n') ++lines;
                ++p;
            }
        }
        benchmark::DoNotOptimize(sum);
    }
    if (lines != t.packets) state.SkipWithError("line count");
    state.counters["packets/s"] = benchmark::Counter(double(t.packets) * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_from_chars_baseline_normal(benchmark::State& state) { from_chars_baseline(state, false); }
BENCHMARK(BM_from_chars_baseline_normal)->Unit(benchmark::kMillisecond);

void BM_from_chars_baseline_braceless(benchmark::State& state) { from_chars_baseline(state, true); }
BENCHMARK(BM_from_chars_baseline_braceless)->Unit(benchmark::kMillisecond);

} // namespace
