// The point cloud: scan mechanism set-up, parameters and meta description,
// shot timing and echo transformation.
#include "scanlib/xyzset.hpp"

#include "scanlib/faultbase.hpp"

#include <boost/circular_buffer.hpp>
#include <boost/crc.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <bitset>
#include <cmath>
#include <iomanip>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <typeinfo>

namespace pt = boost::property_tree;

namespace scanlib {

namespace {

// Component name passed with every exception this file raises.
constexpr const char* component = "scanlib/src/xyzset";
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr float nanf = std::numeric_limits<float>::quiet_NaN();
// 2^32 and 2^64 as doubles: the bounds used to wrap or range-check counts that were converted from
// floating point.
constexpr double two_32 = 4294967296.0;
constexpr double two_64 = 18446744073709551616.0;

// A JSON text nested deeper than this is refused before it is parsed: the
// reader recurses once per level.
constexpr unsigned max_json_depth = 256;

// Throws the JSON reader's error for a text whose arrays and objects nest
// deeper than max_json_depth (brackets inside strings do not count).
void check_json_depth(const std::string& text)
{
    // Depth of the brackets that are open. The line count lets the thrown error name the line
    // where the limit was passed.
    unsigned depth = 0;
    unsigned long line = 1;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (c == '\n') ++line;
        // Inside a string only the closing quote matters, and a backslash escapes the next
        // character. So in "a\"[" the quote stays inside the string and its bracket is not
        // counted.
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        switch (c) {
        case '"':
            in_string = true;
            break;
        case '[':
        case '{':
            if (++depth > max_json_depth) throw pt::json_parser_error("nesting too deep", "", line);
            break;
        case ']':
        case '}':
            // A closing bracket with no opener is ignored rather than taking the depth below zero;
            // the JSON reader rejects such text later.
            if (depth > 0) --depth;
            break;
        default:
            break;
        }
    }
}

// A count wrapped into 32 bits; the value is finite and not negative.
std::uint32_t wrap_u32(double v)
{
    // fmod keeps the sign, so a negative or NaN input fails the range test and gives 0. For
    // example, 4294967600.0 wraps to 304.
    v = std::fmod(v, two_32);
    if (!(v >= 0.0 && v < two_32)) return 0;
    return static_cast<std::uint32_t>(v);
}

// The text with every byte that is not part of a well-formed UTF-8 sequence
// replaced by U+FFFD, so that the JSON text stays readable.
std::string valid_utf8(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = s[i];
        std::size_t len = 0;
        std::uint32_t cp = 0;
        // The lead byte sets the sequence length and its payload bits. 0x80 to 0xC1 and 0xF5 and
        // above start no sequence, so len stays 0 for them.
        if (c < 0x80) {
            len = 1;
            cp = c;
        } else if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1Fu;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0Fu;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07u;
        }
        // A sequence cut off by the end of the text is invalid as a whole.
        bool ok = len != 0 && i + len <= n;
        for (std::size_t k = 1; ok && k < len; ++k) {
            if ((s[i + k] & 0xC0u) != 0x80u)
                ok = false;
            else
                cp = (cp << 6) | (s[i + k] & 0x3Fu);
        }
        // No overlong forms, surrogates or code points beyond U+10FFFF.
        if (ok && ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
                   (cp >= 0xD800 && cp <= 0xDFFF)))
            ok = false;
        // Only the bad lead byte is replaced, and the scan resumes at the next byte. For the
        // overlong E0 80 80, each of the three bytes gives its own U+FFFD, since 0x80 cannot start
        // a sequence.
        if (ok) {
            out.append(text, i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

// Appends one child under key. push_back, unlike put, keeps duplicate keys, so several "beamguide"
// entries can sit side by side.
template <class T>
void put_value(pt::ptree& tree, const char* key, const T& value)
{
    pt::ptree e;
    e.put_value(value);
    tree.push_back(pt::ptree::value_type(key, e));
}

// Writes the values as children with empty keys, which the JSON writer prints as an array.
template <class T>
void put_array(pt::ptree& tree, const char* key, const std::vector<T>& values)
{
    pt::ptree a;
    for (const T& v : values) {
        pt::ptree e;
        e.put_value(v);
        a.push_back(pt::ptree::value_type("", e));
    }
    tree.push_back(pt::ptree::value_type(key, a));
}

// Replaces `to` with each child's value converted to T. A child that does not convert makes
// get_value throw, leaving `to` with the values read so far.
template <class T>
void read_array(const pt::ptree& array, std::vector<T>& to)
{
    to.clear();
    for (const auto& e : array) to.push_back(e.second.get_value<T>());
}

} // namespace

struct xyzset::implementation {
    // One remembered shot; counter 0 marks an invalid entry.
    struct shot_t {
        std::uint32_t facet = 0;
        std::uint32_t segment = 0;
        double line_angle = nan;
        double frame_angle = nan;
        // High-resolution shot counter. ring_entry_usable accepts only counters from 1 up to the
        // front entry's counter.
        std::uint64_t counter = 0;
        double origin[3] = {nan, nan, nan};
        double direction[3] = {nan, nan, nan};
        double time = nan;
        double time_internal = nan;
    };

    // One packet CRC channel.
    struct crc_data_t {
        // Set of package types whose packets feed this channel's checksum.
        packet_selector types;
        // Running checksum register, restarted from all ones at each header and each check.
        std::uint32_t crc = 0;
        // Number of the last check that matched (or of the first check seen); reported as the
        // start of a failing span.
        std::uint32_t last_check = 0;
        bool check_seen = false;
    };

    // The two-dimensional dynamic trigger: thresholds interpolated over the
    // strong echo's amplitude and the range gap to the weaker echo.
    struct dynamic_trigger {
        struct sub_table {
            std::vector<double> axis;                // amplitude, ascending
            // gap[c][r] and thr[c][r] hold column c at amplitude row r.
            std::vector<std::vector<double>> gap;    // M columns of axis.size() values
            std::vector<std::vector<double>> thr;    // matching the gap table

            void clear()
            {
                axis.clear();
                gap.clear();
                thr.clear();
            }
            // Fills the table from M and rows of 2M + 1 floats (the
            // amplitude, then M pairs of gap and threshold).
            template <class Sequence>
            void build(unsigned m, const Sequence& seq)
            {
                // Cleared first, so a throw below leaves an empty table that usable() rejects.
                clear();
                const std::uint64_t n = seq.size();
                // Example with m = 2: rows of 5 values (amplitude, gap0, thr0, gap1, thr1). 10
                // values give 2 rows, while 11 throw. The row length is computed in 64 bits, so 2m
                // + 1 cannot overflow.
                const std::uint64_t row = 2 * std::uint64_t{m} + 1;
                if (n % row != 0) throw std::runtime_error("dynamic_trigger: inconsistent table dimensions");
                const std::uint64_t rows = n / row;
                // Interpolation in both directions needs at least two rows and two columns.
                if (rows <= 1 || m <= 1) throw std::runtime_error("dynamic_trigger: table too small");
                axis.resize(rows);
                gap.assign(m, std::vector<double>(rows));
                thr.assign(m, std::vector<double>(rows));
                for (std::uint64_t r = 0; r < rows; ++r) {
                    axis[r] = seq[r * row].r1.get();
                    for (unsigned c = 0; c < m; ++c) {
                        gap[c][r] = seq[r * row + 1 + 2 * c].r1.get();
                        thr[c][r] = seq[r * row + 2 + 2 * c].r1.get();
                    }
                }
            }
            // An axis of at least two rows and at least two columns of
            // matching length; anything else marks nothing.
            bool usable() const
            {
                if (axis.size() < 2 || gap.size() < 2 || gap.size() != thr.size()) return false;
                for (std::size_t c = 0; c < gap.size(); ++c)
                    if (gap[c].size() != axis.size() || thr[c].size() != axis.size()) return false;
                return true;
            }
            // The threshold for an echo at range gap d from a strong echo
            // whose amplitude lies in row k + w of the axis; NaN when the gap
            // is outside the columns.
            double threshold(std::size_t k, double w, double d) const
            {
                // g(c) is column c's gap, interpolated between amplitude rows k and k + 1 by the
                // weight w.
                const auto g = [&](std::size_t c) { return (1.0 - w) * gap[c][k] + w * gap[c][k + 1]; };
                std::size_t c = 0;
                while (c < gap.size() && !(g(c) > d)) ++c;
                // A gap below the first column's, or not below the last column's, yields NaN; the
                // caller's comparison never counts NaN as a mark.
                if (c == gap.size() || c == 0) return nan;
                const double g0 = g(c - 1);
                const double v = (d - g0) / (g(c) - g0);
                const double t0 = (1.0 - w) * thr[c - 1][k] + w * thr[c - 1][k + 1];
                const double t1 = (1.0 - w) * thr[c][k] + w * thr[c][k + 1];
                return (1.0 - v) * t0 + v * t1;
            }
        };

        sub_table pre;
        sub_table post;
        // One flag per echo of the current shot; true means the echo falls under a trigger
        // threshold.
        std::vector<bool> marks;

        // The marks for the first n targets of `shot` (a copy of the
        // shot's targets); the result stays valid until the next call.
        const std::vector<bool>& operator()(const std::vector<target>& shot, std::size_t n)
        {
            // All marks start cleared. Fewer than two echoes leave nothing to compare.
            marks.assign(n, false);
            if (n < 2) return marks;
            const bool use_pre = pre.usable();
            const bool use_post = post.usable();
            // Each echo in turn acts as the strong one. The pre table judges the earlier echoes by
            // how much nearer they are, and the post table judges the later ones by how much
            // farther they are.
            for (std::size_t i = 0; i < n; ++i) {
                const double a = shot[i].amplitude;
                const double r = shot[i].echo_range;
                if (use_pre) mark(pre, a, shot, 0, i, [&](std::size_t j) { return r - shot[j].echo_range; });
                if (use_post)
                    mark(post, a, shot, i + 1, n, [&](std::size_t l) { return shot[l].echo_range - r; });
            }
            return marks;
        }

        template <class Gap>
        void mark(const sub_table& t, double a, const std::vector<target>& shot, std::size_t from,
                  std::size_t to, Gap gap_of)
        {
            // k is the axis row at or below the amplitude. An amplitude below the first row, or
            // not below the last, has no row pair and marks nothing. Example: axis 10, 20, 40 and
            // a = 25 give k = 1 and w = 0.25.
            const auto it = std::upper_bound(t.axis.begin(), t.axis.end(), a);
            if (it == t.axis.end() || it == t.axis.begin()) return;
            const auto k = static_cast<std::size_t>(it - t.axis.begin()) - 1;
            const double w = (a - t.axis[k]) / (t.axis[k + 1] - t.axis[k]);
            for (std::size_t j = from; j < to; ++j) {
                // An echo already marked is not tested again.
                if (marks[j]) continue;
                const double threshold = t.threshold(k, w, gap_of(j));
                // An echo is marked when the threshold exceeds its amplitude; a NaN threshold
                // compares false and marks nothing.
                if (threshold > shot[j].amplitude) marks[j] = true;
            }
        }
    };

    // The ring starts with capacity 1 and no entries. resize_ring grows it when a range gate or
    // extra zones need older shots.
    explicit implementation(xyzset* o) : owner(o), shots(1)
    {
        // Room for the echoes of a shot, so that the trigger allocates
        // nothing while reading.
        table_marks.reserve(64);
        trigger.marks.reserve(64);
        trigger_copy.reserve(16);
    }

    // The vector owning the shared pointers whose raw addresses `mechanisms` holds, index for
    // index.
    xyzset* owner;
    // Default modification parameters for build_angle_notch_tables;
    // on_notch_filter_modification_parameters replaces them.
    double notch_mod[5] = {0.0, 0.1, 8.0, 1.0, 4.0};
    std::vector<std::shared_ptr<beamguide>> mechanism_owners;
    // Recent shots, newest at index 0: index j is the shot emitted j shots back, as range gating
    // needs.
    boost::circular_buffer<shot_t> shots;
    // The "xyzset" subtree of the last parameter text, applied by on_measurement_starting.
    pt::ptree parameters;
    // Indexed by channel number; grows to the highest channel a header names.
    std::vector<crc_data_t> crc_channels;
    dynamic_trigger trigger;
    // Reused per shot by the trigger: the copy of the shot's targets and the
    // table form's marks.
    std::vector<target> trigger_copy;
    std::vector<bool> table_marks;
    // The inputs and results of the last conversion of the notch window to
    // counts: the conversion before every shot is skipped while neither
    // has changed.
    struct notch_conversion {
        float range_min, range_max, amplitude;
        double range_unit, ampl_unit;
        std::int32_t count_min, count_max;
        std::uint16_t amplitude_count;
        bool operator==(const notch_conversion&) const = default;
    };
    // NaN inputs compare unequal to anything, so refresh_notch_window keeps converting until
    // convert_notch_window stores a real conversion.
    notch_conversion notch_converted{nanf, nanf, nanf, nan, nan, 0, 0, 0};
};

// ------------------------------------------------------------- construction

xyzset::xyzset(bool sync)
    : compressed_packets(false),
      sync_to_pps(sync),
      text_output(nullptr),
      impl(std::make_unique<implementation>(this)),
      base_mechanism(beam_origin, beam_direction)
{
    // The two constructors differ only in the stream. Without one, on_echo_transformed writes
    // nothing.
    init();
}

xyzset::xyzset(std::ostream& os, bool sync)
    : compressed_packets(false),
      sync_to_pps(sync),
      text_output(&os),
      impl(std::make_unique<implementation>(this)),
      base_mechanism(beam_origin, beam_direction)
{
    init();
}

xyzset::~xyzset() = default;

void xyzset::init()
{
    // Both mechanism lists are emptied together, keeping them in step index for index.
    impl->mechanism_owners.clear();
    mechanisms.clear();

    // Defaults hold until units, atmosphere and MTA packets replace them.
    group_velocity = 3e8;
    unambiguous_range = 1e4;
    sampling_time = nan;
    shot_time = shot_time_internal = 0.0;
    sync_time = 0.0;
    for (int i = 0; i < 3; ++i) beam_direction[i] = beam_origin[i] = 0.0;
    facet = 0;
    target_count = 0;
    header_written = false;
    measurement_started = false;
    range_unit = 1.0;
    sync_time_unit = 0.001;
    sync_time_hr_unit = 1e-6;
    systime_unit = 1e-7;
    systime_hr_unit = 1.9073486328125e-13;
    systime_hr_bits = 49;
    ampl_unit = refl_unit = 0.01;
    utc_direction_unit = utc_origin_unit = utc_time_unit = nan;
    delta_rg = 0.0;

    // The notch window stays 0 to 0 with amplitude limit 0 until the stream or the caller gives
    // one.
    notch_range_min = notch_range_max = notch_amplitude = 0.0f;
    notch_count_min = 0;
    notch_count_max = std::numeric_limits<std::int32_t>::max();
    notch_amplitude_count = 0xFFFF;
    notch_user = notch_units_known = false;
    angle_notch_mode = 0;
    // Shots that never prepare the filter (UTC-timed ones) see the initial
    // window in counts: only echoes of range 0 and amplitude 0.
    convert_notch_window();
    line_angle = frame_angle = 0.0;
    line_count = frame_count = 0;
    shot_segment = current_segment = 0;
    shot_value = nanf;
    echo_qual_deviation = 0.0f;
    echo_qual_flag0 = echo_qual_flag2 = false;
    valid_shot_seen = false;
    // units_pending makes the next counter_sync also feed the shot and gap clocks.
    units_pending = true;
    shot_pending = false;
    nrange_delta = arange_delta = refltab_delta = nanf;
    gate_user = gate_active = false;
    gate_zone = 0;
    gate_low = gate_high = 0.0;
    attenuation = 0.0;
    pressure = pressure_sl = rel_humidity = rng_scale = temperature = nan;
    pulse_num_mod_ampl = 1;
    pulse_code_phase_mode = pulse_phase_step = 0;
    dyntrig_prepost = dyntrig_active = false;
    dyntrig_offset = dyntrig_scale = nanf;
    wavelength = nan;

    // Room for ten echoes before the first shot; clear keeps that capacity.
    targets.reserve(10);
    targets.clear();
}

void xyzset::start_measurement()
{
    // Runs once: the first shot or meas_start starts the measurement, and later calls return at
    // once.
    if (measurement_started) return;
    on_check_parameters_before_measurement_starting();
    // Set only after the check hook returns, so a throwing check runs again at the next shot,
    // while on_measurement_starting runs once.
    measurement_started = true;
    on_measurement_starting();
}

// ------------------------------------------------------------ default hooks

void xyzset::on_shot() {}
// The remaining hooks do nothing unless overridden.
void xyzset::on_shot_end() {}
void xyzset::on_gap() {}
void xyzset::on_pps_synchronized() {}
void xyzset::on_pps_sync_lost() {}
void xyzset::on_crc32_error(std::uint16_t, std::uint32_t, std::uint32_t) {}

void xyzset::on_check_parameters_before_measurement_starting()
{
    // Default check: builds the angle notch tables from the calibration tables collected so far.
    build_angle_notch_tables();
}

void xyzset::on_echo_transformed(echo_type)
{
    // Default output: a CSV header once, then one line per echo, for targets[target_count - 1].
    // Every caller leaves the echo being emitted at that index.
    std::ostream* const os = text_output;
    if (!header_written) {
        if (os)
            *os << "X, Y, Z" << ", targetcount" << ", time" << ", echo_range" << ", amplitude"
                << ", reflectance" << ", deviation" << ", red, green, blue" << ", temperature"
                << std::endl;
        header_written = true;
    }
    if (!os || target_count == 0) return;
    const target& t = targets[target_count - 1];
    *os << std::setprecision(8) << std::setw(10) << t.vertex[0] << "," << std::setw(10) << t.vertex[1]
        << "," << std::setw(10) << t.vertex[2] << "," << (target_count - 1) << "," << std::setprecision(12)
        << t.time << "," << t.echo_range << "," << std::setprecision(4) << t.amplitude << ","
        << t.reflectance << "," << t.deviation << std::endl;
}

// --------------------------------------------------- caller's echo filters

namespace {

// The most entries the ring of recent shots can have: every entry is
// reachable through a 16-bit zone number.
constexpr std::uint64_t max_ring_size = 65536;

// A notch bound in counts: value / unit + 0.5 truncated, saturated to the
// type's range; false for NaN.
template <class T>
bool notch_count(double value, double unit, T& count)
{
    // Example: value 1.24 with unit 0.5 gives 2.48 + 0.5 = 2.98, which becomes count 2. Value -1.2
    // with unit 1 gives -0.7, which truncates toward zero to 0.
    const double q = value / unit + 0.5;
    if (std::isnan(q)) return false;
    constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
    constexpr double hi = static_cast<double>(std::numeric_limits<T>::max());
    // Clamped before the cast, so a huge or infinite value saturates instead of overflowing the
    // integer type.
    count = static_cast<T>(std::clamp(q, lo, hi));
    return true;
}

// A window (range minimum and maximum, amplitude limit, in metres and
// amplitude units) in range and amplitude counts. A bound that is not a
// number gives a window that notches nothing.
void window_counts(double range_min, double range_max, double amplitude, double range_unit, double ampl_unit,
                   std::int32_t& count_min, std::int32_t& count_max, std::uint16_t& amplitude_count)
{
    // Results go to temporaries and are stored only when all three bounds are numbers, so the
    // window is never half updated.
    std::int32_t lo = 0;
    std::int32_t hi = 0;
    std::uint16_t a = 0;
    if (notch_count(range_min, range_unit, lo) && notch_count(range_max, range_unit, hi) &&
        notch_count(amplitude, ampl_unit, a)) {
        count_min = lo;
        count_max = hi;
        amplitude_count = a;
    } else {
        // count_min 1 lies above count_max 0, so no range satisfies notched.
        count_min = 1;
        count_max = 0;
        amplitude_count = 0;
    }
}

using crc_register = boost::crc_optimal<32, 0x04C11DB7, 0xFFFFFFFF, 0, false, false>;

} // namespace

// Linear interpolation over ascending x. Below the first x it returns the first y; between points
// it follows the line; above the last x it extends the line through the last two points. Example
// with (0,0) and (10,100): x = 5 gives 50 and x = 15 gives 150. A one-point table returns its y
// everywhere.
double interpolate(double x, const std::vector<std::pair<double, double>>& table)
{
    if (table.empty() || std::isnan(x)) return nan;
    if (x <= table.front().first) return table.front().second;
    // xp starts at minus infinity so the first point never brackets x, which is already known to
    // lie above it.
    double xp = -std::numeric_limits<double>::infinity();
    double yp = 0.0;
    for (const auto& [xi, yi] : table) {
        if (xp < x && x <= xi) {
            const double w = (xi - x) / (xi - xp);
            return w * yp + (1.0 - w) * yi;
        }
        xp = xi;
        yp = yi;
    }
    if (table.size() == 1) return table.front().second;
    const auto& [x1, y1] = table[table.size() - 2];
    const auto& [x2, y2] = table.back();
    const double w = (x2 - x) / (x2 - x1);
    return w * y1 + (1.0 - w) * y2;
}

// The caller's window overrides the stream's window and the angle tables. It is converted here
// only when the units are known; otherwise on_notch_filter or the next shot's refresh converts it.
void xyzset::set_notch_filter(float range_min, float range_max, float amplitude)
{
    notch_user = true;
    notch_range_min = range_min;
    notch_range_max = range_max;
    notch_amplitude = amplitude;
    angle_notch_mode = 0;
    if (notch_units_known) convert_notch_window();
}

// Converts with the current units and remembers the inputs and results for refresh_notch_window's
// change test.
void xyzset::convert_notch_window()
{
    window_counts(notch_range_min, notch_range_max, notch_amplitude, range_unit, ampl_unit, notch_count_min,
                  notch_count_max, notch_amplitude_count);
    impl->notch_converted = {notch_range_min, notch_range_max, notch_amplitude, range_unit,
                             ampl_unit,       notch_count_min, notch_count_max, notch_amplitude_count};
}

void xyzset::prepare_notch_filter()
{
    refresh_notch_window();
}

// All three bounds are inclusive. With counts 100 to 200 and amplitude 50, an echo at range 200
// and amplitude 50 is dropped.
bool xyzset::notched(int range, unsigned short amplitude) const
{
    return notch_count_min <= range && range <= notch_count_max && amplitude <= notch_amplitude_count;
}

void xyzset::build_angle_notch_tables()
{
    // Needs a mechanism for the circle count and some calibration tables; otherwise the angle mode
    // stays as it was.
    if (mechanisms.empty() || calib_tables.empty()) return;
    std::uint64_t c;
    std::int32_t mode;
    std::uint32_t circle;
    // Table 20 follows line counts and table 30 frame counts; table 20 wins when both are present.
    if (calib_tables.count(20) != 0) {
        c = 20;
        mode = 1;
        circle = mechanisms.front()->line_circle_count;
    } else if (calib_tables.count(30) != 0) {
        c = 30;
        mode = 2;
        circle = mechanisms.front()->frame_circle_count;
    } else {
        return;
    }
    const auto centre = calib_tables.find(c);
    const auto second = calib_tables.find(c + 1);
    const auto width = calib_tables.find(14);
    const auto limit = calib_tables.find(15);
    // The centre table needs its companion c + 1 and tables 14 and 15.
    if (second == calib_tables.end() || width == calib_tables.end() || limit == calib_tables.end())
        throw scanlib_exception(
            "xyzset::on_check_parameters_before_measurement_starting: inconsistent angle notchfilter tables",
            component, 598);

    const double* const mod = impl->notch_mod;
    // One entry per 256 counts of the circle, plus a closing one. A circle of 1024 counts gives n
    // = 4 and angles 0, 90, 180, 270 and 360.
    const std::uint32_t n = circle >> 8;
    notch_min_table.resize(std::size_t{n} + 1);
    notch_max_table.resize(std::size_t{n} + 1);
    notch_amplitude_table.resize(std::size_t{n} + 1);
    for (std::uint32_t i = 0; i <= n; ++i) {
        // A circle below 256 counts gives n = 0 and a single entry with a NaN angle; its NaN
        // bounds notch nothing.
        const double theta = n != 0 ? i * 360.0 / n : nan;
        // s is the companion table at this angle plus mod[0]. h is table 14 at s times mod[2] plus
        // mod[1]. The amplitude limit a is s plus table 15 at s times mod[4] plus mod[3].
        const double s = interpolate(theta, second->second) + mod[0];
        const double h = interpolate(s, width->second) * mod[2] + mod[1];
        const double a = s + interpolate(s, limit->second) * mod[4] + mod[3];
        const double r = interpolate(theta, centre->second);
        // The window is centred on table c's value at this angle and spans r - h to r + h.
        window_counts(r - h, r + h, a, range_unit, ampl_unit, notch_min_table[i], notch_max_table[i],
                      notch_amplitude_table[i]);
    }
    // The caller's window stays in force over the tables.
    if (!notch_user) angle_notch_mode = mode;
}

// ------------------------------------------------------------ range gates

std::uint64_t xyzset::gate_ring_size(std::uint32_t zone, double far_limit) const
{
    std::uint64_t k;
    // A fixed zone needs zone + 1 entries. Zone 0 searches and needs enough shots back to cover
    // far_limit: far_limit 2500 with unambiguous_range 1000 gives q = 2.5, k = 3 and a ring of 4.
    if (zone != 0) {
        k = zone;
    } else {
        const double q = std::fabs(far_limit / unambiguous_range);
        // A NaN, infinite or too large ratio, such as one from unambiguous_range 0, takes the cap.
        k = std::isfinite(q) && q < static_cast<double>(max_ring_size) ? static_cast<std::uint64_t>(q) + 1
                                                                          : max_ring_size;
    }
    return std::min(k + 1, max_ring_size);
}

void xyzset::resize_ring(std::uint64_t size)
{
    auto& ring = impl->shots;
    // When shrinking, set_capacity drops entries from the back, which holds the oldest shots. The
    // fill then makes size equal capacity, so every index below it can be read.
    size = std::min(size, max_ring_size);
    ring.set_capacity(static_cast<std::size_t>(size));
    while (ring.size() < ring.capacity()) ring.push_back(implementation::shot_t{});
}

void xyzset::set_rangegate(unsigned int zone, double near_limit, double far_limit)
{
    // The caller's gate is kept over the stream's MTA settings; here the ring only grows.
    gate_user = true;
    gate_zone = zone;
    gate_low = near_limit;
    gate_high = far_limit;
    const std::uint64_t size = gate_ring_size(zone, far_limit);
    if (size > impl->shots.size()) resize_ring(size);
}

void xyzset::set_multi_mta_zones(const std::vector<std::uint32_t>& zones, std::uint32_t zone, double near_limit,
                                 double far_limit)
{
    set_rangegate(zone, near_limit, far_limit);
    extra_zones = zones;
    zone_targets.resize(zones.size());
    for (auto& z : zone_targets) z.clear();
    // Echoes held for the current shot are dropped, since zone_targets were just emptied and must
    // stay in step with targets.
    targets.clear();
    target_count = 0;
    // Extra zone z reads ring entry z - 1 or z, so the ring needs z + 1 entries.
    for (const std::uint32_t z : zones)
        if (std::uint64_t{z} + 1 > impl->shots.size()) resize_ring(std::uint64_t{z} + 1);
}

// ---------------------------------------------------------- range ambiguity

void xyzset::apply_mta_settings(unsigned int zone, double low, double high, double unambiguous)
{
    // From the first MTA settings on, shots are pushed to the ring and echoes are resolved to
    // zones.
    gate_active = true;
    unambiguous_range = unambiguous;
    if (!gate_user) {
        gate_zone = zone;
        gate_low = low;
        gate_high = high;
    }
    std::uint64_t size = gate_ring_size(gate_zone, gate_high);
    // The extra zones keep their entries.
    for (const std::uint32_t z : extra_zones) size = std::max(size, std::uint64_t{z} + 1);
    // Unlike set_rangegate, this may shrink the ring.
    resize_ring(size);
}

bool xyzset::ring_entry_usable(std::uint64_t j) const
{
    const auto& ring = impl->shots;
    // Unsigned wrap turns this into 1 <= counter <= front counter. An invalid entry (counter 0)
    // wraps to the maximum and fails, as does an entry newer than the front.
    return j < ring.size() && ring[static_cast<std::size_t>(j)].counter - 1 < ring[0].counter;
}

double xyzset::ring_offset(std::uint64_t j) const
{
    const auto& ring = impl->shots;
    const std::uint64_t diff = ring[0].counter - ring[static_cast<std::size_t>(j)].counter;
    // The time between the two emissions, expressed as range: half the round trip. Example: 1000
    // ticks of 1e-9 at velocity 3e8 give 150.
    return 0.5 * group_velocity * systime_hr_unit * static_cast<double>(diff);
}

bool xyzset::resolve_zone(double range, std::uint32_t& zone, double& offset)
{
    const auto& ring = impl->shots;
    // Fixed zone: the echo belongs to the shot gate_zone - 1 back, so gate_zone 2 and range 120
    // give entry 1. The offset is NaN when that entry is unusable.
    if (gate_zone != 0) {
        // An echo timed before the newest shot's emission belongs one shot
        // further back.
        const std::uint32_t j = range >= 0.0 ? gate_zone - 1 : gate_zone;
        zone = j;
        offset = ring_entry_usable(j) ? ring_offset(j) : nan;
        return true;
    }
    // Search form: the first shot back whose offset brings the range into [gate_low, gate_high]
    // wins. No match means the caller drops the echo.
    for (std::size_t j = 0; j < ring.size(); ++j) {
        const double d = j == 0 ? 0.0 : ring_offset(j);
        const double r = range + d;
        if (gate_low <= r && r <= gate_high) {
            zone = static_cast<std::uint32_t>(j);
            offset = d;
            return true;
        }
    }
    return false;
}

void xyzset::on_mta_settings(const mta_settings<unsigned int const*>& p)
{
    // The zone, gate bounds and unambiguous range are passed in apply_mta_settings' order.
    apply_mta_settings(p.f1, p.f2.get(), p.f3.get(), p.f4.get());
}

void xyzset::on_mta_settings_1(const mta_settings_1<unsigned int const*>& p)
{
    apply_mta_settings(p.f1, p.f2.get(), p.f3.get(), p.f4.get());
}

void xyzset::on_mta_settings_3(const mta_settings_3<unsigned int const*>& p)
{
    // Applied only when f7 is at least 2; pending is cleared either way.
    if (p.f7.get() >= 2) apply_mta_settings(p.f1, p.f2.get(), p.f3.get(), p.f4.get());
    pending = false;
}

void xyzset::on_m_sequence_mta(const m_sequence_mta<unsigned int const*>& p)
{
    // The interval count is known but not the values, so f1 entries of NaN are stored.
    pulse_num_mod_ampl = 2;
    ppm_intervals.assign(p.f1.get(), nan);
}

void xyzset::on_pulse_position_modulation(const pulse_position_modulation<unsigned int const*>& p)
{
    pulse_num_mod_ampl = p.f2;
    // The count is limited by the records present.
    const std::uint64_t n = std::min<std::uint64_t>(p.f1.get(), p.seq.size());
    ppm_intervals.clear();
    for (std::uint64_t k = 0; k < n; ++k) ppm_intervals.push_back(p.seq[k].r1.get());
}

void xyzset::on_pulse_position_modulation_1(const pulse_position_modulation_1<unsigned int const*>& p)
{
    pulse_num_mod_ampl = p.f2;
    pulse_code_phase_mode = p.f3;
    pulse_phase_step = p.f4;
    const std::uint64_t n = std::min<std::uint64_t>(p.f1.get(), p.seq.size());
    ppm_intervals.clear();
    for (std::uint64_t k = 0; k < n; ++k) ppm_intervals.push_back(p.seq[k].r1.get());
}

// ------------------------------------------------------------ notch packets

void xyzset::on_notch_filter(const notch_filter<unsigned int const*>& p)
{
    // Once this is set, later set_notch_filter calls convert at once.
    notch_units_known = true;
    // The caller's window is kept over the stream's, but the conversion still runs with the
    // current units.
    if (!notch_user) {
        notch_range_min = p.f1;
        notch_range_max = p.f2;
        notch_amplitude = p.f3;
    }
    convert_notch_window();
}

void xyzset::on_notch_filter_modification_parameters(
    const notch_filter_modification_parameters<unsigned int const*>& p)
{
    double* const mod = impl->notch_mod;
    mod[0] = p.f1.get();
    mod[1] = p.f2.get();
    mod[2] = p.f3.get();
    mod[3] = p.f4.get();
    mod[4] = p.f5.get();
}

void xyzset::on_calib_table(const calib_table<unsigned int const*>& p)
{
    // Each point is (r1 · xs + xo, r2 · ys + yo). A later table with the same id replaces the
    // earlier one.
    const double xs = p.f2;
    const double xo = p.f3;
    const double ys = p.f4;
    const double yo = p.f5;
    std::vector<std::pair<double, double>> table;
    table.reserve(static_cast<std::size_t>(p.seq.size()));
    for (std::uint64_t k = 0; k < p.seq.size(); ++k) {
        const auto e = p.seq[k];
        table.emplace_back(e.r1.get() * xs + xo, e.r2.get() * ys + yo);
    }
    calib_tables[p.f1.get()] = std::move(table);
}

// --------------------------------------------------------- packet CRC channels

void xyzset::on_id(const package_id& id, const basic_package<unsigned int const*>& package)
{
    // The decoder's own on_id does nothing. Most streams have no CRC channel:
    // the test stays here, the checksums in a function of their own.
    if (!impl->crc_channels.empty()) crc_channels_take(id, package);
}

// Each channel whose set holds this packet's type folds the packet into its own register, one
// 32-bit word at a time, most significant byte first.
void xyzset::crc_channels_take(const package_id& id, const basic_package<unsigned int const*>& package)
{
    auto& channels = impl->crc_channels;
    const std::size_t type = static_cast<package_id::type>(id);
    for (auto& c : channels) {
        if (!c.types.test(type)) continue;
        // With a final xor of 0 and no reflection, checksum() is the raw register. Storing it and
        // constructing from it therefore resumes the same running CRC.
        crc_register crc(c.crc);
        for (const unsigned int* w = package.packet_begin; w != package.packet_end; ++w) {
            const unsigned int v = *w;
            crc.process_byte(static_cast<unsigned char>(v >> 24));
            crc.process_byte(static_cast<unsigned char>(v >> 16));
            crc.process_byte(static_cast<unsigned char>(v >> 8));
            crc.process_byte(static_cast<unsigned char>(v));
        }
        c.crc = crc.checksum();
    }
}

void xyzset::on_crc32_header(const crc32_header<unsigned int const*>& p)
{
    auto& channels = impl->crc_channels;
    const std::size_t c = p.f1.get();
    // A header for channel 5 grows the list to 6 channels; channels no header named select no
    // types.
    if (c >= channels.size()) channels.resize(c + 1);
    auto& ch = channels[c];
    ch.types.reset();
    for (std::uint64_t k = 0; k < p.seq.size(); ++k) {
        const auto r = p.seq[k];
        const package_id id{r.r2.get(), r.r1.get()};
        ch.types.set(static_cast<package_id::type>(id));
    }
    // The first check after a header is not compared: it records its number and restarts the
    // register.
    ch.check_seen = false;
    ch.crc = 0xFFFFFFFFu;
}

void xyzset::on_crc32_check(const crc32_check<unsigned int const*>& p)
{
    auto& channels = impl->crc_channels;
    const std::size_t c = p.f1.get();
    // A check for a channel that no header named is ignored.
    if (c >= channels.size()) return;
    auto& ch = channels[c];
    const std::uint32_t number = p.f2;
    if (!ch.check_seen) {
        ch.check_seen = true;
        ch.last_check = number;
    } else if (ch.crc == p.f3.get()) {
        ch.last_check = number;
    } else {
        ch.crc = 0xFFFFFFFFu;
        on_crc32_error(static_cast<std::uint16_t>(c), ch.last_check, number);
        return;
    }
    // Every check restarts the checksum for the packets that follow.
    ch.crc = 0xFFFFFFFFu;
}

// ------------------------------------------------------------ dynamic trigger

void xyzset::on_dyntrig(const dyntrig<unsigned int const*>& p)
{
    dyntrig_offset = p.f1;
    dyntrig_scale = p.f2;
    // A new table replaces the old one, split row by row into six parallel columns.
    for (auto* v : {&thra1, &del1, &dec1, &thra2, &del2, &dec2}) v->clear();
    for (std::uint64_t k = 0; k < p.seq.size(); ++k) {
        const auto r = p.seq[k];
        thra1.push_back(r.r1);
        del1.push_back(r.r2);
        dec1.push_back(r.r3);
        thra2.push_back(r.r4);
        del2.push_back(r.r5);
        dec2.push_back(r.r6);
    }
    // The table form becomes active; dyntrig_prepost is left unchanged here.
    dyntrig_active = true;
}

void xyzset::on_dyntrig_pre(const dyntrig_pre<unsigned int const*>& p)
{
    try {
        // build clears the table first, so on a throw it is left empty and the flags stay as they
        // were.
        impl->trigger.pre.build(p.f1.get(), p.seq);
    } catch (const std::exception& e) {
        throw scanlib_exception(std::string("xyzset::on_dyntrig_pre: ") + e.what(), component, 1273);
    }
    dyntrig_prepost = dyntrig_active = true;
}

void xyzset::on_dyntrig_post(const dyntrig_post<unsigned int const*>& p)
{
    try {
        impl->trigger.post.build(p.f1.get(), p.seq);
    } catch (const std::exception& e) {
        throw scanlib_exception(std::string("xyzset::on_dyntrig_post: ") + e.what(), component, 1287);
    }
    dyntrig_prepost = dyntrig_active = true;
}

void xyzset::emit_triggered_targets()
{
    // Runs at shot close while the trigger is active: every echo of the shot was held so they can
    // be judged together.
    const std::size_t n = static_cast<std::size_t>(target_count);
    if (n == 0) return;

    const std::vector<bool>* marks;
    if (dyntrig_prepost) {
        // The copy holds exactly n echoes, since targets may keep stale slots beyond target_count.
        impl->trigger_copy.assign(targets.begin(), targets.begin() + static_cast<std::ptrdiff_t>(n));
        marks = &impl->trigger(impl->trigger_copy, n);
    } else {
        std::vector<bool>& m = impl->table_marks;
        m.assign(n, false);
        // Table form: the six columns must have the same non-zero length, or nothing is marked.
        const std::size_t len = thra1.size();
        const bool usable = len != 0 && del1.size() == len && dec1.size() == len && thra2.size() == len &&
                            del2.size() == len && dec2.size() == len;
        for (std::size_t i = 0; usable && i < n; ++i) {
            const target& strong = targets[i];
            // The row index is (amplitude - offset) / scale, rounded. Offset 10, scale 5 and
            // amplitude 27 give 3.4, rounded to 3; indices beyond the table take its last row.
            const float x = (strong.amplitude - dyntrig_offset) / dyntrig_scale;
            // Clamped while still a float: a NaN or negative index is 0.
            const float q = std::floor(x + 0.5f);
            const std::size_t k = q > 0.0f ? (q < static_cast<float>(len - 1) ? static_cast<std::size_t>(q) : len - 1)
                                           : 0;
            // thra2 of 0 switches off the test of earlier echoes; likewise thra1 of 0 switches off
            // the test of later ones below.
            if (thra2[k] != 0.0f) {
                for (std::size_t j = 0; j < i; ++j) {
                    const float a = targets[j].amplitude;
                    if (m[j] || !(a <= thra2[k])) continue;
                    // An earlier echo at or below thra2 is marked when it is also at or below
                    // thra2 + dec2 · (del2 + its range - the strong echo's range). The threshold
                    // thus shifts by dec2 per unit of range that the echo lies in front of the
                    // strong one.
                    if (a <= thra2[k] + dec2[k] * (del2[k] + targets[j].echo_range - strong.echo_range)) m[j] = true;
                }
            }
            if (thra1[k] != 0.0f) {
                for (std::size_t l = i + 1; l < n; ++l) {
                    const float a = targets[l].amplitude;
                    if (m[l] || !(a <= thra1[k])) continue;
                    // A later echo at or below thra1 is marked when it is also at or below thra1 -
                    // dec1 · (its range - the strong echo's range - del1).
                    if (a <= thra1[k] - dec1[k] * (targets[l].echo_range - strong.echo_range - del1[k])) m[l] = true;
                }
            }
        }
        marks = &m;
    }

    // Marked echoes are not removed: their vertex and range become NaN, in the zone targets too,
    // and they are still emitted.
    for (std::size_t i = 0; i < n; ++i) {
        if (!(*marks)[i]) continue;
        auto invalidate = [](target& t) {
            t.vertex[0] = t.vertex[1] = t.vertex[2] = nanf;
            t.echo_range = nan;
        };
        invalidate(targets[i]);
        for (auto& z : zone_targets)
            if (i < z.size()) invalidate(z[i]);
    }

    // target_count steps from 1 to n so each on_echo_transformed sees its echo as the last one
    // stored; it ends at n, for close_open_shot to reset.
    for (std::size_t t = 0; t < n; ++t) {
        target_count = t + 1;
        on_echo_transformed(n == 1 ? single : t == 0 ? first : t + 1 == n ? last : interior);
    }
}

// ------------------------------------------------ identity, units, parameters

void xyzset::on_header(const header<unsigned int const*>& p)
{
    type_id = text_of(p.f1);
    build = text_of(p.f2);
    serial = text_of(p.f3);
    // A new header starts a new mechanism list for the geometry packets that follow.
    impl->mechanism_owners.clear();
    mechanisms.clear();
}

void xyzset::on_header_device(const header_device<unsigned int const*>& p)
{
    ident = std::to_string(static_cast<unsigned>(p.f2.get())) + "." +
            std::to_string(static_cast<unsigned>(p.f1.get())) + "-" + text_of(p.f3);
}

void xyzset::on_units(const units<unsigned int const*>& p)
{
    const float ru = p.f1;
    const std::uint32_t lc = p.f2;
    const std::uint32_t fc = p.f3;
    base_mechanism.range_unit = ru;
    base_mechanism.line_circle_count = lc ? lc : 1;
    base_mechanism.frame_circle_count = fc ? fc : 1;
    base_mechanism.precompute();
    // A new range_unit changes the notch conversion; refresh_notch_window picks up the change at
    // the next shot.
    range_unit = ru;
    systime_unit = p.f4.get();
    units_pending = true;
    // The clocks restart with the new units, and units_pending makes the next counter_sync feed
    // them.
    shot_clock.init(systime_unit, sync_time_unit, systime_hr_unit, sync_time_hr_unit, systime_hr_bits, 0);
    sync_clock.init(systime_unit, sync_time_unit, systime_hr_unit, sync_time_hr_unit, systime_hr_bits, 1);
    gap_clock.init(systime_unit, sync_time_unit, systime_hr_unit, sync_time_hr_unit, systime_hr_bits, 0);
}

void xyzset::on_units_1(const units_1<unsigned int const*>& p)
{
    ampl_unit = refl_unit = p.f5.get();
}

void xyzset::on_units_2(const units_2<unsigned int const*>& p)
{
    systime_hr_unit = p.f6.get();
}

void xyzset::on_units_3(const units_3<unsigned int const*>& p)
{
    systime_hr_bits = p.f7;
}

void xyzset::on_units_4(const units_4<unsigned int const*>& p)
{
    // These units are NaN until this packet, so earlier UTC-timed shots get NaN times and beams.
    utc_direction_unit = 2.384185791015625e-07;
    utc_origin_unit = 6.103515625e-05;
    utc_time_unit = p.f8.get();
}

void xyzset::on_atmosphere_2(const atmosphere_2<unsigned int const*>& p)
{
    temperature = p.f1.get();
    pressure = p.f2.get();
    rel_humidity = p.f3.get();
    rng_scale = p.f4.get();
    pressure_sl = p.f5.get();
    // ring_offset converts shot time differences to range with this velocity.
    group_velocity = p.f7.get();
}

void xyzset::on_atmosphere_3(const atmosphere_3<unsigned int const*>& p)
{
    attenuation = p.f8.get() * 0.001;
}

void xyzset::on_atmosphere_4(const atmosphere_4<unsigned int const*>& p)
{
    wavelength = p.f9.get() * 1e-9;
}

void xyzset::on_range_finder_debug_laser(const range_finder_debug_laser<unsigned int const*>& p)
{
    // The same rate goes to the shot and gap clocks, and the meta text reports it.
    shot_clock.pulse_repetition_rate = gap_clock.pulse_repetition_rate = p.f3.get();
}

void xyzset::on_range_finder_settings(const range_finder_settings<unsigned int const*>& p)
{
    shot_clock.pulse_repetition_rate = gap_clock.pulse_repetition_rate = p.f3.get();
}

void xyzset::on_range_finder_program_2(const range_finder_program_2<unsigned int const*>& p)
{
    shot_clock.pulse_repetition_rate = gap_clock.pulse_repetition_rate = p.f3.get();
}

void xyzset::on_meas_start(const meas_start<unsigned int const*>&)
{
    // meas_start starts the measurement ahead of the first shot.
    start_measurement();
}

void xyzset::on_tvk_parameters(const tvk_parameters<unsigned int const*>& p)
{
    // The text is f1 characters long, but never longer than the records present.
    const std::uint64_t n = std::min<std::uint64_t>(p.f1.get(), p.seq.size());
    std::string text(static_cast<std::size_t>(n), '\0');
    for (std::uint64_t k = 0; k < n; ++k) text[k] = p.seq[k].r1;
    // Deep nesting is refused before parsing. Bad JSON makes read_json throw; either way the
    // previous parameters stay.
    check_json_depth(text);
    std::istringstream in(text);
    pt::ptree tree;
    pt::read_json(in, tree);
    // Only the "xyzset" subtree is kept; a text without it clears the parameters.
    const auto it = tree.find("xyzset");
    if (it == tree.not_found())
        impl->parameters.clear();
    else
        impl->parameters = it->second;
}

// Applies the parameters at measurement start. Its keys are the ones write_meta_component writes,
// so a meta text passed back in a parameter text is read the same way.
void xyzset::on_measurement_starting()
{
    const pt::ptree& par = impl->parameters;
    if (par.empty()) return;

    auto dt = par.find("dyntrig");
    if (dt != par.not_found()) {
        const pt::ptree& d = dt->second;
        // get<float> throws when the key is missing. The throw leaves start_measurement with
        // measurement_started already set.
        dyntrig_offset = d.get<float>("offset");
        dyntrig_scale = d.get<float>("scale");
        for (auto* col : {&thra1, &del1, &dec1, &thra2, &del2, &dec2}) col->clear();
        if (const auto table = d.get_child_optional("table")) {
            for (const auto& row : *table) {
                thra1.push_back(row.second.get<float>("thra1"));
                del1.push_back(row.second.get<float>("del1"));
                dec1.push_back(row.second.get<float>("dec1"));
                thra2.push_back(row.second.get<float>("thra2"));
                del2.push_back(row.second.get<float>("del2"));
                dec2.push_back(row.second.get<float>("dec2"));
            }
        }
        // Selects the table form over any pre/post tables.
        dyntrig_prepost = false;
        dyntrig_active = true;
    }

    auto bg = par.find("beamguide");
    if (bg != par.not_found()) {
        std::stringstream buffer;
        // Every mechanism reads the same JSON text; clear and seekg rewind the stream for each
        // one.
        pt::write_json(buffer, bg->second, false);
        for (beamguide* m : mechanisms) {
            buffer.clear();
            buffer.seekg(0);
            buffer >> *m;
        }
    }

    auto nr = par.find("nrange");
    if (nr != par.not_found()) {
        // The step is a sibling key of the array, at the top level of the parameters.
        nrange_delta = par.get<float>("nrange_delta");
        read_array(nr->second, nrange);
    }

    auto rt = par.find("refltab");
    if (rt != par.not_found()) {
        refltab_delta = par.get<float>("refltab_delta");
        read_array(rt->second, refltab);
    }

    auto drg = par.find("delta_rg");
    // delta_rg is added to every echo's range.
    if (drg != par.not_found()) delta_rg = drg->second.get_value<double>();
}

void xyzset::write_meta(std::ostream& os, bool indented)
{
    // The meta text needs the parameters as they were at measurement start.
    if (!measurement_started)
        throw_exception("xyzset::get_meta: meta information not available (yet)", component, 434);
    if (!indented) {
        os << "{";
        write_meta_component(os);
        os << "}";
        return;
    }
    // Indented output: the compact text is parsed back and written again with indentation.
    std::stringstream buffer;
    buffer << "{";
    write_meta_component(buffer);
    buffer << "}";
    pt::ptree tree;
    pt::read_json(buffer, tree);
    pt::write_json(os, tree, true);
}

void xyzset::write_meta_component(std::ostream& os)
{
    pt::ptree m;
    put_value(m, "type_id", valid_utf8(type_id));
    if (!ident.empty()) put_value(m, "ident", valid_utf8(ident));
    put_value(m, "serial", valid_utf8(serial));
    put_value(m, "build", valid_utf8(build));
    put_value(m, "unambiguous_range", unambiguous_range);
    // Gate bounds are written only for the search form (zone 0), the one that uses them.
    if (gate_active && gate_zone == 0) {
        put_value(m, "gate_low", gate_low);
        put_value(m, "gate_high", gate_high);
    }
    put_value(m, "attenuation", attenuation);
    put_value(m, "pressure", pressure);
    put_value(m, "pressure_sl", pressure_sl);
    put_value(m, "rel_humidity", rel_humidity);
    put_value(m, "rng_scale", rng_scale);
    put_value(m, "delta_rg", delta_rg);
    put_value(m, "temperature", temperature);
    put_value(m, "group_velocity", group_velocity);
    put_value(m, "wavelength", wavelength);
    put_value(m, "sampling_time", sampling_time);
    put_value(m, "pulse_repetition_rate", shot_clock.pulse_repetition_rate);
    put_value(m, "ampl_unit", ampl_unit);
    put_value(m, "refl_unit", refl_unit);
    put_value(m, "systime_unit", systime_unit);
    put_value(m, "systime_hr_unit", systime_hr_unit);
    put_value(m, "systime_hr_bits", systime_hr_bits);
    if (!ppm_intervals.empty()) {
        pt::ptree ppm;
        put_value(ppm, "pulse_num_mod_ampl", pulse_num_mod_ampl);
        put_value(ppm, "pulse_code_phase_mode", pulse_code_phase_mode);
        put_value(ppm, "pulse_phase_step", pulse_phase_step);
        put_array(ppm, "intervals", ppm_intervals);
        m.push_back(pt::ptree::value_type("pulse_position_modulation", ppm));
    }
    if (!nrange.empty()) {
        put_value(m, "nrange_delta", nrange_delta);
        put_array(m, "nrange", nrange);
    }
    if (!refltab.empty()) {
        put_value(m, "refltab_delta", refltab_delta);
        put_array(m, "refltab", refltab);
    }
    // Each mechanism writes its own description as JSON, which is parsed here so it nests as an
    // object. Several mechanisms give several "beamguide" keys.
    for (const beamguide* g : mechanisms) {
        std::stringstream text;
        text << *g;
        pt::ptree description;
        pt::read_json(text, description);
        m.push_back(pt::ptree::value_type("beamguide", description));
    }
    // Only the table form is written, with rows limited to the shortest column.
    if (dyntrig_active && !dyntrig_prepost) {
        pt::ptree d;
        put_value(d, "offset", dyntrig_offset);
        put_value(d, "scale", dyntrig_scale);
        pt::ptree table;
        const std::size_t rows = std::min({thra1.size(), del1.size(), dec1.size(), thra2.size(),
                                           del2.size(), dec2.size()});
        for (std::size_t i = 0; i < rows; ++i) {
            pt::ptree row;
            put_value(row, "thra1", thra1[i]);
            put_value(row, "del1", del1[i]);
            put_value(row, "dec1", dec1[i]);
            put_value(row, "thra2", thra2[i]);
            put_value(row, "del2", del2[i]);
            put_value(row, "dec2", dec2[i]);
            table.push_back(pt::ptree::value_type("", row));
        }
        d.push_back(pt::ptree::value_type("table", table));
        m.push_back(pt::ptree::value_type("dyntrig", d));
    }
    os << "\"xyzset\":";
    pt::write_json(os, m, false);
}

// ---------------------------------------------------------- scan mechanisms

void xyzset::append_mechanism(std::shared_ptr<beamguide> m)
{
    // Both vectors get room first, so neither push_back can throw after the other succeeded, and
    // the two always keep the same length.
    impl->mechanism_owners.reserve(impl->mechanism_owners.size() + 1);
    mechanisms.reserve(mechanisms.size() + 1);
    // The raw pointer stays valid while mechanism_owners keeps the object alive.
    mechanisms.push_back(m.get());
    impl->mechanism_owners.push_back(std::move(m));
}

void xyzset::replace_last_mechanism(std::shared_ptr<beamguide> m)
{
    // Callers check that the list is not empty.
    mechanisms.back() = m.get();
    impl->mechanism_owners.back() = std::move(m);
}

namespace {

// The facet list of a wheel from a device-geometry record sequence.
template <class Seq>
void read_facets(mirrorwheel& w, const Seq& seq)
{
    // Each facet is a three-vector from r1 to r3 plus r4.
    w.facets.clear();
    for (std::uint64_t k = 0; k < seq.size(); ++k) {
        const auto r = seq[k];
        w.facets.push_back({{r.r1.get(), r.r2.get(), r.r3.get()}, r.r4.get()});
    }
}

template <class Nodes, class Seq>
void read_nodes(Nodes& nodes, const Seq& seq)
{
    // The node list is sized to the records, each node taking two rotation angles.
    nodes.resize(static_cast<std::size_t>(seq.size()));
    for (std::uint64_t k = 0; k < seq.size(); ++k) {
        const auto r = seq[k];
        nodes[k].t_rot_angle = r.r1.get();
        nodes[k].s_rot_angle = r.r2.get();
    }
}

template <class View>
void read_wheel_part(mirrorwheel& w, const View& p)
{
    copy_3(w.laser_origin, p.f1);
    copy_3(w.laser_direction, p.f2);
    copy_3(w.mirror_axis_origin, p.f3);
    copy_3(w.mirror_axis_direction, p.f4);
}

} // namespace

void xyzset::on_device_geometry(const device_geometry<unsigned int const*>& p)
{
    // Built from base_mechanism with the wheel's geometry. Its beam is computed once at the
    // current counts before it joins the list.
    auto w = std::make_shared<mirrorwheel>(base_mechanism);
    read_wheel_part(*w, p);
    w->line_angle_0 = p.f5;
    read_facets(*w, p.seq);
    w->precompute();
    w->compute_beam_raw(line_count, frame_count, 0);
    append_mechanism(std::move(w));
}

void xyzset::on_device_geometry_2(const device_geometry_2<unsigned int const*>& p)
{
    auto w = std::make_shared<wedge>(base_mechanism);
    copy_3(w->laser_origin, p.f1);
    copy_3(w->laser_direction, p.f2);
    copy_3(w->wedge_axis_origin, p.f3);
    copy_3(w->wedge_axis_direction, p.f4);
    copy_3(w->facet1_direction, p.f5);
    copy_3(w->facet2_direction, p.f6);
    w->facet_distance = p.f7.get();
    w->refraction_index = p.f8.get();
    w->precompute();
    append_mechanism(std::move(w));
}

void xyzset::on_device_geometry_3(const device_geometry_3<unsigned int const*>& p)
{
    // The wheel part is assembled on the stack, then copied into the deflection mechanism.
    mirrorwheel wheel(base_mechanism);
    read_wheel_part(wheel, p);
    read_facets(wheel, p.seq);
    auto w = std::make_shared<mirrorwheel_deflection>(wheel);
    copy_3(w->deflection_mirror_origin, p.f5);
    copy_3(w->deflection_mirror_direction, p.f6);
    w->precompute();
    append_mechanism(std::move(w));
}

void xyzset::on_device_geometry_4(const device_geometry_4<unsigned int const*>& p)
{
    mirrorwheel wheel(base_mechanism);
    read_wheel_part(wheel, p);
    wheel.line_angle_0 = p.f5;
    read_facets(wheel, p.seq);
    auto w = std::make_shared<mirrorwheel_nodding>(wheel);
    copy_3(w->nodding_axis_origin, p.f6);
    copy_3(w->nodding_axis_direction, p.f7);
    w->nodding_facet.normal = {p.f8.get(), p.f9.get(), p.f10.get()};
    w->nodding_facet.dist = p.f11.get();
    w->precompute();
    append_mechanism(std::move(w));
}

void xyzset::on_device_geometry_5(const device_geometry_5<unsigned int const*>& p)
{
    auto g = std::make_shared<gimbalmountmirror>(base_mechanism);
    copy_3(g->laser_origin, p.f1);
    copy_3(g->laser_direction, p.f2);
    copy_3(g->line_mirror_axis_origin, p.f3);
    copy_3(g->line_mirror_axis_direction, p.f4);
    copy_3(g->frame_mirror_axis_origin, p.f5);
    copy_3(g->frame_mirror_axis_direction, p.f6);
    copy_3(g->facet_direction, p.f7);
    g->facet_distance = p.f8.get();
    g->precompute();
    g->compute_beam_raw(line_count, frame_count, 0);
    append_mechanism(std::move(g));
}

void xyzset::on_device_geometry_1(const device_geometry_1<unsigned int const*>& p)
{
    // Extends the last mechanism, which must be a mirror wheel or derived from one, and replaces
    // it in the list.
    auto* old = mechanisms.empty() ? nullptr : dynamic_cast<mirrorwheel*>(mechanisms.back());
    if (!old) throw_exception("xyzset::on_device_geometry_1: device_geometry missing?", component, 804);
    auto w = std::make_shared<mirrorwheel_exitpane>(*old);
    w->exit_pane_thickness = p.f1.get();
    w->exit_pane_index = p.f2.get();
    copy_3(w->exit_pane_direction, p.f3);
    w->precompute();
    replace_last_mechanism(std::move(w));
}

void xyzset::on_device_geometry_6(const device_geometry_6<unsigned int const*>& p)
{
    beamguide* const last = mechanisms.empty() ? nullptr : mechanisms.back();
    auto fill = [&p](auto& w) {
        copy_3(w.t_axis, p.f1);
        copy_3(w.s_axis, p.f2);
        w.angle_sin_min = p.f3.get();
        w.angle_sin_inc = p.f4.get();
        read_nodes(w.nodes, p.seq);
        w.precompute();
    };
    // The deflection test comes first, so a deflection mechanism gets the deflection variant; any
    // other mirror wheel gets the plain variant.
    if (auto* d = dynamic_cast<mirrorwheel_deflection*>(last)) {
        auto w = std::make_shared<mirrorwheel_deflection_windowdistortion>(*d);
        fill(*w);
        replace_last_mechanism(std::move(w));
    } else if (auto* m = dynamic_cast<mirrorwheel*>(last)) {
        auto w = std::make_shared<mirrorwheel_windowdistortion>(*m);
        fill(*w);
        replace_last_mechanism(std::move(w));
    } else {
        throw_exception("xyzset::on_device_geometry_6: device_geometry or device_geometry_3 missing?", component,
                        963);
    }
}

void xyzset::on_device_geometry_7(const device_geometry_7<unsigned int const*>& p)
{
    beamguide* const last = mechanisms.empty() ? nullptr : mechanisms.back();
    auto fill = [&p](auto& w) {
        copy_3(w.cone_axis_direction, p.f1);
        copy_3(w.beam_direction_0, p.f2);
        read_nodes(w.nodes, p.seq);
        w.precompute();
    };
    // Mirror wheels and wedges each get their own cone distortion variant of the last mechanism.
    if (auto* m = dynamic_cast<mirrorwheel*>(last)) {
        auto w = std::make_shared<mirrorwheel_scanconedistortion>(*m);
        fill(*w);
        replace_last_mechanism(std::move(w));
    } else if (auto* g = dynamic_cast<wedge*>(last)) {
        auto w = std::make_shared<wedge_scanconedistortion>(*g);
        fill(*w);
        replace_last_mechanism(std::move(w));
    } else {
        throw_exception("xyzset::on_device_geometry_7: device_geometry or device_geometry_2 missing?", component,
                        1010);
    }
}

void xyzset::on_device_geometry_7N(const device_geometry_7N<unsigned int const*>& p)
{
    auto* old = mechanisms.empty() ? nullptr : dynamic_cast<mirrorwheel*>(mechanisms.back());
    if (!old) throw_exception("xyzset::on_device_geometry_7N: device_geometry missing?", component, 1043);
    auto w = std::make_shared<mirrorwheel_facetsurfacedistortion>(*old);
    copy_3(w->rotation_axis_for_s_t_axes, p.f1);
    copy_3(w->beam_direction_0, p.f2);
    // Nodes here carry a position besides the two angles.
    w->nodes.resize(static_cast<std::size_t>(p.seq.size()));
    for (std::uint64_t k = 0; k < p.seq.size(); ++k) {
        const auto r = p.seq[k];
        w->nodes[k].node_position = r.r1.get();
        w->nodes[k].t_rot_angle = r.r2.get();
        w->nodes[k].s_rot_angle = r.r3.get();
    }
    w->precompute();
    replace_last_mechanism(std::move(w));
}

void xyzset::on_biaxial_geometry(const biaxial_geometry<unsigned int const*>& p)
{
    auto* old = mechanisms.empty() ? nullptr : dynamic_cast<mirrorwheel*>(mechanisms.back());
    if (!old) throw_exception("xyzset::on_biaxial_geometry: device_geometry missing?", component, 1076);
    auto w = std::make_shared<mirrorwheel_biaxial>(*old);
    copy_3(w->aperture_direction, p.f1);
    w->biaxial_shift.clear();
    for (std::uint64_t k = 0; k < p.seq.size(); ++k) {
        const auto r = p.seq[k];
        w->biaxial_shift.emplace_back(r.r1.get(), r.r2.get());
    }
    w->precompute();
    replace_last_mechanism(std::move(w));
}

// -------------------------------------------------------------- shot timing

namespace {

// Whether `type` is T: one address compare in the common case where both
// name the same type_info object, the full comparison otherwise.
template <class T>
inline bool same_type(const std::type_info& type) noexcept
{
    return &type == &typeid(T) || type == typeid(T);
}

// The mechanism of a scan segment: segment modulo the count of mechanisms
// (not empty), without a division for the common single mechanism and with
// a 32-bit one otherwise.
inline beamguide* mechanism_of(const std::vector<beamguide*>& mechanisms, std::uint32_t segment)
{
    const std::size_t n = mechanisms.size();
    // Example: 3 mechanisms and segment 5 give mechanism 2.
    if (n == 1) return mechanisms[0];
    if (n <= std::numeric_limits<std::uint32_t>::max()) return mechanisms[segment % static_cast<std::uint32_t>(n)];
    return mechanisms[segment % n];
}

} // namespace

beamguide& xyzset::shot_mechanism(std::uint32_t segment)
{
    // Without geometry packets, the base mechanism computes the beam.
    if (mechanisms.empty()) return base_mechanism;
    return *mechanism_of(mechanisms, segment);
}

[[gnu::always_inline]] inline void xyzset::compute_shot_beam()
{
    // Takes the shot's facet and angles from the current segment's mechanism at the current
    // counts.
    beamguide& m = shot_mechanism(current_segment);
    m.compute_beam_raw(line_count, frame_count, current_segment);
    facet = m.current_facet;
    line_angle = m.current_line_angle;
    frame_angle = m.current_frame_angle;
}

// Records the current shot state and its counter at the ring front; a full ring drops its oldest
// entry.
void xyzset::push_shot(std::uint64_t counter)
{
    implementation::shot_t s;
    s.facet = facet;
    s.segment = shot_segment;
    s.line_angle = line_angle;
    s.frame_angle = frame_angle;
    s.counter = counter;
    for (int i = 0; i < 3; ++i) {
        s.origin[i] = beam_origin[i];
        s.direction[i] = beam_direction[i];
    }
    s.time = shot_time;
    s.time_internal = shot_time_internal;
    // A ring of capacity 0 takes nothing.
    if (impl->shots.capacity() > 0) impl->shots.push_front(s);
}

void xyzset::make_ring_entry_current(std::size_t back)
{
    // An entry beyond the ring is an invalid one.
    static const implementation::shot_t invalid{};
    // Copies entry `back` (0 is newest) into the shot state that echo filling reads: the beam,
    // angles and times of the shot an echo belongs to.
    const implementation::shot_t& s = back < impl->shots.size() ? impl->shots[back] : invalid;
    facet = s.facet;
    shot_segment = s.segment;
    line_angle = s.line_angle;
    frame_angle = s.frame_angle;
    for (int i = 0; i < 3; ++i) {
        beam_origin[i] = s.origin[i];
        beam_direction[i] = s.direction[i];
    }
    shot_time = s.time;
    shot_time_internal = s.time_internal;
}

// Closes the open shot: its held echo goes out as the single or last one
// (or its pseudo echo), then on_shot_end. Inline: every shot passes here.
[[gnu::always_inline]] inline void xyzset::close_open_shot()
{
    // Only an open shot is closed: a stop after a stop, or the first shot,
    // has nothing to emit.
    if (shot_pending) {
        bool emit = true;
        // With PPS sync, echoes of shots before the clock is valid are dropped, and so are those
        // of the first valid shot.
        if (sync_to_pps) {
            if (!shot_clock.valid()) {
                emit = false;
            } else if (!valid_shot_seen) {
                valid_shot_seen = true;
                emit = false;
            }
        }
        if (emit) {
            if (dyntrig_active) {
                emit_triggered_targets();
            } else if (target_count == 0) {
                if (!std::isnan(shot_value)) {
                    pseudo_echo(0.35);
                    on_echo_transformed(pseudo);
                }
            } else {
                on_echo_transformed(target_count == 1 ? single : last);
            }
        }
    }
    // A range-gated echo can leave an older shot's state current; the newest shot's state is
    // restored before on_shot_end.
    if (gate_active && !impl->shots.empty()) make_ring_entry_current(0);
    if (shot_pending) on_shot_end();
    // Reset for the next shot, so echo quality from laser_echo_qual never carries over into
    // another shot.
    shot_pending = false;
    target_count = 0;
    echo_qual_deviation = 0.0f;
    echo_qual_flag0 = echo_qual_flag2 = false;
}

void xyzset::send_single_or_last()
{
    close_open_shot();
}

// The notch window in counts for the next shot: converted again when its
// inputs changed, or taken from the angle tables. Inline: every shot passes
// here.
[[gnu::always_inline]] inline void xyzset::refresh_notch_window()
{
    // Window mode converts again only when an input or a result changed. Results count too, so
    // counts left behind by the angle tables are replaced.
    if (angle_notch_mode == 0) {
        const implementation::notch_conversion now{notch_range_min, notch_range_max, notch_amplitude,
                                                   range_unit,      ampl_unit,       notch_count_min,
                                                   notch_count_max, notch_amplitude_count};
        if (!(now == impl->notch_converted)) convert_notch_window();
        return;
    }
    // Angle mode 1 follows the line count, mode 2 the frame count.
    const std::uint32_t count = angle_notch_mode == 1 ? line_count : frame_count;
    const std::size_t n = std::min({notch_min_table.size(), notch_max_table.size(), notch_amplitude_table.size()});
    if (n == 0) {
        convert_notch_window();
        return;
    }
    // Counts beyond the circle take the last entry.
    const std::size_t k = std::min<std::size_t>(count >> 8, n - 1);
    // Example: a count of 600 takes entry 600 >> 8 = 2.
    notch_count_min = notch_min_table[k];
    notch_count_max = notch_max_table[k];
    notch_amplitude_count = notch_amplitude_table[k];
}

void xyzset::calc_time(unsigned int counter)
{
    // unwrap yields the internal time and the PPS-synced time. The shot keeps the synced one only
    // when synchronising to PPS, and always keeps the internal one.
    const bool was_locked = shot_clock.locked;
    const auto [t, e] = shot_clock.unwrap(counter);
    shot_time = sync_to_pps ? e : t;
    shot_time_internal = t;
    // Reported once, on the shot where the lock is lost.
    if (was_locked && !shot_clock.locked) on_pps_sync_lost();
}

[[gnu::always_inline]] inline void xyzset::take_shot_time_hr(unsigned long counter)
{
    const bool was_locked = shot_clock.locked;
    const auto [t, e] = shot_clock.unwrap_hr(counter);
    shot_time = sync_to_pps ? e : t;
    shot_time_internal = t;
    if (was_locked && !shot_clock.locked) on_pps_sync_lost();
}

void xyzset::calc_time_hr(unsigned long counter)
{
    take_shot_time_hr(counter);
}

void xyzset::evaluate_shot(unsigned int counter)
{
    // The order matters: start the measurement, ready the notch window for the new shot, close the
    // previous shot with its own state, and only then take this shot's time and beam.
    start_measurement();
    prepare_notch_filter();
    send_single_or_last();
    shot_pending = true;
    calc_time(counter);
    // The segment is fixed at shot start, so a later segment change does not move this shot's
    // echoes.
    shot_segment = current_segment;
    compute_shot_beam();
    on_shot();
}

void xyzset::evaluate_shot_hr(unsigned long counter)
{
    start_measurement();
    refresh_notch_window();
    close_open_shot();
    shot_pending = true;
    take_shot_time_hr(counter);
    shot_segment = current_segment;
    compute_shot_beam();
    // Only high-resolution shots enter the ring, whose offsets are differences of these counters.
    if (gate_active) push_shot(counter);
    on_shot();
}

void xyzset::update_pps(unsigned int counter, unsigned int time)
{
    const bool was_locked = shot_clock.locked;
    shot_clock.sync(counter, time);
    sync_clock.sync(counter, time);
    gap_clock.sync(counter, time);
    // Reported once, on the sync that makes the shot clock lock.
    if (!was_locked && shot_clock.locked) on_pps_synchronized();
}

void xyzset::update_pps_hr(unsigned long counter, unsigned long time)
{
    const bool was_locked = shot_clock.locked;
    shot_clock.sync_hr(counter, time);
    sync_clock.sync_hr(counter, time);
    gap_clock.sync_hr(counter, time);
    if (!was_locked && shot_clock.locked) on_pps_synchronized();
}

void xyzset::on_laser_shot(const laser_shot<unsigned int const*>& p)
{
    evaluate_shot(p.f1);
}

void xyzset::on_laser_shot_1angle(const laser_shot_1angle<unsigned int const*>& p)
{
    // Stores the count only; no shot is evaluated.
    line_count = p.f2;
}

void xyzset::on_laser_shot_2angles(const laser_shot_2angles<unsigned int const*>& p)
{
    // Stores the count only; no shot is evaluated.
    frame_count = p.f3;
}

void xyzset::on_laser_shot_2angles_rad(const laser_shot_2angles_rad<unsigned int const*>& p)
{
    line_count = p.f2;
    frame_count = p.f3;
    shot_value = static_cast<float>(p.f4.get());
    evaluate_shot(p.f1);
}

void xyzset::on_laser_shot_6angles(const laser_shot_6angles<unsigned int const*>& p)
{
    line_count = p.f2;
    frame_count = p.f3;
    // This packet has no shot value; NaN also suppresses the pseudo echo at close.
    shot_value = nanf;
    evaluate_shot(p.f1);
}

void xyzset::on_laser_shot_2angles_hr(const laser_shot_2angles_hr<unsigned int const*>& p)
{
    line_count = p.f2;
    frame_count = p.f3;
    evaluate_shot_hr(p.f1);
}

void xyzset::on_laser_shot_utctime_origin_direction(const laser_shot_utctime_origin_direction<unsigned int const*>& p)
{
    // A nonzero f2 makes the packet ignored: no shot is opened.
    if (p.f2.get() != 0) return;
    start_measurement();
    send_single_or_last();
    shot_pending = true;
    const std::uint64_t time = p.f1;
    // Time in UTC units. The notch window is not refreshed for these shots.
    shot_time = shot_time_internal = static_cast<double>(time) * utc_time_unit;
    for (unsigned k = 0; k < 3; ++k) {
        beam_origin[k] = p.f3[k].get() * utc_origin_unit;
        beam_direction[k] = p.f4[k].get() * utc_direction_unit;
    }
    line_angle = frame_angle = 0.0;
    facet = 0;
    shot_segment = current_segment;
    if (gate_active) {
        // The time in high-resolution ticks; 0 (invalid) when it has none.
        const double ticks = static_cast<double>(time) * (utc_time_unit / systime_hr_unit);
        // NaN or out-of-range tick values fail the test and give counter 0.
        const std::uint64_t counter = ticks >= 0.0 && ticks < two_64 ? static_cast<std::uint64_t>(ticks) : 0;
        push_shot(counter);
    }
    on_shot();
}

void xyzset::on_pps_sync(const pps_sync<unsigned int const*>& p)
{
    update_pps(p.f1, p.f2);
}

void xyzset::on_pps_sync_hr(const pps_sync_hr<unsigned int const*>& p)
{
    update_pps_hr(p.f1, p.f2);
}

void xyzset::on_counter_sync(const counter_sync<unsigned int const*>& p)
{
    const unsigned int c = p.f1;
    const auto [t, e] = sync_clock.unwrap(c);
    sync_time = sync_to_pps ? e : t;
    // The first counter_sync after on_units also feeds the shot and gap clocks.
    if (units_pending) {
        shot_clock.unwrap(c);
        gap_clock.unwrap(c);
        units_pending = false;
    }
}

void xyzset::on_pwm_sync(const pwm_sync<unsigned int const*>& p)
{
    const auto [t, e] = sync_clock.unwrap(p.f1.get());
    sync_time = sync_to_pps ? e : t;
}

void xyzset::on_counter_sync_2angles_hr(const counter_sync_2angles_hr<unsigned int const*>& p)
{
    const auto [t, e] = sync_clock.unwrap_hr(p.f1.get());
    sync_time = sync_to_pps ? e : t;
}

void xyzset::on_scan_segments_fov(const scan_segments_fov<unsigned int const*>&) {}

void xyzset::on_line_start_segment_1(const line_start_segment_1<unsigned int const*>&)
{
    // Segments select the mechanism for the shots that follow; mechanism_of takes the segment
    // modulo the mechanism count.
    current_segment = 0;
}

void xyzset::on_line_start_segment_2(const line_start_segment_2<unsigned int const*>&)
{
    current_segment = 1;
}

void xyzset::on_line_start_segment_3(const line_start_segment_3<unsigned int const*>&)
{
    current_segment = 2;
}

void xyzset::end_of_input()
{
    // Closes the last shot, which would otherwise wait for a next shot or stop that never comes.
    if (shot_pending) send_single_or_last();
}

void xyzset::on_line_stop(const line_stop<unsigned int const*>&)
{
    send_single_or_last();
    // Ring entries are invalidated at a line end, so echoes of the next line find no usable
    // earlier shot, and get NaN offsets, until new shots arrive.
    if (gate_active)
        for (auto& s : impl->shots) s = implementation::shot_t{};
}

void xyzset::on_frame_stop(const frame_stop<unsigned int const*>&)
{
    send_single_or_last();
}

void xyzset::on_meas_stop(const meas_stop<unsigned int const*>&)
{
    send_single_or_last();
}

void xyzset::on_echo_gap_data(const echo_gap_data<unsigned int const*>& p)
{
    const std::uint32_t intervals = p.f7;
    // With no intervals there is nothing to interpolate, and no division by zero below.
    if (intervals == 0) return;
    const auto [t0, e0] = gap_clock.unwrap_hr(p.f1.get());
    const auto [t1, e1] = gap_clock.unwrap_hr(p.f4.get());
    double base;
    double span;
    if (sync_to_pps) {
        // With PPS sync, gaps before the gap clock is valid are dropped.
        if (!gap_clock.valid()) return;
        base = e0;
        span = e1 - e0;
    } else {
        base = t0;
        span = t1 - t0;
    }
    const std::uint32_t line0 = p.f2;
    const std::uint32_t frame0 = p.f3;
    // The differences are taken in 32-bit arithmetic, so a counter that wrapped between the two
    // ends still gives the short way: line0 4294967200 and end 304 give 400.
    const std::uint32_t line_diff = p.f5.get() - line0;
    const std::uint32_t frame_diff = p.f6.get() - frame0;

    // The open shot's state is saved, because on_gap reads each gap position through the same
    // members; it is restored afterwards for the shot's remaining echoes.
    const double saved_time = shot_time;
    const double saved_line_angle = line_angle;
    const double saved_frame_angle = frame_angle;
    const std::uint32_t saved_segment = shot_segment;
    const std::uint32_t saved_line_count = line_count;
    const std::uint32_t saved_frame_count = frame_count;
    double saved_origin[3];
    double saved_direction[3];
    for (int i = 0; i < 3; ++i) {
        saved_origin[i] = beam_origin[i];
        saved_direction[i] = beam_direction[i];
    }

    shot_segment = current_segment;
    beamguide& m = shot_mechanism(current_segment);
    const double step = 1.0 / intervals;
    for (std::uint64_t k = 0; k < p.seq.size(); ++k) {
        const auto run = p.seq[k];
        const std::uint32_t first_index = run.r1;
        const std::uint32_t count = run.r2;
        for (std::uint32_t i = first_index; i < first_index + count; ++i) {
            // Position i of `intervals`: f = i / intervals along both the time span and the count
            // differences.
            const double f = i * step;
            shot_time = base + span * f;
            // Counts wrap into 32 bits: line0 4294967200, difference 400 and f = 1 give 304.
            line_count = wrap_u32(line0 + line_diff * f);
            frame_count = wrap_u32(frame0 + frame_diff * f);
            m.compute_beam_raw(line_count, frame_count, shot_segment);
            line_angle = m.current_line_angle;
            frame_angle = m.current_frame_angle;
            on_gap();
        }
    }

    shot_time = saved_time;
    line_angle = saved_line_angle;
    frame_angle = saved_frame_angle;
    shot_segment = saved_segment;
    line_count = saved_line_count;
    frame_count = saved_frame_count;
    for (int i = 0; i < 3; ++i) {
        beam_origin[i] = saved_origin[i];
        beam_direction[i] = saved_direction[i];
    }
}

// ------------------------------------------------------- echo transformation

// The newest echo, held until the next one shows it is not the shot's last,
// goes out as the first or an interior echo.
[[gnu::always_inline]] inline void xyzset::emit_held_echo()
{
    // With the trigger active, every echo waits for the close; with PPS sync, none goes out before
    // the clock is valid.
    if (dyntrig_active) return;
    if (sync_to_pps && !shot_clock.valid()) return;
    // The kind is chosen without a branch: how many echoes a shot has is not
    // predictable, and a mispredicted jump costs more than the call.
    if (target_count != 0) on_echo_transformed(target_count == 1 ? first : interior);
}

[[gnu::always_inline]] inline void xyzset::vertex_at(float (&vertex)[3], double r) const
{
    // Without mechanisms, the shot's own beam state gives the vertex.
    if (mechanisms.empty()) {
        for (int i = 0; i < 3; ++i) vertex[i] = static_cast<float>(beam_origin[i] + r * beam_direction[i]);
        return;
    }
    // shot_segment rather than current_segment: the segment of the shot the echo belongs to.
    const beamguide* const m = mechanism_of(mechanisms, shot_segment);
    // The models whose vertex is the base model's, origin plus range times
    // direction, get it here without the virtual call and in registers.
    const std::type_info& type = typeid(*m);
    // Exact types only; any derived model goes through compute_vertex.
    if (same_type<mirrorwheel>(type) || same_type<beamguide>(type)) {
        const double* const o = m->beam_origin;
        const double* const d = m->beam_direction;
        vertex[0] = static_cast<float>(o[0] + r * d[0]);
        vertex[1] = static_cast<float>(o[1] + r * d[1]);
        vertex[2] = static_cast<float>(o[2] + r * d[2]);
    } else {
        double v[3];
        m->compute_vertex(v, r);
        for (int i = 0; i < 3; ++i) vertex[i] = static_cast<float>(v[i]);
    }
}

target& xyzset::next_slot()
{
    // Slots grow as needed and are reused across shots; zone targets grow in step, so index
    // target_count exists in each list.
    if (targets.size() <= target_count) targets.resize(target_count + 1);
    for (auto& z : zone_targets)
        if (z.size() <= target_count) z.resize(target_count + 1);
    target& t = targets[target_count];
    // Reset in full, so nothing remains from the shot that used this slot before.
    t = target{};
    t.shot_value = nanf;
    return t;
}

[[gnu::flatten]] void xyzset::on_echo(const echo<unsigned int const*>& p)
{
    on_echo(p.f1, p.f2, p.f3, p.f4, p.f5);
}

void xyzset::on_echo_1(const echo_1<unsigned int const*>& p)
{
    const unsigned short amplitude = p.f2;
    // The sum is taken modulo 2^16 and read as signed: amplitude 1000 and f3 65036 give 500.
    const auto reflectance = static_cast<short>(static_cast<unsigned short>(amplitude + p.f3.get()));
    on_echo(p.f1, amplitude, reflectance, p.f4, p.f5);
}

void xyzset::on_echo(int range, unsigned short amplitude, short reflectance, unsigned short flags,
                     short deviation)
{
    // Echoes before the first shot, or after a stop, belong to no shot.
    if (!shot_pending) return;
    // The notch test runs on the raw counts, before any table.
    if (notched(range, amplitude)) return;

    // Without range tables, range gate, extra zones and reflectance table
    // (most scans) the target is written here in one go; the values are the
    // ones echo_general's steps give.
    if (arange.empty() && !gate_active && extra_zones.empty() && zone_targets.empty() && nrange.empty() &&
        refltab.empty()) {
        double r = range * range_unit + delta_rg;
        // The previously held echo goes out before this one is stored.
        emit_held_echo();
        if (target_count >= targets.size()) [[unlikely]]
            targets.resize(target_count + 1);
        r += 0.0f; // no range correction
        r += 0.0;  // no zone offset
        float vertex[3];
        vertex_at(vertex, r);
        const float refl = static_cast<float>(reflectance * refl_unit);
        targets[target_count] = target{{vertex[0], vertex[1], vertex[2]},
                                       r,
                                       0,
                                       shot_time,
                                       shot_time_internal,
                                       static_cast<float>(amplitude * ampl_unit),
                                       static_cast<float>(refl + 8.68589 * attenuation * r),
                                       static_cast<float>(deviation),
                                       shot_value,
                                       false,
                                       (flags & 1u) != 0,
                                       (flags & 4u) != 0,
                                       shot_clock.locked,
                                       facet,
                                       shot_segment};
        // This echo is now held until the next echo or the shot's close.
        ++target_count;
        return;
    }
    // Any table, gate or extra zone takes the step-by-step path.
    echo_general(range, amplitude, reflectance, flags, deviation);
}

void xyzset::echo_general(int range, unsigned short amplitude, short reflectance, unsigned short flags,
                          short deviation)
{
    // Amplitude-dependent range correction (whole table steps).
    if (amplitude != 0 && !arange.empty()) {
        // step is the amplitude in counts per table entry. arange_delta 1.0 and ampl_unit 0.01
        // give 100, so amplitude 250 takes entry 2; amplitudes at or beyond the last entry's
        // position get no correction.
        const double step = arange_delta / ampl_unit;
        if (static_cast<double>(arange.size() - 1) * step > amplitude) {
            const double q = amplitude / step;
            if (q >= 0.0 && q < static_cast<double>(arange.size())) {
                const auto k = static_cast<std::size_t>(q);
                // The entry, in range counts, is added in unsigned arithmetic, so a negative entry
                // wraps back to a smaller range.
                range = static_cast<std::int32_t>(static_cast<std::uint32_t>(range) +
                                                  static_cast<std::uint32_t>(arange[k]));
            }
        }
    }
    double r0 = range * range_unit + delta_rg;

    std::uint32_t zone = 0;
    double offset = 0.0;
    // In gated mode, an echo outside every zone is dropped before the held echo is emitted.
    if (gate_active && !resolve_zone(r0, zone, offset)) return;

    // Emitted before the new slot is filled and before the ring entry becomes current, so
    // on_echo_transformed still sees the state the held echo left.
    send_first_or_interior();
    target& t = next_slot();
    // The correction comes from the range before the zone offset; the extra zones reuse it.
    const float correction = range_correction(r0);
    if (!extra_zones.empty()) fill_zone_targets(r0, correction, amplitude, reflectance, flags, deviation);
    // After the extra zones, which restore the state they found, the main target's zone entry
    // becomes current.
    if (gate_active) make_ring_entry_current(zone);

    r0 += correction;
    const double r = r0 + offset;
    t.echo_range = r;
    t.mta_zone = static_cast<std::uint16_t>(zone);
    fill_target(t, r, amplitude, reflectance, flags, deviation);
    ++target_count;
}

float xyzset::range_correction(double r0) const
{
    // Interpolated between table entries; index, fraction and test all come
    // from the range before correction.
    if (nrange.empty() || !(r0 > 0.0)) return 0.0f;
    // Example: five entries 2 apart cover ranges below 8. r0 = 3 gives q = 1.5, entry 1 and
    // fraction 0.5: the mean of entries 1 and 2.
    const float limit = static_cast<float>(nrange.size() - 1) * nrange_delta;
    if (!(limit > r0)) return 0.0f;
    const double q = r0 / nrange_delta;
    // Also keeps i + 1 inside the table when the float limit and the double quotient round
    // differently.
    if (!(q >= 0.0 && q + 1.0 < static_cast<double>(nrange.size()))) return 0.0f;
    const auto i = static_cast<std::size_t>(q);
    const float f = std::fmod(static_cast<float>(r0), nrange_delta) / nrange_delta;
    return (1.0f - f) * nrange[i] + f * nrange[i + 1];
}

void xyzset::fill_target(target& t, double r, unsigned short amplitude, short reflectance, unsigned short flags,
                         short deviation)
{
    // The vertex uses the range with the zone offset and correction applied.
    vertex_at(t.vertex, r);

    t.amplitude = static_cast<float>(amplitude * ampl_unit);

    float refl = static_cast<float>(reflectance * refl_unit);
    double ra = r;
    // With a reflectance table, |r| is used for both the table and the attenuation term; without a
    // table, r as it is.
    if (!refltab.empty()) {
        ra = std::fabs(r);
        const std::size_t n = refltab.size();
        // A table of one entry, or an unusable step, leaves the reflectance NaN.
        if (n < 2 || !(std::isfinite(refltab_delta) && refltab_delta > 0.0f)) {
            refl = nanf;
        } else {
            const double q = ra / refltab_delta;
            // Within the table the value is interpolated. Beyond it, the last entry plus 20 ·
            // log10 of the range over the table's end: n = 3, step 10 and range 40 add 20 ·
            // log10(2) ≈ 6.02.
            if (q < static_cast<double>(n - 1)) {
                const auto i = static_cast<std::size_t>(q);
                const float f = std::fmod(static_cast<float>(ra), refltab_delta) / refltab_delta;
                refl += (1.0f - f) * refltab[i] + f * refltab[i + 1];
            } else {
                refl = static_cast<float>(refl + refltab[n - 1] +
                                          20.0 * std::log10(ra / (refltab_delta * static_cast<double>(n - 1))));
            }
        }
    }
    t.reflectance = static_cast<float>(refl + 8.68589 * attenuation * ra);

    t.deviation = deviation;
    t.time = shot_time;
    t.time_internal = shot_time_internal;
    t.qual_flag0 = (flags & 1u) != 0;
    t.qual_flag2 = (flags & 4u) != 0;
    t.pps_locked = shot_clock.locked;
    t.facet = facet;
    t.segment = shot_segment;
    t.shot_value = shot_value;
}

// Fills slot target_count of every extra zone's list; the main target's state is restored
// afterwards.
void xyzset::fill_zone_targets(double r0, float correction, unsigned short amplitude, short reflectance,
                               unsigned short flags, short deviation)
{
    // The shot state, restored afterwards: the main target is filled as it
    // would be without extra zones.
    const std::uint32_t saved_facet = facet;
    const std::uint32_t saved_segment = shot_segment;
    const double saved_line_angle = line_angle;
    const double saved_frame_angle = frame_angle;
    const double saved_time = shot_time;
    const double saved_time_internal = shot_time_internal;
    double saved_origin[3];
    double saved_direction[3];
    for (int i = 0; i < 3; ++i) {
        saved_origin[i] = beam_origin[i];
        saved_direction[i] = beam_direction[i];
    }

    for (std::size_t k = 0; k < extra_zones.size(); ++k) {
        const std::uint64_t z = extra_zones[k];
        // z = 0 with a range not below 0 names no entry at all.
        const std::uint64_t j = r0 >= 0.0 ? z - 1 : z;
        // An unusable entry gives a NaN range, and the target is still filled.
        const double rz = (ring_entry_usable(j) ? r0 + ring_offset(j) : nan) + correction;
        target& t = zone_targets[k][static_cast<std::size_t>(target_count)];
        t = target{};
        t.echo_range = rz;
        t.mta_zone = static_cast<std::uint16_t>(j);
        // An index beyond the ring loads the invalid entry, so such a target gets NaN beam and
        // time.
        make_ring_entry_current(j < impl->shots.size() ? static_cast<std::size_t>(j) : impl->shots.size());
        fill_target(t, rz, amplitude, reflectance, flags, deviation);
    }

    facet = saved_facet;
    shot_segment = saved_segment;
    line_angle = saved_line_angle;
    frame_angle = saved_frame_angle;
    shot_time = saved_time;
    shot_time_internal = saved_time_internal;
    for (int i = 0; i < 3; ++i) {
        beam_origin[i] = saved_origin[i];
        beam_direction[i] = saved_direction[i];
    }
}

// Older echo packets: no tables, zones or gate, and the vertex always comes from the shot's own
// beam state.
void xyzset::legacy_echo(int range, unsigned short amplitude, bool sw)
{
    if (!shot_pending || notched(range, amplitude)) return;
    send_first_or_interior();
    target& t = next_slot();
    const double r = range * range_unit + delta_rg;
    for (int i = 0; i < 3; ++i) t.vertex[i] = static_cast<float>(beam_origin[i] + r * beam_direction[i]);
    t.echo_range = r;
    t.time = shot_time;
    // An sw echo keeps the amplitude in raw counts and reflectance 0. Otherwise the amplitude is
    // scaled and the quality comes from the last laser_echo_qual of this shot.
    if (sw) {
        t.amplitude = amplitude;
        t.reflectance = 0.0f;
        t.sw_echo = true;
    } else {
        t.amplitude = static_cast<float>(amplitude * ampl_unit);
        t.reflectance = nanf;
        t.deviation = echo_qual_deviation;
        t.qual_flag0 = echo_qual_flag0;
        t.qual_flag2 = echo_qual_flag2;
    }
    t.shot_value = shot_value;
    t.pps_locked = shot_clock.locked;
    t.facet = facet;
    t.segment = shot_segment;
    ++target_count;
}

void xyzset::on_laser_echo(const laser_echo<unsigned int const*>& p)
{
    legacy_echo(p.f1, p.f2, false);
}

void xyzset::on_laser_echo_qual(const laser_echo_qual<unsigned int const*>& p)
{
    // The same notch test that legacy_echo applies to f1 and f2.
    if (notched(p.f1, p.f2)) return;
    echo_qual_deviation = p.f4.get();
    const unsigned flags = p.f3;
    echo_qual_flag0 = (flags & 1u) != 0;
    echo_qual_flag2 = (flags & 4u) != 0;
}

void xyzset::on_laser_echo_sw(const laser_echo_sw<unsigned int const*>& p)
{
    legacy_echo(p.f1, p.f2, true);
}

void xyzset::on_arange_table(const arange_table<unsigned int const*>& p)
{
    arange.clear();
    // Entries are range counts, one per amplitude step of arange_delta.
    arange_delta = p.f1.get();
    for (std::uint64_t k = 0; k < p.seq.size(); ++k) arange.push_back(p.seq[k].r1.get());
}

void xyzset::on_nrange_table(const nrange_table<unsigned int const*>& p)
{
    nrange.clear();
    // Entries lie 2048 range counts apart and are converted with the range_unit of this moment;
    // later unit changes do not rescale them.
    nrange_delta = static_cast<float>(2048 * range_unit);
    for (std::uint64_t k = 0; k < p.seq.size(); ++k)
        nrange.push_back(static_cast<float>(p.seq[k].r1.get() * range_unit));
}

void xyzset::on_reftab_table(const reftab_table<unsigned int const*>& p)
{
    refltab.clear();
    // The step is 2^24 range counts over f1. Every record but the last becomes an entry, negated
    // and in reflectance units.
    refltab_delta = static_cast<float>(16777216 * range_unit / p.f1.get());
    const std::uint64_t n = p.seq.size();
    for (std::uint64_t k = 0; k + 1 < n; ++k)
        refltab.push_back(static_cast<float>(-(p.seq[k].r1.get() * refl_unit)));
}

// Emits the held echo, whose kind is first or interior.
void xyzset::send_first_or_interior()
{
    emit_held_echo();
}

// A synthetic echo at `range` along the shot's beam, with an amplitude of one unit and NaN
// reflectance. It takes the next slot and counts as an echo.
void xyzset::pseudo_echo(double range)
{
    target& t = next_slot();
    for (int i = 0; i < 3; ++i) t.vertex[i] = static_cast<float>(beam_origin[i] + range * beam_direction[i]);
    t.echo_range = range;
    t.time = shot_time;
    t.amplitude = static_cast<float>(ampl_unit);
    t.reflectance = nanf;
    t.deviation = 0.0f;
    t.shot_value = shot_value;
    t.pps_locked = shot_clock.locked;
    t.facet = facet;
    t.segment = shot_segment;
    ++target_count;
}

} // namespace scanlib
