// Cost per laser shot of the scan mechanism models: compute_beam_raw plus one
// compute_vertex over a sweep of encoder counts, for a four-facet mirror wheel
// with and without scan-cone distortion, beside a plain read loop over the
// same counts and a memcpy of the vertices as baselines.
#include "scanlib/beamguide.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr std::uint32_t line_circle = 40000;
constexpr std::uint32_t frame_circle = 3600000;

struct shot {
    std::uint32_t line;
    std::uint32_t frame;
    double range;
};

// Line counts sweep the wheel turn several times; the frame count advances by
// one every `frame_every` shots (1: a new frame angle at every shot).
std::vector<shot> sweep(std::size_t n, std::size_t frame_every = 1)
{
    std::vector<shot> s(n);
    for (std::size_t i = 0; i < n; ++i) {
        s[i].line = static_cast<std::uint32_t>((i * 97) % (3 * line_circle));
        s[i].frame = static_cast<std::uint32_t>(i / frame_every);
        s[i].range = 5.0 + static_cast<double>(i % 1000) * 0.25;
    }
    return s;
}

void four_facets(scanlib::mirrorwheel& w)
{
    double const h = std::sqrt(0.5);
    w.line_circle_count = line_circle;
    w.frame_circle_count = frame_circle;
    w.laser_origin = {0.0, 0.0, -0.05};
    w.laser_direction = {0.0, 0.0, 1.0};
    w.facets = {{{h, 0, -h}, 0.03}, {{-h, 0, -h}, 0.03}, {{-h, 0, h}, 0.03}, {{h, 0, h}, 0.03}};
    w.line_angle_0 = 5000;
}

template <class Model>
void run(benchmark::State& state, Model& m)
{
    auto const shots = sweep(static_cast<std::size_t>(state.range(0)),
                             static_cast<std::size_t>(state.range(1)));
    double v[3];
    for (auto _ : state) {
        for (auto const& s : shots) {
            m.compute_beam_raw(s.line, s.frame, 0);
            m.compute_vertex(v, s.range);
            benchmark::DoNotOptimize(v);
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_baseline_read_loop(benchmark::State& state)
{
    auto const shots = sweep(static_cast<std::size_t>(state.range(0)));
    double const step = 6.283185307179586 / line_circle;
    for (auto _ : state) {
        double sum = 0.0;
        for (auto const& s : shots) {
            sum += static_cast<double>(s.line) * step + s.range;
            benchmark::DoNotOptimize(sum);
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_baseline_memcpy_vertices(benchmark::State& state)
{
    std::size_t const n = static_cast<std::size_t>(state.range(0));
    std::vector<double> src(3 * n, 1.0);
    std::vector<double> dst(3 * n);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size() * sizeof(double));
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_mirrorwheel_shot(benchmark::State& state)
{
    double origin[3];
    double direction[3];
    scanlib::mirrorwheel w(origin, direction);
    four_facets(w);
    w.precompute();
    run(state, w);
}

void BM_mirrorwheel_scancone_shot(benchmark::State& state)
{
    double origin[3];
    double direction[3];
    scanlib::mirrorwheel base(origin, direction);
    four_facets(base);
    scanlib::mirrorwheel_scanconedistortion w(base);
    w.nodes = {{0.001, -0.0005}, {0.0004, 0.0002}, {-0.0008, 0.0007}, {0.0002, -0.0001},
               {0.0006, 0.0003}, {-0.0003, -0.0006}};
    w.precompute();
    run(state, w);
}

} // namespace

BENCHMARK(BM_baseline_read_loop)->Arg(4096);
BENCHMARK(BM_baseline_memcpy_vertices)->Arg(4096);
// Second argument: shots per frame count (1 = worst case, 16 = a head that
// turns slowly against the shot rate).
BENCHMARK(BM_mirrorwheel_shot)->Args({4096, 1})->Args({4096, 16});
BENCHMARK(BM_mirrorwheel_scancone_shot)->Args({4096, 1})->Args({4096, 16});
