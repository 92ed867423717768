/*
 * Cuts a packet stream into time regions given as `--cut start,stop`. `cut_stream` reads packets
 * one at a time and tracks the latest PPS time, unwrapped across day boundaries. It writes each
 * packet to every region whose window is open, and a ring of recent PPS packets is replayed into a
 * region when it opens. The option groups, response-file splitting, `--cut` conversion and date
 * validation turn the command line into the `cut_settings` that `cut_stream` uses. A header packet
 * is rewritten and restarts the PPS bookkeeping. At the end each output is closed, and when a date
 * was given it is renamed to a dated name.
 */
#include "cutter.hpp"

#include "scanlib/pktview.hpp"

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/tokenizer.hpp>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <locale>
#include <sstream>
#include <stdexcept>

namespace tvksplit {

namespace po = boost::program_options;
namespace fs = boost::filesystem;
using scanlib::package_id;

// ---------------------------------------------------------------------------
// Time of PPS pulses

double pps_time(package_id::type t, const scanlib::tvk_packet& packet)
{
    // Returns seconds into the day for the four PPS types and 0.0 for any other type.
    switch (t) {
    case package_id::pps_sync:
    case package_id::pps_sync_ext: {
        // Both revisions keep their two 32-bit fields in the same place.
        const scanlib::pps_sync<unsigned int const*> v(packet.begin, packet.begin + packet.size());
        const std::uint32_t ms = v.f2;
        // For example, a count of 86400500 folds to 500 and gives 0.5.
        return static_cast<double>(ms % 86400000u) * 0.001;
    }
    case package_id::pps_sync_hr:
    case package_id::pps_sync_hr_ext: {
        const scanlib::pps_sync_hr<unsigned int const*> v(packet.begin, packet.begin + packet.size());
        const std::uint64_t us = v.f2;
        // Same for the microsecond count: 1500000 gives 1.5.
        return static_cast<double>(us % 86400000000ull) * 0.000001;
    }
    default:
        return 0.0;
    }
}

// After the first call, places t on the current day, the day before and the day after. It keeps
// whichever lies closest to the previous result and moves `day_` to match. With `last_` = p − 1
// and t = 1: the previous-day candidate is p − 2 away, the next-day one is 2 away and the
// current-day one is p − 2 away. So `day_` grows and 1 + p is returned.
double day_unwrapper::unwrap(double t)
{
    const double p = period_;
    if (!started_) {
        started_ = true;
        // PPS times lie within one day; anything else starts on day 0.
        const double q = std::trunc(t / p);
        // A quotient too large for `int64_t`, or a NaN (which fails the comparison), falls back to
        // day 0.
        day_ = std::fabs(q) < 9.0e18 ? static_cast<std::int64_t>(q) : 0;
        last_ = t - static_cast<double>(day_) * p;
        return t;
    }
    const double c = static_cast<double>(day_) * p + t;
    const double dp = std::fabs(c - p - last_);
    const double ds = std::fabs(c - last_);
    const double dn = std::fabs(c + p - last_);
    double r;
    if (dp > ds) {
        if (dn > ds) {
            r = c;
        } else {
            ++day_;
            r = c + p;
        }
    } else if (dn > dp) {
        --day_;
        r = c - p;
    } else {
        ++day_;
        r = c + p;
    }
    last_ = r;
    return r;
}

// ---------------------------------------------------------------------------
// Progress meter

progress_meter::progress_meter(bool enabled_at_start, clock_fn clock)
    : enabled(enabled_at_start), clock_(std::move(clock)), progress_format_("progress: %6.2f %%"),
      time_format_("time: %.3f sec")
{
    start_ = now();
    // Set one second back, so the first step that crosses the 1 % threshold after any time has
    // passed prints at once.
    last_print_ = start_ - boost::posix_time::seconds(1);
}

progress_meter::~progress_meter()
{
    if (!enabled) return;
    try {
        const std::int64_t us = (now() - start_).total_microseconds();
        // Elapsed time is cut to whole milliseconds first: 1234567 µs prints 1.234. Any exception
        // is swallowed so the destructor cannot throw.
        std::cout << (time_format_ % (static_cast<double>(us / 1000) * 0.001)) << '\n';
    } catch (...) {
    }
}

boost::posix_time::ptime progress_meter::now() const
{
    // An empty `clock_` falls back to local time.
    return clock_ ? clock_() : boost::posix_time::microsec_clock::local_time();
}

void progress_meter::begin(std::uint64_t total)
{
    // With no open range the parent is 0..100 with one step, so the first range spans the whole
    // 100 %.
    range parent{0.0, 100.0, 1, 0, 0};
    if (!ranges_.empty()) parent = ranges_.back();
    const double width = parent.hi - parent.lo;
    // A nested range takes the parent's slice for its current step. A parent of 0..100 with total
    // 4 at pos 1 gives the child 25..50.
    const double lo = parent.lo + static_cast<double>(parent.pos) * width / static_cast<double>(parent.total);
    const double hi = parent.lo + static_cast<double>(parent.pos + 1) * width / static_cast<double>(parent.total);
    ranges_.push_back(range{lo, hi, total, 0, 0});
}

void progress_meter::step(std::uint64_t n)
{
    if (ranges_.empty()) return;
    range& r = ranges_.back();
    // `pos` stops advancing once it reaches `total`, though the last step may pass it by up to n −
    // 1.
    if (r.pos < r.total) r.pos += n;
    // Reports only after more than 1 % of `total` has been added since the last report. `last`
    // moves even when the meter is disabled.
    if (r.pos - r.last <= r.total / 100) return;
    r.last = r.pos;
    if (!enabled) return;
    const boost::posix_time::ptime t = now();
    if ((t - last_print_).total_microseconds() > 1000000) {
        last_print_ = t;
        // Maps `pos` linearly into lo..hi, the range's slice of the overall percentage.
        const double percent =
            r.lo + static_cast<double>(r.pos) * (r.hi - r.lo) / static_cast<double>(r.total);
        std::cout << (progress_format_ % percent) << '\n';
    }
}

void progress_meter::end()
{
    // Closing a nested range counts one step of its parent; closing the outermost prints 100 %.
    if (!ranges_.empty()) ranges_.pop_back();
    if (!ranges_.empty()) {
        ++ranges_.back().pos;
    } else if (enabled) {
        std::cout << (progress_format_ % 100.0) << '\n';
    }
}

// ---------------------------------------------------------------------------
// Command line

option_groups::option_groups() : options("Options", 80, 40), parameters("Parameters", 80, 40)
{
    options.add_options()
        ("version", "Show version")
        ("help,h", "Show help")
        ("progress,x", "Show progress information")
        ("verbose,v", "Show information during processing")
        ("date", po::value<boost::gregorian::date>(),
         "Date of src file acquisition, when given will,\n"
         "    be prepended to the dst name\n"
         "    together with start of acquisition time.\n")
        ("cut", po::value<std::vector<std::string>>()->composing(),
         "start,stop\n"
         "    cut may be given multiple times\n"
         "    each specifying a region to cut out.\n"
         "    Regions may overlap.\n"
         "    Special start=0 means begin of file.\n"
         "    Special stop=-1 means end of file.")
        ("response-file", po::value<std::string>(), "can be specified with '@name', too");
    parameters.add_options()
        ("src", po::value<std::string>(),
         "define tvk input source\n"
         "where src is one of:\n"
         "  file:/path/to/filename\n"
         "  qsdp://[interface:]port\n"
         "  qstp://host[:port]/COMMAND?key1=val1;key2=val2")
        ("dst", po::value<std::string>(), "define basename of tvk output file(s)\n");
    all.add(options).add(parameters);
    // The first bare argument is `src` and the second is `dst`.
    positional.add("src", 1).add("dst", 1);
}

namespace {

// "yyyy-mm-dd" with digits only between the dashes.
bool dashed_date(const std::string& t)
{
    if (t.size() != 10 || t[4] != '-' || t[7] != '-') return false;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (t[i] < '0' || t[i] > '9') return false;
    return true;
}

} // namespace

void install_date_locale()
{
    // Each `std::locale()` copies the current global locale, so the second call keeps the output
    // facet the first installed. Dates are then read and written as eight digits.
    std::locale::global(std::locale(std::locale(), new boost::gregorian::date_facet("%Y%m%d")));
    std::locale::global(std::locale(std::locale(), new boost::gregorian::date_input_facet("%Y%m%d")));
}

std::vector<std::string> split_response_text(const std::string& text)
{
    // Tokens split on spaces, newlines and carriage returns only. Empty tokens are dropped, so
    // runs of separators are harmless.
    const boost::char_separator<char> separators(" \n\r");
    const boost::tokenizer<boost::char_separator<char>> pieces(text, separators);
    return std::vector<std::string>(pieces.begin(), pieces.end());
}

void store_response_text(const std::string& text, const option_groups& groups, po::variables_map& vm)
{
    const std::vector<std::string> pieces = split_response_text(text);
    // The response text is parsed with the same options and positional rules as the real command
    // line.
    po::store(po::command_line_parser(pieces).options(groups.all).positional(groups.positional).run(), vm);
}

std::pair<std::string, std::string> split_cut(const std::string& text)
{
    const auto comma = text.find(',');
    // Exactly one comma: "5,10" gives ("5", "10"), while "5" or "1,2,3" throw. Empty sides pass
    // here and fail in `convert_cut`.
    if (comma == std::string::npos || text.find(',', comma + 1) != std::string::npos)
        throw std::runtime_error("--cut: wrong number of timestamps");
    return {text.substr(0, comma), text.substr(comma + 1)};
}

namespace {

// Microseconds of a start time must fit a signed 64-bit count.
constexpr double start_limit_us = 9223372036854775808.0;
const char* const start_range_error = "--cut: start time out of range";

} // namespace

std::pair<double, double> convert_cut(const std::pair<std::string, std::string>& pieces)
{
    // `lexical_cast` throws `bad_lexical_cast` on text that is not a number.
    const double start = boost::lexical_cast<double>(pieces.first);
    double stop = boost::lexical_cast<double>(pieces.second);
    if (!std::isfinite(start) || !(std::fabs(start * 1.0e6) < start_limit_us))
        throw std::runtime_error(start_range_error);
    // Any negative stop means no end: "0,-1" gives (0, infinity).
    if (stop < 0) stop = std::numeric_limits<double>::infinity();
    return {start, stop};
}

// ---------------------------------------------------------------------------
// Cutting run

void pps_backlog::push(const package_id& id, const scanlib::tvk_packet& packet)
{
    std::size_t slot;
    // While the ring has room the entry goes after the newest one. Once full, the oldest slot is
    // overwritten and `first_` moves to the next oldest.
    if (size_ < capacity) {
        slot = (first_ + size_) % capacity;
        ++size_;
    } else {
        slot = first_;
        first_ = (first_ + 1) % capacity;
    }
    scanlib::tvk_packet& entry = ring_[slot];
    // The entry keeps its word vector, so a full ring allocates no more.
    entry.words.assign(packet.begin, packet.begin + packet.size());
    // `begin` and `end` point into the entry's own copy, so the entry stays valid after the reader
    // reuses its buffer.
    entry.begin = entry.words.empty() ? nullptr : entry.words.data();
    entry.end = entry.words.empty() ? nullptr : entry.words.data() + entry.words.size();
    entry.id = id;
}

namespace {

// The id a header packet must carry; `rewrite_header` rejects any other.
const package_id header_id{1, 0};

// The file a source name reads: the text after "file:" for that scheme, no
// file for the network schemes, else the whole name.
std::string source_file(const std::string& name, bool& is_file)
{
    is_file = true;
    const auto stop = name.find_first_of(":/?#");
    // The scheme is the text before the first of ":/?#", and only if that character is a colon.
    // "/data/a.tvk" has '/' first and is returned whole; "file:/a" gives "/a".
    if (stop == std::string::npos || name[stop] != ':') return name;
    const std::string scheme = name.substr(0, stop);
    if (scheme == "file") return name.substr(5);
    if (scheme == "qstp" || scheme == "qsdp") {
        is_file = false;
        return std::string();
    }
    return name;
}

// The file an output name writes: every output is a file.
std::string output_file(const std::string& name)
{
    const auto stop = name.find_first_of(":/?#");
    if (stop != std::string::npos && name[stop] == ':' && name.compare(0, stop, "file") == 0)
        return name.substr(5);
    return name;
}

scanlib::packet_selector selector_of(std::initializer_list<const char*> names)
{
    // Sets the bit of each listed name's type.
    scanlib::packet_selector s;
    for (const char* name : names) {
        const auto it = package_id::id_from_name.find(name);
        const package_id id = it == package_id::id_from_name.end() ? package_id() : it->second;
        s.set(static_cast<std::size_t>(package_id::type(id)));
    }
    return s;
}

const scanlib::packet_selector& measurement_ids()
{
    // Built once on the first call and shared by every later call.
    static const scanlib::packet_selector s = selector_of({
        "meas_start", "laser_shot", "laser_shot_1angle", "laser_shot_2angles", "laser_shot_2angles_hr",
        "laser_shot_2angles_rad", "laser_shot_3angles", "laser_shot_6angles", "laser_shot_6angles_hr",
        "laser_shot_rad", "laser_shot_utctime_origin_direction", "packed_shot_echos_hr",
        "packed_shot_echos_sbl_hr", "line_start_up", "line_start_dn", "line_start_segment_1",
        "line_start_segment_2", "line_start_segment_3", "packed_key_laser_shot_2angles",
        "packed_key_laser_shot_2angles_rad", "packed_key_laser_shot_2angles_hr",
        "packed_key_laser_shot_2angles_hr_mta", "sbl_dg_header_hr",
    });
    return s;
}

const scanlib::packet_selector& pps_ids()
{
    static const scanlib::packet_selector s =
        selector_of({"pps_sync", "pps_sync_ext", "pps_sync_hr", "pps_sync_hr_ext"});
    return s;
}

// The header with the program's name in its second text; every other word,
// and every entry of its id list, stays as it was.
scanlib::tvk_packet rewrite_header(const scanlib::tvk_packet& packet, bool verbose, std::ostream& out)
{
    if (packet.id != header_id) {
        throw std::runtime_error("tvk_istream: id mismatch: expected 1.0 got " + std::to_string(packet.id.main) +
                                 "." + std::to_string(packet.id.sub));
    }
    // A packet shorter than the header's minimum word count throws before the view is made.
    if (packet.size() < scanlib::header_info::min_words) throw std::range_error("Missing data for sequence.");
    const scanlib::header<unsigned int const*> view(packet.begin, packet.begin + packet.size());
    scanlib::header<void> record(view);
    static const char program[] = "tvksplit";
    // `sizeof program` counts the terminating zero, so nine characters overwrite the start of f2
    // and the rest of f2 is kept.
    std::copy(program, program + sizeof program, record.f2.begin());
    if (verbose) {
        out << "device: " << scanlib::text_of(record.f1) << '\n';
        out << "serial: " << scanlib::text_of(record.f3) << '\n';
    }
    return scanlib::tvk_packet(record);
}

// The output name of region i: dst's directory and stem, "_i" for every
// region but the first (and for the first too when dst is the source), and
// dst's extension.
std::string region_name(const std::string& src, const std::string& dst, std::size_t i)
{
    const fs::path d(dst);
    std::string name = (d.parent_path() / d.stem()).string();
    // With dst "out/run.tvk", region 0 is "out/run.tvk" and region 1 is "out/run_1.tvk". If dst is
    // lexically the source path, region 0 becomes "out/run_0.tvk".
    if (i > 0 || d == fs::path(src)) name += "_" + std::to_string(i);
    return name + d.extension().string();
}

// The dated name of a region's output: the acquisition date plus the start
// time, then dst's file name, in dst's directory.
std::string dated_name(const boost::gregorian::date& date, double start, const std::string& dst)
{
    // Far beyond the calendar's last day either way; keeps the time
    // arithmetic below from overflowing.
    const double us = std::trunc(start * 1.0e6);
    // The limit is 2^62 µs, half the signed 64-bit range.
    if (!(std::fabs(us) < 4611686018427387904.0)) throw std::runtime_error(start_range_error);
    // The start counts from midnight of the given date. A start of 3661.5 gives the time 01:01:01,
    // so the name ends "_010101_run.tvk" for dst "run.tvk".
    const boost::posix_time::ptime moment(date, boost::posix_time::microseconds(static_cast<std::int64_t>(us)));
    std::ostringstream text;
    text.imbue(std::locale(std::locale::classic(), new boost::posix_time::time_facet("%Y%m%d_%H%M%S")));
    text << moment;
    const fs::path d(output_file(dst));
    return (d.parent_path() / (text.str() + "_" + d.filename().string())).string();
}

// The type of an id, remembered for the few ids that make up most of a
// stream.
class type_cache {
public:
    package_id::type operator()(const package_id& id) noexcept
    {
        // Sixteen slots chosen by main ^ (sub << 3). A colliding id overwrites the slot, and the
        // id-to-type conversion runs only on a miss.
        entry& e = entries_[(id.main ^ (id.sub << 3)) % entries_.size()];
        if (!e.valid || e.id != id) {
            e.id = id;
            e.type = id;
            e.valid = true;
        }
        return e.type;
    }

private:
    struct entry {
        package_id id;
        package_id::type type = package_id::unknown;
        bool valid = false;
    };
    std::array<entry, 16> entries_{};
};

void write_backlog(cut_region& r, const pps_backlog& backlog, std::size_t count)
{
    for (std::size_t k = 0; k < count; ++k) {
        // Writes the first `count` entries in the backlog's own indexing order, each as id then
        // packet.
        const scanlib::tvk_packet& p = backlog[k];
        *r.output << p.id << p;
    }
}

} // namespace

bool cut_stream(const cut_settings& settings, scanlib::tvk_istream& in, progress_meter& meter, std::ostream& out,
                std::ostream& err)
{
    const scanlib::packet_selector& measurement = measurement_ids();
    const scanlib::packet_selector& pps = pps_ids();
    // A one-word `void_data` packet, written to a region as its last packet when its stop time is
    // reached.
    const package_id void_id = package_id::name_from_type[package_id::void_data].second;
    const unsigned int void_word = 0;
    const scanlib::tvk_packet void_packet(void_id, &void_word, &void_word + 1);

    pps_backlog backlog;
    std::vector<cut_region> active;
    std::vector<cut_region> finished;
    day_unwrapper unwrapper;
    double pps_now = 0.0;

    bool src_is_file = false;
    const std::string src_file = source_file(settings.src, src_is_file);

    // Each region's output is created here, before its times are checked, and every region starts
    // marked open.
    for (std::size_t i = 0; i < settings.cuts.size(); ++i) {
        const auto pieces = split_cut(settings.cuts[i]);
        cut_region r;
        r.name = region_name(settings.src, settings.dst, i);
        if (src_is_file) {
            // Another spelling of the source, or a link to it, must not be
            // truncated by creating the output.
            boost::system::error_code ec;
            // An output that does not exist yet makes `equivalent` report an error, so only an
            // existing file that is the source throws.
            if (fs::equivalent(fs::path(src_file), fs::path(output_file(r.name)), ec) && !ec)
                throw std::runtime_error("output is the source file: " + r.name);
        }
        r.output = std::make_shared<scanlib::tvk_ostream>(r.name, true);
        const auto times = convert_cut(pieces);
        r.start = times.first;
        r.stop = times.second;
        r.open = true;
        active.push_back(std::move(r));
    }

    // A network source has no size and gets no meter range, so the step below is skipped.
    if (fs::status(fs::path(settings.src)).type() != fs::file_not_found) {
        meter.enabled = settings.progress;
        meter.begin(fs::file_size(fs::path(settings.src)));
    }

    bool measuring = false;
    bool whole_input = true;
    type_cache types;
    package_id id;
    scanlib::tvk_packet packet;
    scanlib::tvk_packet header;
    for (;;) {
        // Once every region is finished the rest of the input is not read,
        // nor is its end looked at.
        if (active.empty()) break;
        // Stops when reading the id fails or ends inside a packet, at end of input, when the
        // stream is closed, or when the input is cut short. Only the failed read and the cut-short
        // case mark the input as not read whole.
        if (!read_id(in, id, err)) {
            whole_input = false;
            break;
        }
        if (in.eof()) break;
        bool write_current = in.is_open();
        if (!write_current) break;
        if (in.cut_short()) {
            report_cut(in, err);
            whole_input = false;
            break;
        }
        // A disabled meter prints nothing: its steps can be left out.
        if (meter.enabled && meter.has_range()) meter.step(in.tellg() - meter.position());

        const package_id::type type = types(id);
        // At the first measurement packet, regions whose start the latest PPS time has reached get
        // the whole backlog. The rest wait for a later pulse.
        if (!measuring && measurement.test(type)) {
            // The first measurement packet decides which regions are open.
            for (cut_region& r : active) {
                if (pps_now >= r.start) {
                    r.open = true;
                    write_backlog(r, backlog, backlog.size());
                } else {
                    r.open = false;
                }
            }
            measuring = true;
        }

        in >> packet;
        const scanlib::tvk_packet* current = &packet;
        if (is_pps_type(type)) {
            backlog.push(id, packet);
            pps_now = unwrapper.unwrap(pps_time(type, packet));
            // PPS packets before measurement are kept only in the backlog; they reach an output
            // when a region opens.
            if (!measuring) write_current = false;
        } else if (type == package_id::header) {
            // The rewritten header is written in place of the one read. Clearing the backlog and
            // unwrapper and resetting `measuring` makes the next measurement packet decide the
            // regions again.
            header = rewrite_header(packet, settings.verbose, out);
            current = &header;
            id = header.id;
            backlog.clear();
            unwrapper.reset();
            measuring = false;
        }

        if (pps.test(type)) {
            // Regions are visited by index because a finished region is erased in place, and the
            // index then stays put.
            for (std::size_t k = 0; k < active.size();) {
                cut_region& r = active[k];
                if (!r.open) {
                    if (pps_now < r.start) {
                        ++k;
                        continue;
                    }
                    r.open = true;
                    // The start becomes the time of the opening pulse, which `dated_name` uses for
                    // the name.
                    r.start = pps_now;
                    // Before the first measurement packet the backlog goes
                    // out whole when that packet comes.
                    if (measuring) write_backlog(r, backlog, backlog.size() - 1);
                }
                // A region that reaches its stop gets the void packet instead of the current
                // pulse.
                if (pps_now >= r.stop) {
                    *r.output << void_id << void_packet;
                    finished.push_back(std::move(r));
                    active.erase(active.begin() + static_cast<std::ptrdiff_t>(k));
                    continue;
                }
                ++k;
            }
        }

        if (write_current) {
            for (cut_region& r : active)
                if (r.open) *r.output << id << *current;
        }
    }

    // Regions still active at the end of input are finished too, with no void packet.
    for (cut_region& r : active) finished.push_back(std::move(r));
    active.clear();
    meter.end();

    out << fs::path(settings.src) << '\n';
    bool all_renamed = true;
    for (cut_region& r : finished) {
        // Closed here, so that a failed write is an error and not a file
        // silently cut short.
        r.output->close();
        r.output.reset();
        // With no date given (a special value), outputs keep their region names.
        if (settings.date.is_special()) {
            out << "-> " << fs::path(r.name) << '\n';
            continue;
        }
        const std::string from = output_file(r.name);
        const std::string to = dated_name(settings.date, r.start, settings.dst);
        // `symlink_status` makes even a dangling link at the target block the rename.
        if (fs::exists(fs::symlink_status(fs::path(to)))) {
            err << "not renamed: " << fs::path(from) << " to " << fs::path(to) << ": file exists\n";
            out << "-> " << fs::path(r.name) << '\n';
            all_renamed = false;
            continue;
        }
        // `fs::rename` throws if the rename fails.
        fs::rename(fs::path(from), fs::path(to));
        out << "-> " << fs::path(to) << '\n';
    }
    // True only if every rename was made and the input was read to its end.
    return all_renamed && whole_input;
}

bool read_id(scanlib::tvk_istream& in, package_id& id, std::ostream& err)
{
    try {
        in >> id;
    } catch (const std::exception&) {
        // A start word without its id word at the end of the input.
        if (!(in.eof() && in.cut_short())) throw;
        report_cut(in, err);
        return false;
    }
    // An id read whole but followed by a cut-short end is reported the same way.
    if (in.eof() && in.cut_short()) {
        report_cut(in, err);
        return false;
    }
    return true;
}

void report_cut(const scanlib::tvk_istream& in, std::ostream& err)
{
    // The position prints in hex, padded to seven digits.
    err << boost::format("input cut short at streampos : 0x%07x : incomplete packet not written") % in.cut_position()
        << std::endl;
}

} // namespace tvksplit

namespace boost::gregorian {

// Program options call this for `date` values. It accepts "yyyy-mm-dd" or eight digits in the
// locale's format, and throws if the option is given twice.
void validate(boost::any& value, const std::vector<std::string>& texts, date*, int)
{
    namespace po = boost::program_options;
    po::validators::check_first_occurrence(value);
    const std::string& text = po::validators::get_single_string(texts);
    // The dashes go; the eight digits are read through the global locale's
    // date format, as a text without dashes is.
    const std::string digits =
        tvksplit::dashed_date(text) ? text.substr(0, 4) + text.substr(5, 2) + text.substr(8, 2) : text;
    try {
        value = boost::any(boost::lexical_cast<date>(digits));
    } catch (const boost::bad_lexical_cast&) {
        // A failed read becomes `invalid_option_value` naming the text as typed.
        boost::throw_exception(po::invalid_option_value(text));
    }
}

} // namespace boost::gregorian
