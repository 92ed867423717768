// Packet streams made from value records, for tests, fuzz seeds and
// benchmarks: small hand-made sequences, and a simulated scan of a four-facet
// mirror wheel over a scene of planes.
#pragma once

#include "scanlib/arraysink.hpp"
#include "scanlib/beamguide.hpp"
#include "scanlib/pktdecoder.hpp"
#include "scanlib/tvkflow.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

// A packet stream under construction.
class scan_builder {
public:
    std::vector<scanlib::tvk_packet> packets;

    template <template <class> class P>
    scan_builder& add(const P<void>& value)
    {
        packets.emplace_back(value);
        return *this;
    }
    // A packet with every field 0 (or without payload).
    template <template <class> class P>
    scan_builder& add()
    {
        return add(P<void>{});
    }
    scan_builder& append(const scan_builder& other)
    {
        packets.insert(packets.end(), other.packets.begin(), other.packets.end());
        return *this;
    }

    // One packet as the decoder takes it: the explicit-id start word, the id
    // word, then the payload.
    static std::vector<unsigned int> whole(const scanlib::tvk_packet& p)
    {
        std::vector<unsigned int> w;
        w.reserve(p.size() + 2);
        w.push_back(0xFFFFFFFFu);
        w.push_back((p.id.main << 16) | (p.id.sub & 0xFFFFu));
        w.insert(w.end(), p.begin, p.end);
        return w;
    }

    // Every packet through the decoder, in order.
    void dispatch(scanlib::basic_packets& decoder) const
    {
        for (const auto& p : packets) {
            const auto w = whole(p);
            const unsigned int* b = w.data();
            const unsigned int* e = w.data() + w.size();
            decoder.dispatch(b, e);
        }
    }

    // Writes every packet to the stream.
    void write(scanlib::tvk_ostream& os) const
    {
        for (const auto& p : packets) os << p;
    }

    // The framed stream without preamble, as a tvk_ostream writes it.
    std::vector<char> bytes() const
    {
        std::vector<char> out;
        {
            scanlib::tvk_ostream os;
            os.wrcon(std::make_shared<scanlib::vector_wconnection>(out));
            write(os);
            os.close();
        }
        return out;
    }
};

// ---------------------------------------------------------------- packets

template <template <class> class P>
scanlib::package_id id_of()
{
    return {P<void>::main_id, P<void>::sub_id};
}

inline scanlib::units<void> units_packet(float range_unit, std::uint32_t line_circle_count,
                                         std::uint32_t frame_circle_count, float systime_unit = 1e-7f)
{
    scanlib::units<void> u;
    u.f1 = range_unit;
    u.f2 = line_circle_count;
    u.f3 = frame_circle_count;
    u.f4 = systime_unit;
    return u;
}

// A header naming the type, build and serial texts and listing the ids
// that get one-word packet headers.
inline scanlib::header<void> header_packet(const std::string& type_id, const std::string& build,
                                           const std::string& serial,
                                           const std::vector<scanlib::package_id>& ids = {})
{
    scanlib::header<void> h;
    h.f1 = {};
    h.f2 = {};
    h.f3 = {};
    for (std::size_t i = 0; i < type_id.size() && i < 16; ++i) h.f1[i] = type_id[i];
    for (std::size_t i = 0; i < build.size() && i < 16; ++i) h.f2[i] = build[i];
    for (std::size_t i = 0; i < serial.size() && i < 16; ++i) h.f3[i] = serial[i];
    for (const auto& id : ids) {
        scanlib::header_record<void> r;
        r.r1 = static_cast<std::uint16_t>(id.sub);
        r.r2 = static_cast<std::uint16_t>(id.main);
        h.seq.push_back(r);
    }
    return h;
}

// Geometry of the simulated scanner: a wheel turning about y with four
// facets, the laser 0.2 m below its axis pointing up. Each facet faces down
// at the middle of its sweep (a slight tilt per facet offsets its line), so
// a sweep runs from one horizon through nadir to the other; the frame axis
// turns the scan plane about z.
struct wheel_geometry {
    std::array<float, 3> laser_origin{0.0f, 0.0f, -0.2f};
    std::array<float, 3> laser_direction{0.0f, 0.0f, 1.0f};
    std::array<float, 3> axis_origin{0.0f, 0.0f, 0.0f};
    std::array<float, 3> axis_direction{0.0f, 1.0f, 0.0f};
    std::int32_t line_angle_0 = 2048;
    float facet_dist = 0.05f;
    std::vector<float> facet_tilts{0.0f, 0.002f, -0.002f, 0.004f};
};

inline scanlib::device_geometry<void> wheel_packet(const wheel_geometry& g = {})
{
    scanlib::device_geometry<void> d;
    d.f1 = g.laser_origin;
    d.f2 = g.laser_direction;
    d.f3 = g.axis_origin;
    d.f4 = g.axis_direction;
    d.f5 = g.line_angle_0;
    d.f6 = 0;
    for (const float tilt : g.facet_tilts) {
        scanlib::device_geometry_record<void> r;
        r.r1 = tilt;
        r.r2 = 0.0f;
        r.r3 = -1.0f;
        r.r4 = g.facet_dist;
        d.seq.push_back(r);
    }
    return d;
}

// The wheel a device_geometry value record describes, on `base`'s units.
inline std::unique_ptr<scanlib::mirrorwheel> wheel_model(const scanlib::device_geometry<void>& d,
                                                         const scanlib::beamguide& base)
{
    auto w = std::make_unique<scanlib::mirrorwheel>(base);
    for (int i = 0; i < 3; ++i) {
        w->laser_origin[i] = d.f1[i];
        w->laser_direction[i] = d.f2[i];
        w->mirror_axis_origin[i] = d.f3[i];
        w->mirror_axis_direction[i] = d.f4[i];
    }
    w->line_angle_0 = d.f5;
    w->facets.clear();
    for (const auto& r : d.seq) w->facets.push_back({{r.r1, r.r2, r.r3}, r.r4});
    w->precompute();
    return w;
}

inline scanlib::echo<void> echo_packet(std::int32_t range_count, std::uint16_t amplitude = 100,
                                       std::int16_t reflectance = -50, std::uint16_t flags = 0,
                                       std::int16_t deviation = 3)
{
    scanlib::echo<void> e;
    e.f1 = range_count;
    e.f2 = amplitude;
    e.f3 = reflectance;
    e.f4 = flags;
    e.f5 = deviation;
    return e;
}

inline scanlib::laser_shot_2angles_hr<void> shot_hr_packet(std::uint64_t counter, std::uint32_t line_count,
                                                           std::uint32_t frame_count)
{
    scanlib::laser_shot_2angles_hr<void> s;
    s.f1 = counter;
    s.f2 = line_count & 0xFFFFFFu;
    s.f3 = frame_count;
    return s;
}

inline scanlib::laser_shot_2angles<void> shot_packet(std::uint32_t counter, std::uint32_t line_count,
                                                     std::uint32_t frame_count)
{
    scanlib::laser_shot_2angles<void> s;
    s.f1 = counter;
    s.f2 = line_count;
    s.f3 = frame_count;
    return s;
}

// ------------------------------------------------------------ simulated scan

// Range-ambiguity settings: zone (0: search the zones whose range lies
// between low and high), unambiguous range 300 m (500 kHz).
inline scanlib::mta_settings<void> mta_packet(std::uint8_t zone, float low, float high)
{
    scanlib::mta_settings<void> m;
    m.f1 = zone;
    m.f2 = low;
    m.f3 = high;
    m.f4 = 300.0f;
    return m;
}

// CRC channel 0 over the high-resolution shots and the echoes.
inline scanlib::crc32_header<void> crc_channel_packet()
{
    scanlib::crc32_header<void> h;
    h.f1 = 0;
    for (const auto& id : {id_of<scanlib::laser_shot_2angles_hr>(), id_of<scanlib::echo>()}) {
        scanlib::crc32_header_record<void> r;
        r.r1 = static_cast<std::uint16_t>(id.sub);
        r.r2 = static_cast<std::uint16_t>(id.main);
        h.seq.push_back(r);
    }
    return h;
}

// A table-form trigger, index = amplitude / 8 dB: strong echoes blind 2 m
// behind them.
inline scanlib::dyntrig<void> dyntrig_packet()
{
    scanlib::dyntrig<void> d;
    d.f1 = 0.0f;
    d.f2 = 8.0f;
    for (const float thr : {0.0f, 5.0f, 10.0f, 20.0f, 30.0f}) {
        scanlib::dyntrig_record<void> r;
        r.r1 = thr;
        r.r2 = 0.5f;
        r.r3 = 4.0f;
        r.r4 = thr / 2;
        r.r5 = 0.5f;
        r.r6 = 4.0f;
        d.seq.push_back(r);
    }
    return d;
}

struct scan_options {
    unsigned lines = 8;               // one facet sweep each
    unsigned shots_per_line = 64;
    double shot_rate = 500e3;         // shots per second
    double start_time = 0.95;         // internal time of the first shot, seconds
    double pps_interval = 1.0;        // seconds between PPS pulses (pulses at whole multiples)
    unsigned pps_pulses = 0;          // pulses sent at most; 0: all that fall into the scan
    std::uint64_t pps_day_time_us = 3600000000ull; // time of the pulse at internal time 0
    float range_unit = 0.00025f;      // metres per range count
    std::uint32_t line_circle_count = 16384;   // per wheel turn
    std::uint32_t frame_circle_count = 1u << 22;
    std::uint32_t frame_step = 1024;  // frame counts per line
    double height = 1.5;              // scanner above the ground plane, metres
    double wall = 8.0;                // wall plane at x = wall
    double max_range = 150.0;         // no echo beyond
    bool multiple_echoes = false;     // every shot that hits has two or three echoes
};

// High-resolution ticks per second at the default unit (1e-7 s / 2^19).
inline constexpr double hr_ticks_per_second = 5242880000000.0;

// Echo ranges, nearest first, of the beam (o, d) in the scene: the nearest of
// the ground and the wall, and, for some shots (for every shot with
// multiple_echoes), partial echoes in front of it.
inline std::vector<double> scene_ranges(const scan_options& opt, const double* o, const double* d,
                                        std::uint64_t shot_index)
{
    double r = 1e300;
    if (d[2] < -1e-9) r = std::min(r, (-opt.height - o[2]) / d[2]);
    if (d[0] > 1e-9) r = std::min(r, (opt.wall - o[0]) / d[0]);
    std::vector<double> out;
    if (!(r > 0.5 && r < opt.max_range)) return out;
    if (shot_index % 5 == 2) out.push_back(0.3 * r);
    if (shot_index % 3 == 1 || (opt.multiple_echoes && out.empty())) out.push_back(0.6 * r);
    out.push_back(r);
    return out;
}

// A scan: header, units, the wheel, measurement start, a counter sync, PPS
// pulses as the time passes them, lines of laser_shot_2angles_hr shots with
// 0 to 3 echoes each, line starts and stops, frame stop and measurement stop.
inline scan_builder simulated_scan(const scan_options& opt = {})
{
    scan_builder s;
    s.add(header_packet("VX-4F", "sim-1", "S0001",
                        {id_of<scanlib::units>(), id_of<scanlib::device_geometry>(), id_of<scanlib::meas_start>(),
                         id_of<scanlib::counter_sync>(), id_of<scanlib::pps_sync_hr>(),
                         id_of<scanlib::line_start_segment_1>(), id_of<scanlib::laser_shot_2angles_hr>(),
                         id_of<scanlib::echo>(), id_of<scanlib::line_stop>(), id_of<scanlib::frame_stop>(),
                         id_of<scanlib::meas_stop>()}));
    s.add(units_packet(opt.range_unit, opt.line_circle_count, opt.frame_circle_count));
    const auto geometry = wheel_packet();
    s.add(geometry);
    s.add<scanlib::meas_start>();

    // The model the point cloud builds from these packets, to aim the echoes.
    double origin[3] = {0, 0, 0};
    double direction[3] = {0, 0, 0};
    scanlib::beamguide base(origin, direction);
    base.range_unit = opt.range_unit;
    base.line_circle_count = opt.line_circle_count;
    base.frame_circle_count = opt.frame_circle_count;
    base.precompute();
    const auto wheel = wheel_model(geometry, base);
    const std::uint32_t facets = static_cast<std::uint32_t>(wheel->facets.size());
    const std::uint32_t ticks = opt.line_circle_count / facets;
    const std::uint32_t margin = ticks / 32;

    scanlib::counter_sync<void> cs;
    cs.f1 = static_cast<std::uint32_t>(std::fmod(opt.start_time * 1e7, 4294967296.0));
    cs.f2 = 0;
    s.add(cs);

    const std::uint64_t hr_mask = (std::uint64_t{1} << 49) - 1;
    std::uint64_t next_pulse = static_cast<std::uint64_t>(std::ceil(opt.start_time / opt.pps_interval));
    unsigned pulses = 0;
    std::uint64_t n = 0;
    for (unsigned line = 0; line < opt.lines; ++line) {
        s.add<scanlib::line_start_segment_1>();
        const std::uint32_t facet_base = (line % facets) * ticks;
        const std::uint32_t frame = line * opt.frame_step;
        for (unsigned j = 0; j < opt.shots_per_line; ++j, ++n) {
            const double t = opt.start_time + static_cast<double>(n) / opt.shot_rate;
            while (opt.pps_interval > 0 && next_pulse * opt.pps_interval <= t &&
                   (opt.pps_pulses == 0 || pulses < opt.pps_pulses)) {
                const double tp = next_pulse * opt.pps_interval;
                scanlib::pps_sync_hr<void> pps;
                pps.f1 = static_cast<std::uint64_t>(std::llround(tp * hr_ticks_per_second)) & hr_mask;
                pps.f2 = opt.pps_day_time_us + static_cast<std::uint64_t>(std::llround(tp * 1e6));
                s.add(pps);
                ++next_pulse;
                ++pulses;
            }
            const std::uint32_t span = ticks - 2 * margin;
            const std::uint32_t lc =
                facet_base + margin +
                (opt.shots_per_line > 1 ? static_cast<std::uint32_t>(std::uint64_t{span} * j / (opt.shots_per_line - 1))
                                        : span / 2);
            const auto counter = static_cast<std::uint64_t>(std::llround(t * hr_ticks_per_second)) & hr_mask;
            s.add(shot_hr_packet(counter, lc, frame));
            wheel->compute_beam_raw(lc, frame, 0);
            for (const double r : scene_ranges(opt, origin, direction, n)) {
                const auto count = static_cast<std::int32_t>(std::lround(r / opt.range_unit));
                s.add(echo_packet(count, static_cast<std::uint16_t>(200 + (n * 37 + count) % 3000),
                                  static_cast<std::int16_t>(-100 - static_cast<int>(n % 400)),
                                  static_cast<std::uint16_t>(n & 5u), static_cast<std::int16_t>(n % 20)));
            }
        }
        s.add<scanlib::line_stop>();
    }
    s.add<scanlib::frame_stop>();
    s.add<scanlib::meas_stop>();
    return s;
}

} // namespace testsupport
