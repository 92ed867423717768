// Writes the sample recording examples/data/sample.tvk: a simulated scan of a
// four-facet mirror wheel over a ground plane and a wall, made by the
// project's scan builder. Every shot that hits has two or three echoes; PPS
// pulses arrive once a second, a counter sync ties the shot counter to the
// scanner's clock, and the header lists the ids that get one-word headers.
//
//   make_sample <file.tvk>   writes the recording (the same bytes every time)
//   make_sample --counts     prints what the recording holds: the packets by
//                            type, the shots, echoes and points, and the time
//                            span of the shots; the example tests compare the
//                            examples' output with it
#include "../../tests/support/scan_builder.hpp"

#include "scanlib/tvkflow.hpp"

#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <string>

namespace {

testsupport::scan_options sample_options()
{
    testsupport::scan_options opt;
    opt.lines = 48;                // twelve turns of the wheel
    opt.shots_per_line = 128;
    opt.shot_rate = 2500.0;        // slow enough for three PPS pulses
    opt.start_time = 0.75;
    opt.frame_step = 87381;        // the 48 lines sweep once around
    opt.multiple_echoes = true;
    return opt;
}

int print_counts(const testsupport::scan_options& opt, const testsupport::scan_builder& scan)
{
    std::map<std::string, unsigned long> by_type;
    for (const auto& p : scan.packets) ++by_type[p.id.string()];
    std::printf("packets: %lu\n", static_cast<unsigned long>(scan.packets.size()));
    for (const auto& [name, count] : by_type) std::printf("%s: %lu\n", name.c_str(), count);
    const unsigned long shots = by_type["laser_shot_2angles_hr"];
    const unsigned long echoes = by_type["echo"];
    std::printf("shots: %lu\n", shots);
    std::printf("echoes: %lu\n", echoes);
    // Every echo becomes one point.
    std::printf("points: %lu\n", echoes);
    std::printf("time span: %.6f to %.6f s\n", opt.start_time,
                opt.start_time + static_cast<double>(shots - 1) / opt.shot_rate);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_sample <file.tvk> | --counts\n");
        return 2;
    }
    try {
        const auto opt = sample_options();
        const auto scan = testsupport::simulated_scan(opt);
        if (std::strcmp(argv[1], "--counts") == 0) return print_counts(opt, scan);
        scanlib::tvk_ostream out(argv[1]);
        scan.write(out);
        out.close();
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "make_sample: %s\n", e.what());
        return 1;
    }
}
