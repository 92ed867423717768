// The timed loop of the decoder-only benchmarks: frames a whole input and
// counts its packets, each one's first word kept alive for the optimiser.
#pragma once

#include "scanlib/kqsframe.hpp"
#include "scanlib/tvkframe.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>

namespace benchsupport {

inline std::uint64_t frame_all(scanlib::decoder_tvkframe& dec)
{
    std::uint64_t packets = 0;
    scanlib::basic_buffer<unsigned int*> b;
    for (;;) {
        dec.get(b);
        if (b.empty()) return packets;
        benchmark::DoNotOptimize(b.begin);
        ++packets;
    }
}

// The job's end marker, the last buffer before `finished`, is not counted.
inline std::uint64_t frame_all(scanlib::decoder_kqsframe& dec)
{
    std::uint64_t packets = 0;
    scanlib::basic_buffer<unsigned int*> b;
    for (;;) {
        dec.get(b);
        if (dec.finished) return packets - 1;
        benchmark::DoNotOptimize(b.begin);
        ++packets;
    }
}

} // namespace benchsupport
