// Compression and decompression of shots and echoes: mirror-wheel scan lines
// (lr and hr shots) with one to three echoes per shot, slowly varying ranges
// and a boundary packet per line. In the same run: dispatch of the plain
// packets through a packet decoder, a plain read loop and memcpy of the plain
// words, and the file rates of the compressed streams beside the plain ones;
// dispatch of the packed packets, and of the same shots and echoes as
// sub-package packets, through the compressed packet layer.
#include "scanlib/compressed_packets.hpp"
#include "scanlib/ctvkflow.hpp"

#include "../tests/support/subpackets.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using scanlib::package_id;
using scanlib::tvk_packet;

// Built once by make_workload and shared by every benchmark through data(). Each framed vector has
// a starts vector holding one extra trailing entry equal to the framed size, so packet i spans
// [starts[i], starts[i + 1]) and the packet count is starts.size() - 1.
struct workload {
    std::vector<tvk_packet> plain;   // shots, echoes, boundary packets
    std::vector<tvk_packet> packed;  // the same, compressed
    // Each packed packet here is a 0xFF word, then a word with id.main in the high 16 bits and
    // id.sub in the low 16 bits, then the payload. The same layout is used for v2_framed and
    // v3_framed.
    std::vector<unsigned> packed_framed;  // the packed packets framed: explicit id word and payload
    std::vector<std::size_t> packed_starts;
    // The shots (as hr shots) and echoes (field 4 left 0) as sub-package
    // packets of about 100 shots: version 2, and version 3 with a waveform
    // channel (8 data words) after every shot.
    std::vector<unsigned> v2_framed, v3_framed;
    std::vector<std::size_t> v2_starts, v3_starts;
    // sub_items counts the shots and echoes that both encoders accepted. v3_wave_items counts the
    // waveform items the layer reports when it does not skip them: 1 after a shot taken with an
    // even `shots` count and 2 after one taken with an odd count.
    std::size_t sub_items = 0, v3_wave_items = 0;
    std::vector<unsigned> framed;    // the plain packets framed: code word and payload
    std::vector<std::size_t> starts; // packet i of `framed` is [starts[i], starts[i + 1])
    std::size_t items = 0;           // shots and echoes
    // Both totals count one id word plus the payload per packet, so size_ratio compares like with
    // like.
    std::size_t plain_words = 0, packed_words = 0;
};

// The low byte of each plain framed code word. BM_dispatch_plain maps the package ids to these
// codes through lookup.
constexpr unsigned code_lr = 1, code_hr = 2, code_echo = 3, code_line = 4;

// A fixed seed of 1234 makes every run build the same data. There are 200 lines that alternate lr
// (even) and hr (odd), each of 1000 shots, for 200000 shots. Each shot has 1 to 3 echoes, and each
// line ends with a boundary packet.
workload make_workload()
{
    std::mt19937 gen_(1234);
    auto gen = [&gen_] { return static_cast<unsigned>(gen_()); };
    workload w;
    // Appends one packet in two forms: as a tvk_packet in plain, and in framed as the code word
    // 0xFFFFFF00 | code followed by the payload. It also records the start offset of the framed
    // form.
    auto add = [&](package_id id, std::vector<unsigned> words, unsigned code) {
        w.plain.emplace_back(id, words.data(), words.data() + words.size());
        w.starts.push_back(w.framed.size());
        w.framed.push_back(0xFFFFFF00u | code);
        w.framed.insert(w.framed.end(), words.begin(), words.end());
    };
    // gen() % 3 - 1 is evaluated in unsigned arithmetic but wraps back, so the step is 99..101 on
    // lr lines and 49999..50001 on hr lines. The same holds for the line-angle step of 359..361.
    std::uint64_t t = 1'000'000;
    double range = 200000;
    for (int line = 0; line < 200; ++line) {
        const bool hr = line % 2 == 1;
        std::uint32_t line_angle = 100000, frame_angle = 5000 + 3 * line;
        for (int shot = 0; shot < 1000; ++shot) {
            t += (hr ? 50000 : 100) + gen() % 3 - 1;
            line_angle += 360 + gen() % 3 - 1;
            if (hr)
                add({67, 0}, {unsigned(t), unsigned(t >> 32), (line_angle & 0xFFFFFFu) << 8, frame_angle}, code_hr);
            else
                add({10, 2}, {unsigned(t), line_angle & 0xFFFFFFu, frame_angle}, code_lr);
            // The range drifts slowly: a sine of amplitude 40 with a period of 100π (about 314)
            // shots, plus noise of -10..10 from gen() % 21 - 10.
            range += 40.0 * std::sin(shot / 50.0) + double(gen() % 21) - 10.0;
            const unsigned echoes = 1 + gen() % 3;
            for (unsigned e = 0; e < echoes; ++e) {
                // Each further echo lies 1500 beyond the previous one, plus 0..199 of noise.
                const int r = int(range) + int(e) * 1500 + int(gen() % 200);
                const unsigned amp = 1000 + gen() % 200, refl = 500 + gen() % 100, dev = gen() % 16;
                // Word 1 packs amp in the low 16 bits and refl in the high 16 bits. Word 2 packs
                // dev (0..15) in the low bits and a value of 0..49 in the high 16 bits.
                add({42, 0}, {unsigned(r), amp | (refl << 16), dev | ((gen() % 50) << 16)}, code_echo);
            }
            w.items += 1 + echoes;
        }
        // The boundary packet has an empty payload, so its framed form is the code word alone.
        add({17, 0}, {}, code_line);
    }
    // The trailing entry, so the last packet also has an end offset.
    w.starts.push_back(w.framed.size());
    // The compressor's output queue is drained after every input packet, so packed keeps the
    // compressor's output in the order it was emitted.
    scanlib::compressor c;
    for (auto const& p : w.plain) {
        c << p;
        for (; !c.empty(); c.pop()) w.packed.push_back(c.front());
    }
    for (auto const& p : w.plain) w.plain_words += 1 + p.size();
    for (auto const& p : w.packed) w.packed_words += 1 + p.size();

    // Writes the marker word 0xFF and the id word (main << 16 | sub), then the payload, and
    // records the start offset in `starts`.
    auto frame = [](std::vector<unsigned>& out, std::vector<std::size_t>& starts, package_id id,
                    const unsigned* b, std::size_t n) {
        starts.push_back(out.size());
        out.push_back(0xFFu);
        out.push_back((id.main << 16) | id.sub);
        out.insert(out.end(), b, b + n);
    };
    for (auto const& p : w.packed) frame(w.packed_framed, w.packed_starts, p.id, p.begin, p.size());
    w.packed_starts.push_back(w.packed_framed.size());

    // Two test-support sub-package encoders, one for version 2 and one for version 3. Both are fed
    // the same shots and echoes, and their output words collect in out.words.
    testsupport::subpacket_encoder v2(2), v3(3);
    std::size_t shots = 0;
    // Called after every shot, before that shot's echoes are fed. On every 100th shot, or when
    // `last` is set, it frames each encoder's buffer as one packet ({86,0} for v2, {109,0} for v3)
    // and clears it. So the echoes of the 100th shot open the next package. The final close(true)
    // frames the echoes of shot 200000.
    auto close = [&](bool last) {
        if (++shots % 100 != 0 && !last) return;
        frame(w.v2_framed, w.v2_starts, {86, 0}, v2.out.words.data(), v2.out.words.size());
        frame(w.v3_framed, w.v3_starts, {109, 0}, v3.out.words.data(), v3.out.words.size());
        v2.out.words.clear();
        v3.out.words.clear();
    };
    for (auto const& p : w.plain) {
        const unsigned* x = p.begin;
        // Both lr and hr shots go to the encoders in one form. s1 is the full time for hr and the
        // low word for lr, s2 is the line angle (the hr word shifted back by 8), and s3 is the
        // frame angle.
        if (p.id == package_id(10, 2) || p.id == package_id(67, 0)) {
            const bool hr = p.id == package_id(67, 0);
            const std::uint64_t s1 = hr ? (x[0] | std::uint64_t{x[1]} << 32) : x[0];
            const unsigned s2 = hr ? x[2] >> 8 : x[1], s3 = hr ? x[3] : x[2];
            // && short-circuits, so v3.shot runs only when v2.shot returned true. sub_items grows
            // only when both accept.
            if (v2.shot(s1, s2, s3) && v3.shot(s1, s2, s3)) ++w.sub_items;
            // `shots` here is the number of shots already closed, so the argument alternates
            // between 2 and 5, and v3_wave_items adds 1 or 2 on the same parity.
            v3.out.data(-5, static_cast<unsigned>(shots % 2 ? 5 : 2), 3, 4, {1, 2, 3, 4, 5, 6, 7, 8});
            w.v3_wave_items += shots % 2 ? 2 : 1;
            close(false);
        } else if (p.id == package_id(42, 0)) {
            // The echo is given the amplitude from the low half of word 1, refl as the signed high
            // half, 0 for field 4, and the high half of word 2. The dev bits in the low half of
            // word 2 are not passed.
            const auto e2 = static_cast<std::uint16_t>(x[1]), e4 = std::uint16_t{0};
            const auto e3 = static_cast<std::int16_t>(x[1] >> 16), e5 = static_cast<std::int16_t>(x[2] >> 16);
            if (v2.echo(static_cast<std::int32_t>(x[0]), e2, e3, e4, e5) &&
                v3.echo(static_cast<std::int32_t>(x[0]), e2, e3, e4, e5))
                ++w.sub_items;
        }
    }
    // Frames whatever follows the last counted close, which is the echoes of the final shot.
    close(true);
    w.v2_starts.push_back(w.v2_framed.size());
    w.v3_starts.push_back(w.v3_framed.size());
    return w;
}

// A function-local static, so the workload is built once, on the first call. Every benchmark calls
// this before its timed loop, so the build is never timed.
const workload& data()
{
    static const workload w = make_workload();
    return w;
}

// A kIsRate counter of items × iterations. The library divides it by the elapsed time, giving
// items per second.
void rate(benchmark::State& state, std::size_t items)
{
    state.counters["items/s"] = benchmark::Counter(double(items) * state.iterations(), benchmark::Counter::kIsRate);
}

// The handlers add fields into sum so that dispatch work stays observable to the optimiser. Each
// handler also clears the inherited pending member.
struct plain_reader : scanlib::basic_packets {
    unsigned long sum = 0;
    void on_laser_shot_2angles(const scanlib::laser_shot_2angles<const unsigned*>& p) override
    {
        sum += p.f1 + p.f2 + p.f3;
        pending = false;
    }
    void on_laser_shot_2angles_hr(const scanlib::laser_shot_2angles_hr<const unsigned*>& p) override
    {
        sum += p.f1 + p.f2 + p.f3;
        pending = false;
    }
    void on_echo(const scanlib::echo<const unsigned*>& p) override
    {
        sum += static_cast<unsigned long>(p.f1 + p.f3) + p.f2;
        pending = false;
    }
};

// Decode and dispatch of the uncompressed packets.
void BM_dispatch_plain(benchmark::State& state)
{
    const auto& w = data();
    plain_reader r;
    r.lookup.assign({10, 2}, code_lr);
    r.lookup.assign({67, 0}, code_hr);
    r.lookup.assign({42, 0}, code_echo);
    r.lookup.assign({17, 0}, code_line);
    // One less than starts.size() because of the trailing end offset.
    const std::size_t n = w.starts.size() - 1;
    for (auto _ : state) {
        const unsigned* base = w.framed.data();
        for (std::size_t i = 0; i < n; ++i) r.dispatch(base + w.starts[i], base + w.starts[i + 1]);
        benchmark::DoNotOptimize(r.sum);
    }
    rate(state, w.items);
}
BENCHMARK(BM_dispatch_plain);

// The compressed packet layer with the handlers of plain_reader.
struct layer_reader : scanlib::compressed_packets {
    // The constructor names basic_packets, an indirect base, which the language allows only for a
    // virtual base. A virtual base is initialised by the most derived class. `skip` is passed on
    // to compressed_packets.
    explicit layer_reader(bool skip) : basic_packets(), compressed_packets(skip) {}
    unsigned long sum = 0, waves = 0;
    void on_laser_shot_2angles(const scanlib::laser_shot_2angles<const unsigned*>& p) override
    {
        sum += p.f1 + p.f2 + p.f3;
        pending = false;
    }
    void on_laser_shot_2angles_hr(const scanlib::laser_shot_2angles_hr<const unsigned*>& p) override
    {
        sum += p.f1 + p.f2 + p.f3;
        pending = false;
    }
    void on_echo(const scanlib::echo<const unsigned*>& p) override
    {
        sum += static_cast<unsigned long>(p.f1 + p.f3) + p.f2;
        pending = false;
    }
    // These waveform handlers feed `waves`. BM_layer_dispatch_v3 counts waveform items in its rate
    // only when skip is 0.
    void on_sbl_dg_channel_header_1(const scanlib::sbl_dg_channel_header_1<const unsigned*>& p) override
    {
        waves += p.f1;
    }
    void on_sbl_dg_channel_data_compressed(const scanlib::sbl_dg_channel_data_compressed<const unsigned*>& p) override
    {
        waves += p.seq.element_count;
    }
};

// The i + 1 < size test also covers an empty starts vector without an unsigned underflow.
void dispatch_all(layer_reader& r, const std::vector<unsigned>& framed, const std::vector<std::size_t>& starts)
{
    const unsigned* base = framed.data();
    for (std::size_t i = 0; i + 1 < starts.size(); ++i) r.dispatch(base + starts[i], base + starts[i + 1]);
}

// The packed packets through the compressed packet layer (compare with
// BM_dispatch_plain).
void BM_layer_dispatch_packed(benchmark::State& state)
{
    const auto& w = data();
    layer_reader r(false);
    for (auto _ : state) {
        dispatch_all(r, w.packed_framed, w.packed_starts);
        benchmark::DoNotOptimize(r.sum);
    }
    rate(state, w.items);
}
BENCHMARK(BM_layer_dispatch_packed);

// The same shots and echoes as version 2 sub-packages through the layer.
void BM_layer_dispatch_v2(benchmark::State& state)
{
    const auto& w = data();
    layer_reader r(false);
    for (auto _ : state) {
        dispatch_all(r, w.v2_framed, w.v2_starts);
        benchmark::DoNotOptimize(r.sum);
    }
    rate(state, w.sub_items);
    state.counters["items"] = double(w.sub_items);
    // The framed v2 words, markers and id words included, over the plain id-plus-payload words.
    state.counters["size_ratio"] = double(w.v2_framed.size()) / double(w.plain_words);
}
BENCHMARK(BM_layer_dispatch_v2);

// Version 3 with a waveform channel per shot; with the waveforms skipped
// (items: shots and echoes) and rebuilt (items: shots, echoes, headers, data).
void BM_layer_dispatch_v3(benchmark::State& state)
{
    const auto& w = data();
    // Registered with skip=1 first and then skip=0. The two cases differ in the items their rate
    // counts.
    const bool skip = state.range(0) != 0;
    layer_reader r(skip);
    for (auto _ : state) {
        dispatch_all(r, w.v3_framed, w.v3_starts);
        benchmark::DoNotOptimize(r.sum);
        benchmark::DoNotOptimize(r.waves);
    }
    rate(state, skip ? w.sub_items : w.sub_items + w.v3_wave_items);
}
BENCHMARK(BM_layer_dispatch_v3)->ArgName("skip")->Arg(1)->Arg(0);

// The decompressor is given this owner and calls an emit_ function for each item it rebuilds.
// Every function raises count, which BM_decompress checks.
struct counting_owner {
    unsigned long sum = 0, count = 0;
    void emit_shot(const scanlib::laser_shot_2angles<void>& v) { sum += v.f1 + v.f2 + v.f3, ++count; }
    void emit_shot_rad(const scanlib::laser_shot_2angles_rad<void>& v) { sum += v.f1 + v.f2 + v.f3, ++count; }
    void emit_shot_hr(const scanlib::laser_shot_2angles_hr<void>& v) { sum += v.f1 + v.f2 + v.f3, ++count; }
    void emit_echo(const scanlib::echo<void>& v) { sum += static_cast<unsigned long>(v.f1 + v.f3) + v.f2, ++count; }
    void emit_sdg_channel_header(const scanlib::sbl_dg_channel_header_1<void>&) { ++count; }
    void emit_sdg_channel_data_compressed(const scanlib::sbl_dg_channel_data_compressed<void>&) { ++count; }
};

// Decompression of the packed packets into an owner that counts.
void BM_decompress(benchmark::State& state)
{
    const auto& w = data();
    counting_owner owner;
    scanlib::decompressor<counting_owner> d(&owner);
    for (auto _ : state) {
        for (auto const& p : w.packed)
            if (d.decodes(static_cast<package_id::type>(p.id))) d.decompress(p);
        benchmark::DoNotOptimize(owner.sum);
    }
    // owner.count accumulates over all iterations, so the expected total is items × iterations.
    // Any difference marks the run as an error.
    if (owner.count != w.items * state.iterations()) state.SkipWithError("items lost");
    rate(state, w.items);
    state.counters["size_ratio"] = double(w.packed_words) / double(w.plain_words);
}
BENCHMARK(BM_decompress);

// Compression of the plain packets, output taken as the stream takes it.
void BM_compress(benchmark::State& state)
{
    const auto& w = data();
    // Built once outside the loop, so the compressor's state carries from one iteration into the
    // next.
    scanlib::compressor c;
    for (auto _ : state) {
        std::size_t out = 0;
        for (auto const& p : w.plain) {
            c << p;
            for (; !c.empty(); c.pop()) out += c.front().size();
        }
        benchmark::DoNotOptimize(out);
    }
    rate(state, w.items);
}
BENCHMARK(BM_compress);

// Baseline: visit the plain packets and sum their payload words.
void BM_plain_read_loop(benchmark::State& state)
{
    const auto& w = data();
    const std::size_t n = w.starts.size() - 1;
    for (auto _ : state) {
        unsigned long sum = 0;
        const unsigned* base = w.framed.data();
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t k = w.starts[i] + 1; k < w.starts[i + 1]; ++k) sum += base[k];
        benchmark::DoNotOptimize(sum);
    }
    rate(state, w.items);
}
BENCHMARK(BM_plain_read_loop);

// Baseline: copy the plain framed words.
void BM_memcpy(benchmark::State& state)
{
    const auto& w = data();
    std::vector<unsigned> out(w.framed.size());
    for (auto _ : state) {
        std::memcpy(out.data(), w.framed.data(), w.framed.size() * sizeof(unsigned));
        benchmark::ClobberMemory();
    }
    rate(state, w.items);
}
BENCHMARK(BM_memcpy);

std::string scratch(const char* name)
{
    // The process id keeps concurrent runs from sharing a file, and the suffix separates the plain
    // and packed files.
    return (std::filesystem::temp_directory_path() / ("bench_ctvkflow_" + std::to_string(::getpid()) + name)).string();
}

template <class Out>
void write_file(benchmark::State& state, bool plain)
{
    const auto& w = data();
    const std::string name = scratch(plain ? "_plain" : "_packed");
    for (auto _ : state) {
        Out out(name);
        for (auto const& p : w.plain) out << p.id << p;
        out.close();
    }
    state.counters["bytes/s"] = benchmark::Counter(double(std::filesystem::file_size(name)) * state.iterations(),
                                                   benchmark::Counter::kIsRate);
    rate(state, w.items);
    std::remove(name.c_str());
}

template <class In>
void read_file(benchmark::State& state, bool plain)
{
    const auto& w = data();
    const std::string name = scratch(plain ? "_plain" : "_packed");
    {
        // The file to read, written once.
        if (plain) {
            // The extra scope destroys the stream before the timed reads begin, so the file is
            // complete when it is opened.
            scanlib::tvk_ostream out(name, true);
            for (auto const& p : w.plain) out << p.id << p;
        } else {
            scanlib::ctvk_ostream out(name);
            for (auto const& p : w.plain) out << p;
        }
    }
    for (auto _ : state) {
        In in(name);
        package_id id;
        tvk_packet p;
        std::size_t n = 0;
        // The id is read first, and the loop stops as soon as eof() is true after that read. A
        // packet body is read only after a successful id read.
        for (in >> id; !in.eof(); in >> id) {
            in >> p;
            n += p.size();
        }
        benchmark::DoNotOptimize(n);
    }
    state.counters["bytes/s"] = benchmark::Counter(double(std::filesystem::file_size(name)) * state.iterations(),
                                                   benchmark::Counter::kIsRate);
    rate(state, w.items);
    std::remove(name.c_str());
}

// The compressed input stream has no eof(); give it the packet stream's form.
struct ctvk_reader : scanlib::ctvk_istream {
    using ctvk_istream::ctvk_istream;
    // Reports end of input whenever the stream is no longer good, which includes read failures.
    bool eof() const { return !good(); }
};

void BM_file_write_ctvk(benchmark::State& state) { write_file<scanlib::ctvk_ostream>(state, false); }
void BM_file_write_plain(benchmark::State& state) { write_file<scanlib::tvk_ostream>(state, true); }
void BM_file_read_ctvk(benchmark::State& state) { read_file<ctvk_reader>(state, false); }
void BM_file_read_plain(benchmark::State& state) { read_file<scanlib::tvk_istream>(state, true); }
BENCHMARK(BM_file_write_ctvk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_file_write_plain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_file_read_ctvk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_file_read_plain)->Unit(benchmark::kMillisecond);

} // namespace
