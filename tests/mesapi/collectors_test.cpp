/*
 * Tests the two collectors, point3dstream_trafo and kqsstream_trafo, that turn point-cloud targets
 * into queued output records, along with the record_ring queue and the waveform flag. Each row of
 * the case table is pushed through record_of. That helper fills the collector's first target slot,
 * calls on_echo_transformed and pops the one record this queues. The conversion test then checks
 * the record's nanosecond time, 16-bit deviation, flags (with and without sync bits), attributes
 * and coordinates. Two further tests cover ring order across growth and wrap, and the flag that
 * on_wave sets on a shot's queued points.
 */
#include "fixture.hpp"

#include "trafo.hpp"

#include <cmath>
#include <limits>

namespace {

// One target as the point-cloud layer would hand it to the hook.
struct target_case {
    const char* what;
    double time;
    float deviation;
    scanlib::xyzset::echo_type type;
    bool sw;
    bool q0;
    bool q2;
    bool locked;
    std::uint32_t facet;
    std::uint32_t segment;
    // Expected record time. Negative and not-a-number times give 0, and 18446744073.709553 s gives
    // the uint64 maximum rather than wrapping.
    std::uint64_t time_ns;
    // Expected deviation: -1 gives 65535, 70000 gives 4464 (70000 - 65536), 3.7 truncates to 3,
    // and not-a-number or 3e9 give 0.
    std::uint16_t deviation_out;
    std::uint16_t point_flags;  // point stream collector, without the sync bits
    // Differs from point_flags where the table says so: pseudo and segment set no bit here,
    // quality bits give 0x0C only here, and the locked shot's facet 3, segment 7 gives 0x0300 here
    // against 0x0F00.
    std::uint16_t kqs_flags;    // multi-job collector, without the sync bits
};

// Inputs for the not-a-number time and deviation rows.
const double nan = std::numeric_limits<double>::quiet_NaN();
const float fnan = std::numeric_limits<float>::quiet_NaN();
const auto single = scanlib::xyzset::single;

const target_case cases[] = {
    {"1.5 s", 1.5, 0.0f, single, false, false, false, false, 0, 0, 1500000000u, 0, 0, 0},
    {"negative time", -2.0, 0.0f, single, false, false, false, false, 0, 0, 0, 0, 0, 0},
    {"2^64 ns", 18446744073.709553, 0.0f, single, false, false, false, false, 0, 0,
     std::numeric_limits<std::uint64_t>::max(), 0, 0, 0},
    {"time not a number", nan, 0.0f, single, false, false, false, false, 0, 0, 0, 0, 0, 0},
    {"deviation -1", 1.0, -1.0f, single, false, false, false, false, 0, 0, 1000000000u, 65535, 0, 0},
    {"deviation 70000", 1.0, 70000.0f, single, false, false, false, false, 0, 0, 1000000000u, 4464, 0, 0},
    {"deviation 3.7", 1.0, 3.7f, single, false, false, false, false, 0, 0, 1000000000u, 3, 0, 0},
    {"deviation not a number", 1.0, fnan, single, false, false, false, false, 0, 0, 1000000000u, 0, 0, 0},
    {"deviation beyond 32 bits", 1.0, 3e9f, single, false, false, false, false, 0, 0, 1000000000u, 0, 0, 0},
    {"first", 0.0, 0.0f, scanlib::xyzset::first, false, false, false, false, 0, 0, 0, 0, 1, 1},
    {"interior", 0.0, 0.0f, scanlib::xyzset::interior, false, false, false, false, 0, 0, 0, 0, 2, 2},
    {"last", 0.0, 0.0f, scanlib::xyzset::last, false, false, false, false, 0, 0, 0, 0, 3, 3},
    {"pseudo point", 0.0, 0.0f, scanlib::xyzset::pseudo, false, false, false, false, 0, 0, 0, 0, 0x10, 0},
    {"unknown kind", 0.0, 0.0f, static_cast<scanlib::xyzset::echo_type>(7), false, false, false, false, 0, 0, 0, 0,
     0, 0},
    {"software echo", 0.0, 0.0f, single, true, false, false, false, 0, 0, 0, 0, 0x20, 0x20},
    {"quality bits", 0.0, 0.0f, single, false, true, true, false, 0, 0, 0, 0, 0, 0x0C},
    {"facet 5", 0.0, 0.0f, single, false, false, false, false, 5, 0, 0, 0, 0x100, 0x100},
    {"segment 2", 0.0, 0.0f, single, false, false, false, false, 0, 2, 0, 0, 0x800, 0},
    {"locked shot", 0.0, 0.0f, single, false, false, false, true, 3, 7, 0, 0, 0x0F00, 0x0300},
};

// Runs one case through a collector and returns the single record it produced, leaving the queue
// empty for the next case.
template <class Collector>
typename Collector::data_t record_of(Collector& c, const target_case& k)
{
    // Value-initialized, so every target field not set below is zero.
    scanlib::target t{};
    t.vertex[0] = 1.0f;
    t.vertex[1] = -2.0f;
    t.vertex[2] = 3.5f;
    t.time = k.time;
    t.amplitude = 12.5f;
    t.reflectance = -3.25f;
    t.deviation = k.deviation;
    t.shot_value = 77.0f;
    t.sw_echo = k.sw;
    t.qual_flag0 = k.q0;
    t.qual_flag2 = k.q2;
    t.pps_locked = k.locked;
    t.facet = k.facet;
    t.segment = k.segment;
    // The collector is reused across cases, so the vector is grown only once and slot 0 is
    // overwritten each time.
    if (c.targets.size() < 1) c.targets.resize(1);
    c.targets[0] = t;
    c.target_count = 1;
    c.on_echo_transformed(k.type);
    // Every case must queue exactly one record; popping it keeps later cases from reading a stale
    // front.
    EXPECT_EQ(c.queue.size(), 1u);
    const auto d = c.queue.front();
    c.queue.pop_front();
    return d;
}

} // namespace

TEST(MesapiCollectors, ConversionsAndFlags)
{
    // Both collectors are built once per sync mode and then see every case in turn.
    for (const bool sync : {false, true}) {
        point3dstream_trafo point(sync);
        kqsstream_trafo multi(sync);
        for (const auto& k : cases) {
            SCOPED_TRACE(::testing::Message() << k.what << ", sync " << sync);
            // Sync mode adds 0x80, plus 0x40 for a locked shot. For example, the locked shot in
            // sync mode expects point flags 0x0F00 | 0xC0 = 0x0FC0.
            const std::uint16_t sync_bits = sync ? (k.locked ? 0xC0 : 0x80) : 0;
            const auto p = record_of(point, k);
            const auto m = record_of(multi, k);
            EXPECT_EQ(p.time, k.time_ns);
            EXPECT_EQ(m.time, k.time_ns);
            EXPECT_EQ(p.attributes.deviation, k.deviation_out);
            EXPECT_EQ(m.attributes.deviation, k.deviation_out);
            EXPECT_EQ(p.attributes.flags, k.point_flags | sync_bits);
            EXPECT_EQ(m.attributes.flags, k.kqs_flags | sync_bits);
            // Amplitude, reflectance and shot value must pass unchanged through both collectors.
            for (const auto* a : {&p.attributes, &m.attributes}) {
                EXPECT_EQ(a->amplitude, 12.5f);
                EXPECT_EQ(a->reflectance, -3.25f);
                EXPECT_EQ(a->rad, 77.0f);
            }
            EXPECT_EQ(p.xyz.x, 1.0f);
            EXPECT_EQ(p.xyz.y, -2.0f);
            EXPECT_EQ(m.xyz.z, 3.5f);
        }
    }
}

// The queue keeps its slots: after a first fill, records go round without
// growing it, in first-in-first-out order across the wrap.
TEST(MesapiCollectors, RingKeepsOrderAcrossGrowthAndWrap)
{
    record_ring<int> r;
    int next_in = 0, next_out = 0;
    for (int round = 0; round < 50; ++round) {
        // Pushes 1 + (round * 7 % 150) records. Round 21 pushes 148 and round 49 pushes 44, so the
        // ring grows in some rounds and shrinks in others.
        for (int i = 0; i < 1 + round * 7 % 150; ++i) r.push_back(next_in++);
        // from_back(0) must be the record just pushed.
        EXPECT_EQ(r.from_back(0), next_in - 1);
        // Drains down to round % 3 records, so each round starts with 0 to 2 leftovers and the
        // head moves around, which forces the wrap.
        while (r.size() > static_cast<std::size_t>(round % 3)) {
            ASSERT_EQ(r.front(), next_out++);
            r.pop_front();
        }
    }
}

// The waveform bit goes to the shot's points still queued, and only when the
// shot's waveform holds more than one wavelet and the queue holds them all.
TEST(MesapiCollectors, WaveformBit)
{
    struct wave_case {
        std::size_t wavelets;
        std::size_t taken;  // points a reader took before the shot ended
        std::uint16_t flag;
    };
    // No flag for 0 or 1 wavelets; 0x0008 for 2 or 3; none when one of the two points was taken
    // before the waveform arrived.
    for (const auto& c : {wave_case{0, 0, 0}, wave_case{1, 0, 0}, wave_case{2, 0, 0x0008}, wave_case{3, 0, 0x0008},
                          wave_case{2, 1, 0}}) {
        SCOPED_TRACE(::testing::Message() << c.wavelets << " wavelets, " << c.taken << " taken");
        point3dstream_trafo t(false);
        // Two targets of one shot, handed over as its first and last echo; each call queues one
        // record.
        t.targets.resize(2);
        for (std::uint64_t n = 1; n <= 2; ++n) {
            t.target_count = n;
            t.on_echo_transformed(n == 1 ? scanlib::xyzset::first : scanlib::xyzset::last);
        }
        // Simulates a reader taking points before the shot's waveform arrives.
        for (std::size_t i = 0; i < c.taken; ++i) t.queue.pop_front();
        scanlib::wave::waveform w;
        w.wavelets.resize(c.wavelets);
        t.on_wave(w);
        while (!t.queue.empty()) {
            EXPECT_EQ(t.queue.front().attributes.flags & 0x0008, c.flag);
            t.queue.pop_front();
        }
    }
}
