// The cutter's machinery: PPS times as day seconds, the day-second
// unwrapping, the progress meter, the command-line option groups and the
// cutting run, which copies a packet stream into one output per region.
#pragma once

#include "scanlib/pktschema.hpp"
#include "scanlib/tvkflow.hpp"

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/format.hpp>
#include <boost/program_options.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tvksplit {

// ---------------------------------------------------------------------------
// Time of PPS pulses

// True for pps_sync, pps_sync_ext, pps_sync_hr and pps_sync_hr_ext.
inline bool is_pps_type(scanlib::package_id::type t) noexcept
{
    using scanlib::package_id;
    return t == package_id::pps_sync || t == package_id::pps_sync_ext || t == package_id::pps_sync_hr ||
           t == package_id::pps_sync_hr_ext;
}

// Day seconds of a PPS packet of type `t`: its second field modulo one day,
// milliseconds for the 32-bit types and microseconds for the 64-bit ones.
// A payload shorter than the fields reads the missing words as zeros. Other
// types give 0.
double pps_time(scanlib::package_id::type t, const scanlib::tvk_packet& packet);

// Turns day-second times, which restart at 0 each midnight, into a
// continuous count: of the candidates on the same, the previous and the next
// day, the one nearest to the last result wins.
class day_unwrapper {
public:
    explicit day_unwrapper(double period = 86400.0) : period_(period) {}

    double unwrap(double t);
    void reset() noexcept { started_ = false; }

private:
    double period_;
    double last_ = 0.0;
    std::int64_t day_ = 0;
    bool started_ = false;
};

// ---------------------------------------------------------------------------
// Progress meter

// Reports progress in percent on standard output, at most once a second and
// only after more than 1 % of the innermost range has passed. Ranges nest: a
// range begun inside another covers the parent's current step.
class progress_meter {
public:
    using clock_fn = std::function<boost::posix_time::ptime()>;

    // `clock` replaces the local wall clock (microsecond resolution).
    explicit progress_meter(bool enabled, clock_fn clock = {});
    progress_meter(const progress_meter&) = delete;
    progress_meter& operator=(const progress_meter&) = delete;
    // With the meter enabled, writes the time since construction.
    ~progress_meter();

    void begin(std::uint64_t total);
    void step(std::uint64_t n);
    void end();

    // Whether a range is open, and the steps done in the innermost one.
    bool has_range() const noexcept { return !ranges_.empty(); }
    std::uint64_t position() const noexcept { return ranges_.empty() ? 0 : ranges_.back().pos; }

    bool enabled;

private:
    struct range {
        double lo;
        double hi;
        std::uint64_t total;
        std::uint64_t pos;
        std::uint64_t last;
    };

    boost::posix_time::ptime now() const;

    clock_fn clock_;
    std::deque<range> ranges_;
    boost::posix_time::ptime start_;
    boost::posix_time::ptime last_print_;
    boost::format progress_format_;
    boost::format time_format_;
};

// ---------------------------------------------------------------------------
// Command line

// The option groups "Options" and "Parameters", both together, and the
// positional parameters src and dst.
struct option_groups {
    option_groups();

    boost::program_options::options_description options;
    boost::program_options::options_description parameters;
    boost::program_options::options_description all;
    boost::program_options::positional_options_description positional;
};

// Makes dates read and write as eight digits "%Y%m%d" in the global locale,
// through which the date option is converted.
void install_date_locale();

// Pieces of a response file: split at blanks, line feeds and carriage
// returns, empty pieces dropped.
std::vector<std::string> split_response_text(const std::string& text);

// Parses the pieces of a response file against `groups` and stores them in
// `vm`; what is already stored stays, further "cut" texts are appended.
void store_response_text(const std::string& text, const option_groups& groups,
                         boost::program_options::variables_map& vm);

// Start and stop of a "cut" text "start,stop". A stop below 0 means the end
// of the input (infinity). Throws "--cut: wrong number of timestamps" unless
// there is exactly one ',', the conversion's exception for a piece that is
// not a number, and "--cut: start time out of range" for a start that is not
// finite or whose microseconds do not fit 64 bits.
std::pair<std::string, std::string> split_cut(const std::string& text);
std::pair<double, double> convert_cut(const std::pair<std::string, std::string>& pieces);

// ---------------------------------------------------------------------------
// Cutting run

// One "cut" region and its output.
struct cut_region {
    std::string name;
    std::shared_ptr<scanlib::tvk_ostream> output;
    double start = 0.0;
    double stop = 0.0;
    bool open = true;
};

// The last (at most 10) PPS packets since the last header, each owning a copy
// of its words; a full ring drops its oldest entry.
class pps_backlog {
public:
    static constexpr std::size_t capacity = 10;

    void push(const scanlib::package_id& id, const scanlib::tvk_packet& packet);
    void clear() noexcept { size_ = 0; }
    std::size_t size() const noexcept { return size_; }
    // Entry i, 0 being the oldest.
    const scanlib::tvk_packet& operator[](std::size_t i) const noexcept
    {
        return ring_[(first_ + i) % capacity];
    }

private:
    std::array<scanlib::tvk_packet, capacity> ring_;
    std::size_t first_ = 0;
    std::size_t size_ = 0;
};

struct cut_settings {
    std::vector<std::string> cuts;
    std::string src;
    std::string dst;
    boost::gregorian::date date;   // not-a-date: no rename
    bool verbose = false;
    bool progress = false;
};

// Reads `in` once and writes every region's packets into its own output,
// then lists the source and the outputs on `out`. A packet that the end of
// the input cut short is not written: the regions end with the complete
// packets before it. Returns false when the input was cut short (reported
// on `err` with the stream position) or an output kept its undated name
// because the dated one already exists (a message on `err` names both);
// throws on every other failure.
bool cut_stream(const cut_settings& settings, scanlib::tvk_istream& in, progress_meter& meter,
                std::ostream& out, std::ostream& err);

// Reads the next id. Returns false, after reporting it on `err`, when the end
// of the input cut the packet short, or left bytes of an incomplete word
// after the last packet; true otherwise (also at a clean end of input).
// Throws the stream's other failures.
bool read_id(scanlib::tvk_istream& in, scanlib::package_id& id, std::ostream& err);

// Writes "input cut short at streampos : 0x%07x : incomplete packet not
// written" with the position of the packet that the end of the input cut
// short, and a line end.
void report_cut(const scanlib::tvk_istream& in, std::ostream& err);

} // namespace tvksplit

namespace boost::gregorian {

// The "date" option's value: eight digits, year, month and day (20140923), or
// the same with dashes (2014-09-23); found by the option parser through the
// type's namespace.
void validate(boost::any& value, const std::vector<std::string>& texts, date*, int);

} // namespace boost::gregorian
