// Packet printer throughput: the shot and echo stream of the decoder benchmark
// (laser shots with one to three echoes each, a housekeeping packet every 500
// shots) printed as text lines into a reused in-memory stream buffer, in both
// variants; beside a baseline that writes the same numbers with std::to_chars
// into a plain buffer.
#include "scanlib/pktprinter.hpp"
#include "scanlib/streamflags.hpp"

#include <benchmark/benchmark.h>

#include <charconv>
#include <locale>
#include <ostream>
#include <random>
#include <streambuf>
#include <vector>

namespace {

struct stream {
    std::vector<unsigned> words;
    std::vector<std::size_t> starts;   // packet i is [starts[i], starts[i + 1])
};

// Codes 1 to 3 of the lookup table: laser_shot_2angles, echo, hk_incl.
constexpr unsigned code_shot = 1, code_echo = 2, code_hk = 3;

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
    s.starts.push_back(s.words.size());
    return s;
}

const stream& data()
{
    static const stream s = make_stream(100000);
    return s;
}

// An in-memory stream buffer that keeps its storage between runs; its sync
// does nothing, so the flush after every line costs no system call.
class memory_buffer : public std::streambuf {
public:
    explicit memory_buffer(std::size_t size) : store_(size) { rewind(); }
    void rewind() { setp(store_.data(), store_.data() + store_.size()); }
    std::size_t used() const { return static_cast<std::size_t>(pptr() - pbase()); }

protected:
    int_type overflow(int_type c) override
    {
        const std::size_t n = used();
        store_.resize(2 * store_.size());
        setp(store_.data(), store_.data() + store_.size());
        pbump(static_cast<int>(n));
        if (!traits_type::eq_int_type(c, traits_type::eof())) sputc(traits_type::to_char_type(c));
        return traits_type::not_eof(c);
    }

private:
    std::vector<char> store_;
};

void print_stream(benchmark::State& state, bool braceless, bool standard)
{
    const auto& s = data();
    memory_buffer buf(32u << 20);
    std::ostream os(&buf);
    if (braceless) scanlib::set_tvk_braceless(os);
    if (standard) os.imbue(std::locale(std::locale::classic(), new std::numpunct<char>()));
    scanlib::ostream_packets printer(&os);
    printer.lookup.assign({10, 2}, code_shot);
    printer.lookup.assign({42, 0}, code_echo);
    printer.lookup.assign({10006, 0}, code_hk);
    const std::size_t n = s.starts.size() - 1;
    std::size_t bytes = 0;
    for (auto _ : state) {
        buf.rewind();
        const unsigned* base = s.words.data();
        for (std::size_t i = 0; i < n; ++i) printer.dispatch(base + s.starts[i], base + s.starts[i + 1]);
        bytes = buf.used();
        benchmark::ClobberMemory();
    }
    state.counters["packets/s"] = benchmark::Counter(double(n) * state.iterations(), benchmark::Counter::kIsRate);
    state.counters["bytes/line"] = double(bytes) / double(n);
}

void BM_print_normal(benchmark::State& state) { print_stream(state, false, false); }
BENCHMARK(BM_print_normal)->Unit(benchmark::kMillisecond);

void BM_print_braceless(benchmark::State& state) { print_stream(state, true, false); }
BENCHMARK(BM_print_braceless)->Unit(benchmark::kMillisecond);

// The same lines through the standard inserters (a locale that is not the
// classic one by identity).
void BM_print_standard_inserters(benchmark::State& state) { print_stream(state, false, true); }
BENCHMARK(BM_print_standard_inserters)->Unit(benchmark::kMillisecond);

// Baseline: the numbers of every line (main, sub and the fields, as the
// printer reads them) with std::to_chars into a plain buffer, ", " between
// them and a line end after each packet.
void BM_to_chars_baseline(benchmark::State& state)
{
    const auto& s = data();
    std::vector<char> out(32u << 20);
    const std::size_t n = s.starts.size() - 1;
    for (auto _ : state) {
        char* p = out.data();
        const unsigned* base = s.words.data();
        for (std::size_t i = 0; i < n; ++i) {
            const unsigned* w = base + s.starts[i];
            const unsigned code = w[0] & 0xFFu;
            auto num = [&](auto v) {
                p = std::to_chars(p, p + 24, v).ptr;
                *p++ = ',';
                *p++ = ' ';
            };
            if (code == code_shot) {
                num(10u);
                num(2u);
                num(w[1]);
                num(w[2]);
                num(w[3]);
            } else if (code == code_echo) {
                num(42u);
                num(0u);
                num(static_cast<int>(w[1]));
                num(static_cast<unsigned short>(w[2]));
                num(static_cast<short>(w[2] >> 16));
                num(static_cast<unsigned short>(w[3]));
                num(static_cast<short>(w[3] >> 16));
            } else {
                num(10006u);
                num(0u);
                num(static_cast<short>(w[1]));
                num(static_cast<short>(w[1] >> 16));
                num(static_cast<short>(w[2]));
                num(static_cast<short>(w[2] >> 16));
            }
            *p++ = '\n';
        }
        benchmark::DoNotOptimize(p);
        benchmark::ClobberMemory();
    }
    state.counters["packets/s"] = benchmark::Counter(double(n) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_to_chars_baseline)->Unit(benchmark::kMillisecond);

} // namespace
