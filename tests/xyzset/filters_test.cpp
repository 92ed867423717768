// Echo filters of the point cloud: packet CRC channels, the notch filter and
// its angle tables, range ambiguity with the ring of recent shots, and the
// dynamic trigger.
#include "recorder.hpp"

#include "../support/frames.hpp"

#include <boost/crc.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <tuple>
#include <vector>

using testsupport::echo_packet;
using testsupport::scan_builder;
using testsupport::shot_hr_packet;
using testsupport::shot_packet;
using xyzset_test::recorder;

namespace {

// Quiet NaN, used below to check that interpolation passes NaN through rather than clamping it to
// the table.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
// 1/1024 m per range count.
constexpr float unit = 0.0009765625f;

// --------------------------------------------------------------------- CRC

// CRC-32, polynomial 0x04C11DB7, most significant bit first, register
// preset to all ones, no final inversion: one bit at a time.
std::uint32_t bitwise_crc(std::uint32_t reg, const unsigned char* bytes, std::size_t n)
{
    // Each byte goes into the top eight bits of the register, then eight single-bit shifts push it
    // out. The register is returned as it stands, so passing back an earlier result carries on the
    // same CRC over more data.
    for (std::size_t i = 0; i < n; ++i) {
        reg ^= std::uint32_t{bytes[i]} << 24;
        // When the bit about to leave is one, the shifted value is reduced by XOR with the
        // polynomial; when it is zero, the shift alone suffices.
        for (int b = 0; b < 8; ++b) reg = (reg & 0x80000000u) ? (reg << 1) ^ 0x04C11DB7u : reg << 1;
    }
    return reg;
}

// Feeds each 32-bit word most significant byte first: 0x31323334 goes in as 0x31, 0x32, 0x33,
// 0x34. That is why the check below can compare one word with the first four bytes of the text.
// The register carries over from word to word.
std::uint32_t word_crc(std::uint32_t reg, const std::vector<unsigned int>& words)
{
    for (const unsigned int w : words) {
        const unsigned char b[4] = {static_cast<unsigned char>(w >> 24), static_cast<unsigned char>(w >> 16),
                                    static_cast<unsigned char>(w >> 8), static_cast<unsigned char>(w)};
        reg = bitwise_crc(reg, b, 4);
    }
    return reg;
}

// The bitwise routine and Boost's table-driven CRC must give the same value on the same nine
// bytes. One word must also equal its four bytes in big-endian order.
TEST(crc, check_value_and_word_order)
{
    const std::string text = "123456789";
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    EXPECT_EQ(bitwise_crc(0xFFFFFFFFu, bytes, text.size()), 0x0376E6E7u);
    // Width 32, the same polynomial, initial value all ones, final XOR 0, and no reflection of
    // input or output: the parameters bitwise_crc implements.
    boost::crc_optimal<32, 0x04C11DB7, 0xFFFFFFFF, 0, false, false> table;
    table.process_bytes(bytes, text.size());
    EXPECT_EQ(table.checksum(), 0x0376E6E7u);
    EXPECT_EQ(word_crc(0xFFFFFFFFu, {0x31323334u}), bitwise_crc(0xFFFFFFFFu, bytes, 4));
}

// Records every CRC error callback as (channel, last accepted check number, failed check number)
// instead of acting on it, so a case can compare the whole sequence in order.
class crc_recorder : public recorder {
public:
    std::vector<std::tuple<unsigned, std::uint32_t, std::uint32_t>> errors;
    void on_crc32_error(std::uint16_t channel, std::uint32_t last_check, std::uint32_t failed_check) override
    {
        errors.emplace_back(channel, last_check, failed_check);
    }
};

// Each covered id goes in as a record of (sub, main), narrowed to 16 bits; the channel number is
// narrowed to 8 bits.
scanlib::crc32_header<void> crc_header(unsigned channel, const std::vector<scanlib::package_id>& ids)
{
    scanlib::crc32_header<void> h;
    h.f1 = static_cast<std::uint8_t>(channel);
    for (const auto& id : ids) {
        scanlib::crc32_header_record<void> r;
        r.r1 = static_cast<std::uint16_t>(id.sub);
        r.r2 = static_cast<std::uint16_t>(id.main);
        h.seq.push_back(r);
    }
    return h;
}

// A check packet for one channel, with its running number and the CRC value the reader compares
// with its own register.
scanlib::crc32_check<void> crc_check(unsigned channel, std::uint32_t number, std::uint32_t value)
{
    scanlib::crc32_check<void> c;
    c.f1 = static_cast<std::uint8_t>(channel);
    c.f2 = number;
    c.f3 = value;
    return c;
}

// Builds a stream whose checks carry the values a bitwise CRC gives over the
// packets as they are dispatched (a check marked wrong carries that value
// with its lowest bit flipped).
struct crc_stream {
    scan_builder s;
    // The ids each channel covers. Channels below a declared one exist with an empty list.
    std::map<unsigned, std::vector<scanlib::package_id>> channels;
    // Running register per channel, kept with the same keys as channels. An empty channel starts
    // at 0 and, covering nothing, only changes when a check resets it.
    std::map<unsigned, std::uint32_t> regs;

    // Both main and sub must match. channels.at would throw for an unknown channel, but feed only
    // asks about keys present in regs.
    bool covered(unsigned c, const scanlib::package_id& id) const
    {
        for (const auto& i : channels.at(c))
            if (i.main == id.main && i.sub == id.sub) return true;
        return false;
    }
    // Advances every channel that covers the packet's id by the words scan_builder::whole returns
    // for it. Packets added without passing through here leave the registers out of step with the
    // stream.
    void feed(const scanlib::tvk_packet& p)
    {
        for (auto& [c, reg] : regs)
            if (covered(c, p.id)) reg = word_crc(reg, scan_builder::whole(p));
    }
    template <class V>
    crc_stream& packet(const V& v)
    {
        // The CRC is taken over the stored packet at the back of the builder, not over the value
        // passed in.
        s.add(v);
        feed(s.packets.back());
        return *this;
    }
    crc_stream& header(unsigned c, const std::vector<scanlib::package_id>& ids)
    {
        // Creates channels 0 up to c that do not exist yet, with no ids, so that checks on lower
        // channels find a register.
        for (unsigned k = 0; k <= c; ++k)
            if (!channels.count(k)) channels[k] = {}, regs[k] = 0;
        s.add(crc_header(c, ids));
        // The header is fed to the channels as they stood before it. Only then does channel c take
        // its new id list and restart from all ones, so the header never enters its own channel's
        // new CRC.
        feed(s.packets.back());
        channels[c] = ids;
        regs[c] = 0xFFFFFFFFu;
        return *this;
    }
    // A check carrying the register as it stands before the check; a check
    // whose own type the channel covers enters the CRC first and so fails.
    crc_stream& check(unsigned c, std::uint32_t number, bool right = true)
    {
        // An unknown channel gets all ones. The "channel 7 undefined" case adds raw check packets
        // instead.
        std::uint32_t value = regs.count(c) ? regs[c] : 0xFFFFFFFFu;
        // A wrong check differs from the right value in exactly its lowest bit.
        if (!right) value ^= 1u;
        s.add(crc_check(c, number, value));
        // Other channels that cover the check's type take it into their CRC. Channel c's own
        // register is overwritten on the next line, since each check restarts that channel's CRC
        // from all ones.
        feed(s.packets.back());
        if (regs.count(c)) regs[c] = 0xFFFFFFFFu;
        return *this;
    }
};

using scanlib::package_id;
const package_id echo_id{42, 0};
const package_id shot_id{10, 2};

// One scenario: build writes the stream, and errors lists the callbacks expected, in order.
struct crc_case {
    const char* name;
    void (*build)(crc_stream&);
    std::vector<std::tuple<unsigned, std::uint32_t, std::uint32_t>> errors;
};

TEST(crc, channel_sequences)
{
    const crc_case cases[] = {
        {"right then wrong",
         [](crc_stream& s) {
             // Checks 1 and 2 match, so check 3 fails against last accepted number 2: error (0, 2,
             // 3).
             s.header(0, {echo_id}).packet(echo_packet(5)).check(0, 1).packet(echo_packet(6)).check(0, 2);
             s.packet(echo_packet(7)).check(0, 3, false);
         },
         {{0, 2, 3}}},
        {"two wrong in a row",
         [](crc_stream& s) {
             // Check 1 comes straight after the header. Check 3 fails, and because check 4 fails
             // as well, the last accepted number stays 2, giving (0, 2, 4).
             s.header(0, {echo_id}).check(0, 1).packet(echo_packet(6)).check(0, 2);
             s.packet(echo_packet(7)).check(0, 3, false).packet(echo_packet(8)).check(0, 4, false);
         },
         {{0, 2, 3}, {0, 2, 4}}},
        {"channel 2 first: 0 and 1 empty",
         [](crc_stream& s) {
             // Declaring channel 2 first creates channels 0 and 1 empty. Their first checks carry
             // 0 and their second checks all ones; neither produces an error.
             s.header(2, {echo_id}).check(0, 1).check(1, 1).packet(echo_packet(5)).check(0, 2).check(1, 2);
         },
         {}},
        {"channel 7 undefined",
         [](crc_stream& s) {
             // Checks on channel 7, which no header declares, carry arbitrary values and report
             // nothing.
             s.header(3, {echo_id}).packet(echo_packet(5));
             s.s.add(crc_check(7, 1, 1)).add(crc_check(7, 2, 2));
         },
         {}},
        {"a type in two channels",
         [](crc_stream& s) {
             // Channel 1 covers echoes and shots, channel 0 only echoes. Each keeps its own
             // register, so one wrong check per channel gives one error per channel.
             s.header(0, {echo_id}).header(1, {echo_id, shot_id}).check(0, 1).check(1, 1);
             s.packet(shot_packet(1, 2, 3)).packet(echo_packet(9)).check(0, 2).check(1, 2);
             s.packet(echo_packet(10)).check(0, 3, false).check(1, 3, false);
         },
         {{0, 2, 3}, {1, 2, 3}}},
        {"a check covered by its own channel enters it before the comparison",
         [](crc_stream& s) {
             // Channel 0 also covers the check's own id. Check 2 carries a register that leaves
             // out check 1, while the reader has taken check 1 into its CRC, so check 2 fails with
             // (0, 1, 2).
             s.header(0, {echo_id, package_id{50, 0}}).check(0, 1).packet(echo_packet(5)).check(0, 2);
         },
         {{0, 1, 2}}},
        {"the first check only synchronises: its value is not compared and the CRC restarts",
         [](crc_stream& s) {
             // Check 1 carries a wrong value yet reports nothing. Check 2 matches, and check 3
             // then fails against 2.
             s.header(0, {echo_id}).packet(echo_packet(5)).check(0, 1, false).packet(echo_packet(6)).check(0, 2);
             s.packet(echo_packet(7)).check(0, 3, false);
         },
         {{0, 2, 3}}},
        {"the first check's number is the last accepted one",
         [](crc_stream& s) { s.header(0, {echo_id}).check(0, 5, false).check(0, 6, false); }, {{0, 5, 6}}},
    };
    // Each case dispatches into a fresh recorder, so no CRC state passes from one case to the
    // next.
    for (const auto& c : cases) {
        crc_stream s;
        c.build(s);
        crc_recorder r;
        s.s.dispatch(r);
        EXPECT_EQ(r.errors, c.errors) << c.name;
    }
}

TEST(crc, scan_with_checks_reads_back_and_one_flipped_bit_is_one_error)
{
    testsupport::scan_options opt;
    // Three lines of 40 shots give enough packets for more than ten checks at one check per 17
    // packets.
    opt.lines = 3;
    opt.shots_per_line = 40;
    const scan_builder scan = testsupport::simulated_scan(opt);
    crc_stream s;
    s.header(0, {echo_id, package_id{67, 0}});
    std::uint32_t number = 0;
    std::size_t flip_at = 0;
    for (const auto& p : scan.packets) {
        // Packets from the simulated scan are already encoded. They are copied into the stream as
        // they are and fed by hand.
        s.s.packets.push_back(p);
        s.feed(p);
        // Remembers the first echo packet (main id 42) after check 4. A bit flipped there falls
        // inside the span that check 5 covers.
        if (flip_at == 0 && number == 4 && p.id.main == 42) flip_at = s.s.packets.size() - 1;
        // The size counted here includes check packets already added, since check pushes into the
        // same builder.
        if (s.s.packets.size() % 17 == 0) s.check(0, ++number);
    }
    // A last check closes the span after the final multiple of 17.
    s.check(0, ++number);
    ASSERT_GT(number, 10u);
    ASSERT_NE(flip_at, 0u);

    // The unmodified stream must pass every check and still produce points.
    crc_recorder clean;
    s.s.dispatch(clean);
    EXPECT_TRUE(clean.errors.empty());
    EXPECT_FALSE(clean.emitted.empty());

    // Works on a copy, so the stream with correct checks stays intact.
    scan_builder flipped = s.s;
    auto& p = flipped.packets[flip_at];
    std::vector<unsigned int> words(p.begin, p.end);
    words[0] ^= 0x10u;
    // Rebuilds the packet with bit 4 of its first word flipped and its id kept. Its CRC now
    // differs while the carried check values do not.
    p = scanlib::tvk_packet(p.id, words.data(), words.data() + words.size());
    crc_recorder bad;
    flipped.dispatch(bad);
    ASSERT_EQ(bad.errors.size(), 1u);
    // Only check 5 fails, reported against last accepted 4. Check 6 matches again, which shows the
    // register restarts after a failed check too.
    EXPECT_EQ(bad.errors[0], std::make_tuple(0u, 4u, 5u));
}

// ------------------------------------------------------------------- notch

scan_builder metres() { return scan_builder().add(testsupport::units_packet(unit, 1024, 1024)); }

// The range counts of the echoes that pass, for echoes (count, amplitude)
// after one counter-timed shot.
std::vector<int> passing(recorder& r, scan_builder s, const std::vector<std::pair<int, int>>& echoes,
                         std::uint32_t line_count = 0)
{
    // line_count lets the angle-table tests choose which entry of the circle applies.
    s.add(shot_packet(100, line_count, 0));
    for (const auto& [c, a] : echoes) s.add(echo_packet(c, static_cast<std::uint16_t>(a)));
    s.add<scanlib::meas_stop>();
    s.dispatch(r);
    std::vector<int> out;
    // Emitted ranges are in metres. Dividing by 1/1024 and rounding turns them back into the
    // counts the echoes were given with.
    for (const auto& t : r.emitted) out.push_back(static_cast<int>(std::lround(t.echo_range / unit)));
    return out;
}

// The window bounds in metres and the amplitude limit; the reader converts them to counts.
scanlib::notch_filter<void> notch_packet(float lo, float hi, float amplitude)
{
    scanlib::notch_filter<void> n;
    n.f1 = lo;
    n.f2 = hi;
    n.f3 = amplitude;
    return n;
}

// Echoes around the window (10 m, 20 m, 5 dB) = counts 10240 to 20480,
// amplitude counts up to 500.
const std::vector<std::pair<int, int>> around = {{10239, 500}, {10240, 500}, {15000, 501},
                                                 {20480, 0},   {20481, 0},   {15000, 400}};

TEST(notch, callers_window_converted_before_the_next_shot_and_kept_over_packets)
{
    {
        recorder r;
        r.set_notch_filter(10, 20, 5);
        // Both ends belong to the window: 10240 and 20480 are dropped, while 10239 and 20481 pass.
        // At 15000 only amplitude 501 exceeds the 500 limit.
        EXPECT_EQ(passing(r, metres(), around), (std::vector<int>{10239, 15000, 20481}));
    }
    {
        recorder r;
        r.set_notch_filter(10, 20, 5);
        auto s = metres();
        // A notch_filter packet later in the stream leaves the caller's window in force; the
        // maximum remains 20 m.
        s.add(notch_packet(0, 1, 1));
        EXPECT_EQ(passing(r, s, around), (std::vector<int>{10239, 15000, 20481}));
        EXPECT_TRUE(r.notch_units_known);
        EXPECT_FLOAT_EQ(r.notch_range_max, 20.0f);
    }
    {
        recorder r;
        auto s = metres();
        // With no caller window, the packet's own window gives the same counts.
        s.add(notch_packet(10, 20, 5));
        EXPECT_EQ(passing(r, s, around), (std::vector<int>{10239, 15000, 20481}));
    }
}

TEST(notch, bounds_saturate_and_nan_notches_nothing)
{
    const float inf = std::numeric_limits<float>::infinity();
    // Huge or infinite bounds drop every echo. A NaN bound, a NaN amplitude, or range unit 0
    // (making the conversion 0 / 0) drops none.
    const struct {
        float unit, lo, hi, amplitude;
        std::size_t passing;
    } cases[] = {
        {unit, -1e30f, 1e30f, 1e9f, 0},                       // everything notched
        {unit, -inf, inf, inf, 0},
        {unit, std::nanf(""), 20, 5, around.size()},          // NaN bound
        {unit, 10, 20, std::nanf(""), around.size()},
        {0.0f, 0, 20, 5, around.size()},                      // range unit 0: 0 / 0
    };
    for (const auto& c : cases) {
        recorder r;
        r.set_notch_filter(c.lo, c.hi, c.amplitude);
        scan_builder s;
        s.add(testsupport::units_packet(c.unit, 1024, 1024));
        EXPECT_EQ(passing(r, s, around).size(), c.passing) << c.lo << " " << c.hi << " " << c.unit;
    }
}

// Values are linear between points and extrapolated beyond the last (20 gives 200). Below the
// first point they hold at the first value (-1 and minus infinity give 0). NaN input or an empty
// table gives NaN, and a single point is a constant.
TEST(notch, interpolate)
{
    const std::vector<std::pair<double, double>> t = {{0, 0}, {10, 100}};
    EXPECT_DOUBLE_EQ(scanlib::interpolate(5, t), 50);
    EXPECT_DOUBLE_EQ(scanlib::interpolate(-1, t), 0);
    EXPECT_DOUBLE_EQ(scanlib::interpolate(0, t), 0);
    EXPECT_DOUBLE_EQ(scanlib::interpolate(10, t), 100);
    EXPECT_DOUBLE_EQ(scanlib::interpolate(20, t), 200);
    EXPECT_DOUBLE_EQ(scanlib::interpolate(-std::numeric_limits<double>::infinity(), t), 0);
    EXPECT_TRUE(std::isnan(scanlib::interpolate(nan, t)));
    EXPECT_TRUE(std::isnan(scanlib::interpolate(1, {})));
    EXPECT_DOUBLE_EQ(scanlib::interpolate(7, {{1, 3}}), 3);
}

// Builds calibration table id from integer pairs narrowed to 16 bits. y_scale scales the second
// values, so 0.1 turns 100 and 460 into the 10 and 46 m the comment below reads.
scanlib::calib_table<void> calib(std::uint16_t id, double y_scale, std::vector<std::pair<int, int>> pairs)
{
    scanlib::calib_table<void> c;
    c.f1 = id;
    c.f2 = 1.0;
    c.f3 = 0.0;
    c.f4 = y_scale;
    c.f5 = 0.0;
    for (const auto& [x, y] : pairs) {
        scanlib::calib_table_record<void> r;
        r.r1 = static_cast<std::int16_t>(x);
        r.r2 = static_cast<std::int16_t>(y);
        c.seq.push_back(r);
    }
    return c;
}

// A circle of 1024 line counts: entries 0 to 4 at 0, 90, ..., 360 degrees.
// Centre 10 + angle / 10 m; half-width 0.5 x 8 + 0.1 = 4.1 m; limit
// 1 + 2 x 4 + 1 = 10 dB = 1000 counts.
scan_builder angle_tables(bool with_15 = true)
{
    // The units packet and scan wheel come first, then tables 20, 21 and 14. with_15 false leaves
    // out table 15 so the fault test can provoke the missing-table error.
    scan_builder s = metres();
    s.add(testsupport::wheel_packet());
    s.add(calib(20, 0.1, {{0, 100}, {360, 460}}));
    s.add(calib(21, 1.0, {{0, 1}, {360, 1}}));
    s.add(calib(14, 0.5, {{0, 1}, {10, 1}}));
    if (with_15) s.add(calib(15, 1.0, {{0, 2}, {10, 2}}));
    return s;
}

TEST(notch, angle_tables_from_calibration_tables)
{
    // Line count 300 lies in entry 1, whose window is 14.9 x 1024 = 15257.6 and 23.1 x 1024 =
    // 23654.4, rounded to 15258 and 23654. So 15257 and 23655 pass, and so does 20000, whose
    // amplitude 1001 is over the 1000 limit.
    recorder r;
    // Entry 1 (line counts 256 to 511): centre 19 m, window 14.9 to 23.1 m.
    const auto out = passing(r, angle_tables(), {{15257, 1000}, {15258, 1000}, {23654, 1000}, {23655, 1000},
                                                 {20000, 1001}},
                             300);
    // 1 while the tables drive the notch; the caller-window case below expects 0.
    EXPECT_EQ(r.angle_notch_mode, 1);
    ASSERT_EQ(r.notch_min_table.size(), 5u);
    // Entry i is centred at 10 + 9 i m with half-width 4.1 m. Entry 0's minimum is 5.9 x 1024 =
    // 6041.6, rounded to 6042.
    EXPECT_EQ(r.notch_min_table, (std::vector<std::int32_t>{6042, 15258, 24474, 33690, 42906}));
    EXPECT_EQ(r.notch_max_table, (std::vector<std::int32_t>{14438, 23654, 32870, 42086, 51302}));
    EXPECT_EQ(r.notch_amplitude_table, (std::vector<std::uint16_t>(5, 1000)));
    EXPECT_EQ(out, (std::vector<int>{15257, 23655, 20000}));

    // Line counts beyond the circle take the last entry.
    recorder beyond;
    // Line count 5000 is past 1024, so entry 4 applies: its minimum 42906 is notched, and 42905
    // just below it passes.
    EXPECT_EQ(passing(beyond, angle_tables(), {{42905, 10}, {42906, 10}}, 5000), (std::vector<int>{42905}));

    // The caller's window stays in force.
    recorder user;
    user.set_notch_filter(1, 2, 1);
    // With a caller window of 1 to 2 m and 1 dB the tables are ignored. 15258, inside entry 1's
    // window, passes, and 1500 at amplitude 10 is dropped.
    EXPECT_EQ(passing(user, angle_tables(), {{15258, 1000}, {1500, 10}}, 300), (std::vector<int>{15258}));
    EXPECT_EQ(user.angle_notch_mode, 0);
}

TEST(notch, missing_table_fails_at_the_measurement_start)
{
    // Tables 20, 21 and 14 without 15 are accepted one by one. The inconsistency is only raised
    // when the first shot starts the measurement.
    recorder r;
    scan_builder s = angle_tables(false);
    s.add(shot_packet(100, 0, 0));
    try {
        s.dispatch(r);
        FAIL() << "no exception";
    } catch (const scanlib::scanlib_exception& e) {
        // is_fault matches the source path, the line and the message of the exception text.
        EXPECT_TRUE(testsupport::is_fault(
            e.what(), "scanlib/src/xyzset", 598,
            "xyzset::on_check_parameters_before_measurement_starting: inconsistent angle notchfilter tables"))
            << e.what();
    }
}

TEST(notch, utc_shots_drop_only_range_and_amplitude_zero)
{
    recorder r;
    scan_builder s;
    scanlib::laser_shot_utctime_origin_direction<void> shot{};
    s.add(shot);
    // Of range 0 with amplitude 0, range 0 alone, amplitude 0 alone and an ordinary echo, only the
    // first is dropped.
    s.add(echo_packet(0, 0)).add(echo_packet(0, 1)).add(echo_packet(5, 0)).add(echo_packet(700, 9));
    s.add<scanlib::meas_stop>();
    s.dispatch(r);
    EXPECT_EQ(r.emitted.size(), 3u);
}

// ------------------------------------------------------------ range ambiguity

// Records the time of every shot.
class mta_recorder : public recorder {
public:
    // Times in arrival order, so index i is the i-th shot dispatched.
    std::vector<double> shot_times;
    std::vector<std::vector<scanlib::target>> zone_emitted;
    void on_shot() override { shot_times.push_back(shot_time); }
    void on_echo_transformed(echo_type type) override
    {
        recorder::on_echo_transformed(type);
        // For each extra zone, copies the target just produced (index target_count - 1), so each
        // zone keeps one target per transformed echo.
        zone_emitted.resize(zone_targets.size());
        for (std::size_t z = 0; z < zone_targets.size(); ++z)
            zone_emitted[z].push_back(zone_targets[z][target_count - 1]);
    }
    // Distance covered in j shot steps: half the group velocity times the high-resolution time
    // unit times j x step. The check at the end of zone_resolution puts d(1) near 600 m.
    double d(unsigned j) const { return 0.5 * group_velocity * systime_hr_unit * static_cast<double>(j) * step; }
    static constexpr std::uint64_t step = 20971520; // about 600 m per shot
};

// Zone, search window low and high in metres, and unambiguous range. As the cases use it, zone 0
// with a window searches, and a nonzero zone is fixed.
scanlib::mta_settings<void> mta(std::uint8_t zone, float low, float high, float unambiguous)
{
    scanlib::mta_settings<void> m;
    m.f1 = zone;
    m.f2 = low;
    m.f3 = high;
    m.f4 = unambiguous;
    return m;
}

// `shots` shots step ticks apart, then the echoes (range counts in metres).
scan_builder mta_shots(scan_builder s, unsigned shots, std::initializer_list<int> echoes)
{
    // Shot times rise by step from 1000000. The echoes all follow the last shot.
    for (unsigned i = 0; i < shots; ++i) s.add(shot_hr_packet(1000000 + i * mta_recorder::step, 0, 0));
    for (const int e : echoes) s.add(echo_packet(e));
    return s;
}

TEST(mta, zone_resolution)
{
    // Three shots then a line_stop. The case adds one more shot, so the shot one back lies before
    // the stop.
    scan_builder stop_then_shot = mta_shots(scan_builder().add(mta(2, 0, 0, 600)), 3, {});
    stop_then_shot.add<scanlib::line_stop>();
    scan_builder search_after_stop = mta_shots(scan_builder().add(mta(0, 400, 900, 600)), 3, {});
    search_after_stop.add<scanlib::line_stop>();
    // Two mta_settings_3 packets differing only in field 7: 1 leaves the echo in zone 0 of the
    // last shot, 2 moves it one shot back.
    scanlib::mta_settings_3<void> off{};
    off.f1 = 2;
    off.f4 = 600;
    off.f7 = 1;
    scanlib::mta_settings_3<void> on = off;
    on.f7 = 2;

    // Fixed zone 2 reports mta_zone 1 at 30 + 600 = 630 m, with shot 1's time. -5 m reaches one
    // zone further: 1195 m from shot 0. Searching 400 to 900 m moves 100 m to 700 m. Neither 100,
    // 700 nor 1300 m falls in 4000 to 4100 m, so that echo is dropped.
    const struct {
        const char* name;
        scan_builder packets;
        int range;
        bool dropped;
        unsigned zone;
        int shot;        // index of the shot whose time the target carries; -1 NaN
        bool nan_range;
    } cases[] = {
        {"fixed zone 2, 30 m", mta_shots(scan_builder().add(mta(2, 0, 0, 600)), 3, {30}), 30, false, 1, 1, false},
        {"fixed zone 2, -5 m", mta_shots(scan_builder().add(mta(2, 0, 0, 600)), 3, {-5}), -5, false, 2, 0, false},
        {"search 400-900, 100 m", mta_shots(scan_builder().add(mta(0, 400, 900, 600)), 3, {100}), 100, false, 1, 1,
         false},
        {"search, nothing in the window", mta_shots(scan_builder().add(mta(0, 4000, 4100, 600)), 3, {100}), 100,
         true, 0, 0, false},
        {"fixed zone 2 after line_stop", mta_shots(stop_then_shot, 1, {30}), 30, false, 1, -1, true},
        {"search after line_stop", mta_shots(search_after_stop, 1, {500, 100}), 500, false, 0, 3, false},
        {"mta_settings_3, field 7 = 1", mta_shots(scan_builder().add(off), 3, {30}), 30, false, 0, 2, false},
        {"mta_settings_3, field 7 = 2", mta_shots(scan_builder().add(on), 3, {30}), 30, false, 1, 1, false},
    };
    for (const auto& c : cases) {
        mta_recorder r;
        scan_builder s = c.packets;
        s.add<scanlib::meas_stop>();
        s.dispatch(r);
        if (c.dropped) {
            EXPECT_TRUE(r.emitted.empty()) << c.name;
            continue;
        }
        // After line_stop the fixed zone gives a NaN range and time. The search keeps 500 m in
        // zone 0 of shot 3 and drops 100 m, so one target is emitted per case.
        ASSERT_EQ(r.emitted.size(), 1u) << c.name;
        const auto& t = r.emitted[0];
        EXPECT_EQ(t.mta_zone, c.zone) << c.name;
        if (c.nan_range) {
            EXPECT_TRUE(std::isnan(t.echo_range) && std::isnan(t.vertex[2])) << c.name;
        } else {
            // The measured range plus d(zone), one shot step's distance per zone back.
            EXPECT_NEAR(t.echo_range, c.range + r.d(c.zone), 1e-6) << c.name;
        }
        if (c.shot < 0)
            EXPECT_TRUE(std::isnan(t.time)) << c.name;
        else
            EXPECT_EQ(t.time, r.shot_times.at(static_cast<std::size_t>(c.shot))) << c.name;
    }
    EXPECT_NEAR(mta_recorder().d(1), 600.0, 0.01);
}

TEST(mta, pulse_position_packets)
{
    recorder r;
    scanlib::m_sequence_mta<void> m{};
    m.f1 = 3;
    scan_builder().add(m).dispatch(r);
    // Field 1 = 3 gives two modulation amplitudes and three intervals, the last of them NaN.
    EXPECT_EQ(r.pulse_num_mod_ampl, 2u);
    ASSERT_EQ(r.ppm_intervals.size(), 3u);
    EXPECT_TRUE(std::isnan(r.ppm_intervals[2]));

    scanlib::pulse_position_modulation_1<void> p{};
    p.f1 = 5;
    p.f2 = 4;
    p.f3 = 1;
    p.f4 = 7;
    for (const float v : {1.5f, 2.5f, 3.5f}) {
        scanlib::pulse_position_modulation_1_record<void> e;
        e.r1 = v;
        p.seq.push_back(e);
    }
    // The same recorder takes the second packet, whose values replace the first packet's amplitude
    // count and intervals.
    scan_builder().add(p).dispatch(r);
    EXPECT_EQ(r.pulse_num_mod_ampl, 4u);
    EXPECT_EQ(r.pulse_code_phase_mode, 1u);
    EXPECT_EQ(r.pulse_phase_step, 7u);
    EXPECT_EQ(r.ppm_intervals, (std::vector<double>{1.5, 2.5, 3.5}));
}

TEST(mta, rangegate_sizes_the_ring_up_to_the_cap)
{
    // The packet's zone 1 keeps two shots; the caller's gate 1700-1900 m at
    // 600 m per zone needs four back.
    {
        mta_recorder r;
        // 100 + 3 x 600 = 1900 m is the only candidate in the gate, so zone 3 applies. That
        // reaches shot 1 of the five shots sent, further back than packet zone 1 alone keeps.
        r.set_rangegate(0, 1700, 1900);
        scan_builder s = mta_shots(scan_builder().add(mta(1, 0, 0, 600)), 5, {100});
        s.add<scanlib::meas_stop>();
        s.dispatch(r);
        ASSERT_EQ(r.emitted.size(), 1u);
        EXPECT_EQ(r.emitted[0].mta_zone, 3u);
        EXPECT_NEAR(r.emitted[0].echo_range, 100 + r.d(3), 1e-6);
    }
    {
        mta_recorder r;
        scan_builder s = mta_shots(scan_builder().add(mta(1, 0, 0, 600)), 5, {});
        s.dispatch(r);
        r.set_rangegate(0, 1700, 1900);
        // A gate set between two dispatches, after the packet, has the same effect for the shots
        // that follow.
        mta_shots(scan_builder(), 4, {100}).add<scanlib::meas_stop>().dispatch(r);
        ASSERT_EQ(r.emitted.size(), 1u);
        EXPECT_EQ(r.emitted[0].mta_zone, 3u);
    }
    // Zones and limits beyond the cap end at 65536 entries.
    const struct {
        unsigned zone;
        double far_limit;
        float unambiguous;
        int range;
        bool nan_range;
    } caps[] = {
        {0xFFFFFFFFu, 0, 600, 30, true},
        {0, 1e300, 600, 30, false},
        {0, 900, 0, 30, false},
        {65535, 0, 600, -5, true},
    };
    for (const auto& c : caps) {
        mta_recorder r;
        r.set_rangegate(c.zone, 0, c.far_limit);
        scan_builder s = mta_shots(scan_builder().add(mta(1, 0, 0, c.unambiguous)), 3, {c.range});
        s.add<scanlib::meas_stop>();
        s.dispatch(r);
        ASSERT_EQ(r.emitted.size(), 1u) << c.zone;
        EXPECT_EQ(std::isnan(r.emitted[0].echo_range), c.nan_range) << c.zone;
    }
}

TEST(mta, extra_zones)
{
    // With processing: zone 1 and 2 besides the fixed main zone 1; the packet
    // would size the ring for zone 1 only.
    {
        mta_recorder r;
        // Packet zone 1 is the current shot, reported as mta_zone 0, just as packet zone 2 became
        // mta_zone 1 above. Extra zone 1 repeats it at 30 m, and extra zone 2 gives mta_zone 1 at
        // 630 m with shot 1's time.
        r.set_multi_mta_zones({1, 2}, 1, 0, 0);
        scan_builder s = mta_shots(scan_builder().add(mta(1, 0, 0, 600)), 3, {30});
        s.add<scanlib::meas_stop>();
        s.dispatch(r);
        ASSERT_EQ(r.emitted.size(), 1u);
        ASSERT_EQ(r.zone_emitted.size(), 2u);
        EXPECT_EQ(r.emitted[0].mta_zone, 0u);
        EXPECT_DOUBLE_EQ(r.emitted[0].echo_range, 30);
        EXPECT_EQ(r.emitted[0].time, r.shot_times[2]);
        EXPECT_DOUBLE_EQ(r.zone_emitted[0][0].echo_range, 30);
        EXPECT_EQ(r.zone_emitted[1][0].mta_zone, 1u);
        EXPECT_NEAR(r.zone_emitted[1][0].echo_range, 30 + r.d(1), 1e-6);
        EXPECT_EQ(r.zone_emitted[1][0].time, r.shot_times[1]);
    }
    // Without processing: the zones' targets are NaN and the main target is
    // the one made without extra zones.
    {
        // The same two-shot stream runs with and without extra zones, the second argument being 0.
        // The recorder without them is the reference for the main target.
        const scan_builder s = mta_shots(testsupport::scan_builder().add(testsupport::units_packet(unit, 360, 360)),
                                         2, {30000})
                                   .add<scanlib::meas_stop>();
        mta_recorder plain;
        s.dispatch(plain);
        mta_recorder r;
        r.set_multi_mta_zones({1, 3}, 0, 0, 0);
        s.dispatch(r);
        ASSERT_EQ(r.emitted.size(), 1u);
        const auto& a = plain.emitted[0];
        const auto& b = r.emitted[0];
        EXPECT_EQ(a.echo_range, b.echo_range);
        EXPECT_EQ(a.time, b.time);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(a.vertex[i], b.vertex[i]);
        for (const auto& z : r.zone_emitted) {
            ASSERT_EQ(z.size(), 1u);
            EXPECT_TRUE(std::isnan(z[0].echo_range) && std::isnan(z[0].vertex[0]) && std::isnan(z[0].time));
        }
    }
}

// ---------------------------------------------------------- dynamic trigger

scanlib::dyntrig<void> table_trigger()
{
    // One row with offset 0 and scale 10: thra1 20, del1 1, dec1 2. The second-half fields stay 0.
    scanlib::dyntrig<void> d{};
    d.f1 = 0.0f;
    d.f2 = 10.0f;
    scanlib::dyntrig_record<void> row{};
    row.r1 = 20.0f;
    row.r2 = 1.0f;
    row.r3 = 2.0f;
    d.seq.push_back(row);
    return d;
}

// One shot with echoes (range in metres, amplitude in hundredths), closed.
recorder& run_shot(recorder& r, scan_builder s, std::initializer_list<std::pair<int, int>> echoes)
{
    s.add(shot_packet(100, 0, 0));
    for (const auto& [range, amplitude] : echoes) s.add(echo_packet(range, static_cast<std::uint16_t>(amplitude)));
    s.add<scanlib::meas_stop>();
    s.dispatch(r);
    return r;
}

std::vector<bool> marked(const recorder& r)
{
    std::vector<bool> m;
    // Marked echoes are still emitted; a target counts as marked when its range and a vertex
    // coordinate are both NaN.
    for (const auto& t : r.emitted) m.push_back(std::isnan(t.echo_range) && std::isnan(t.vertex[1]));
    return m;
}

TEST(dyntrig, table_form)
{
    const scan_builder s = scan_builder().add(table_trigger());
    recorder a;
    // The later echo at 52 m has limit 20 - 2 x (2 - 1) = 18, so 15 is marked. The earlier echo at
    // 48 m faces the all-zero second half and is not.
    run_shot(a, s, {{48, 1500}, {50, 4000}, {52, 1500}});
    EXPECT_EQ(marked(a), (std::vector<bool>{false, false, true}));
    EXPECT_EQ(a.trace(), "shot first interior last end");
    recorder weak;
    // 19 exceeds the limit of 18 and stays unmarked.
    run_shot(weak, s, {{50, 4000}, {52, 1900}});
    EXPECT_EQ(marked(weak), (std::vector<bool>{false, false}));

    // Tables of unequal length mark nothing.
    recorder b;
    b.del2.clear();
    scan_builder().add(table_trigger()).dispatch(b);
    // The packet fills the recorder's tables; removing the last dec2 entry afterwards leaves them
    // of unequal length.
    b.dec2.pop_back();
    run_shot(b, {}, {{50, 4000}, {52, 1500}});
    EXPECT_EQ(marked(b), (std::vector<bool>{false, false}));

    // While active, a shot without echoes emits nothing.
    recorder c;
    auto empty_shot = scan_builder().add(table_trigger());
    scanlib::laser_shot_2angles_rad<void> rad{};
    // A shot with no echoes before meas_stop: only shot and end are traced, and no empty target is
    // emitted.
    empty_shot.add(rad).add<scanlib::meas_stop>();
    empty_shot.dispatch(c);
    EXPECT_EQ(c.trace(), "shot end");
}

scanlib::dyntrig_post<void> post_table(std::uint8_t m, const std::vector<float>& values)
{
    scanlib::dyntrig_post<void> d{};
    // f1 is 2 in every use here. The values are the flat rows described in the next test, five
    // floats per row.
    d.f1 = m;
    for (const float v : values) {
        scanlib::dyntrig_post_record<void> r;
        r.r1 = v;
        d.seq.push_back(r);
    }
    return d;
}

TEST(dyntrig, two_dimensional_form)
{
    // Rows: amplitude, (gap, threshold) of columns 0 and 1. A strong echo of
    // 20 sits half-way (w = 0.5): gaps 0 and 15; at a gap of 6 m, v = 0.4 and
    // the threshold is 0.6 x 7 + 0.4 x 1 = 4.6.
    const scan_builder s = scan_builder().add(post_table(2, {10, 0, 5, 10, 1, 30, 0, 9, 20, 1}));
    recorder a;
    // 4.5 lies under the 4.6 threshold and is marked, 4.7 is not; the echo 20 m behind and the
    // strong echo itself stay unmarked.
    run_shot(a, s, {{100, 2000}, {106, 450}, {106, 470}, {120, 100}});
    EXPECT_EQ(marked(a), (std::vector<bool>{false, true, false, false}));
    // Set once the post table is loaded.
    EXPECT_TRUE(a.dyntrig_prepost);

    // Strong amplitudes below the first or at the last axis value mark nothing.
    for (const int strong : {500, 3000}) {
        recorder b;
        run_shot(b, s, {{100, strong}, {106, 10}});
        EXPECT_EQ(marked(b), (std::vector<bool>{false, false})) << strong;
    }
}

TEST(dyntrig, malformed_tables_are_wrapped)
{
    // 14 floats do not split into rows of 1 + 2 x 2 = 5 as the 10-float tables above do. 5 floats
    // make a single row, which the reader rejects as too small.
    const struct {
        bool pre;
        std::size_t floats;
        unsigned line;
        const char* text;
    } cases[] = {
        {true, 14, 1273, "xyzset::on_dyntrig_pre: dynamic_trigger: inconsistent table dimensions"},
        {true, 5, 1273, "xyzset::on_dyntrig_pre: dynamic_trigger: table too small"},
        {false, 14, 1287, "xyzset::on_dyntrig_post: dynamic_trigger: inconsistent table dimensions"},
    };
    for (const auto& c : cases) {
        scan_builder s;
        if (c.pre) {
            scanlib::dyntrig_pre<void> d{};
            d.f1 = 2;
            for (std::size_t k = 0; k < c.floats; ++k) {
                scanlib::dyntrig_pre_record<void> e;
                e.r1 = 1.0f;
                d.seq.push_back(e);
            }
            s.add(d);
        } else {
            s.add(post_table(2, std::vector<float>(c.floats, 1.0f)));
        }
        recorder r;
        try {
            s.dispatch(r);
            ADD_FAILURE() << c.text;
        } catch (const scanlib::scanlib_exception& e) {
            // The exception text carries the source file, line and message, and all three must
            // match.
            EXPECT_TRUE(testsupport::is_fault(e.what(), "scanlib/src/xyzset", c.line, c.text)) << e.what();
        }
        // The half-built table marks nothing.
        run_shot(r, {}, {{100, 2000}, {101, 1}});
        // After the failure the same recorder runs a shot with no packets, and the partly read
        // table marks nothing.
        EXPECT_EQ(marked(r), (std::vector<bool>{false, false}));
    }
}

} // namespace
