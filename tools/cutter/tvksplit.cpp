// tvksplit: lists the PPS pulses of a packet stream as day seconds, or cuts
// the stream into one file per day-second region.
#include "cutter.hpp"

#include "scanlib/faultbase.hpp"
#include "scanlib/pktview.hpp"

#include <boost/format.hpp>
#include <boost/program_options.hpp>
#include <boost/tokenizer.hpp>

#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <utility>

namespace po = boost::program_options;
using scanlib::package_id;

namespace {

// The parsed command line and response file.
po::variables_map vm;

// "@name" names the response file; every other argument is the parser's own.
// The parser takes an empty value for a missing one, so a lone "@" hands on a
// single NUL, which opens as the empty name and fails like any missing file.
std::pair<std::string, std::string> response_file_parser(const std::string& arg)
{
    if (arg == "@") return {"response-file", std::string(1, '\0')};
    if (!arg.empty() && arg[0] == '@') return {"response-file", arg.substr(1)};
    // An empty name tells the parser that this argument is not a response file, so it goes on to
    // ordinary option and positional parsing.
    return {std::string(), std::string()};
}

void print_version()
{
    std::cout << "tvksplit (" << scanlib::build_tag << ") " << "2.6.0" << "-" << scanlib::build_version << std::endl;
}

void print_usage(const po::options_description& options, const po::options_description& parameters)
{
    std::cout << "Usage:\n"
              << "tvksplit [options] src dest\n"
              << "\n"
              << options << "\n"
              << "Parameters:\n";
    // Help texts may span lines, so each description is split at line ends. The first piece sits
    // beside the long name in a 21-column field, and later pieces get a blank field so they line
    // up under it.
    const boost::char_separator<char> lines("\n\r");
    for (const auto& parameter : parameters.options()) {
        const std::string& help = parameter->description();
        const boost::tokenizer<boost::char_separator<char>> pieces(help, lines);
        bool first = true;
        for (const std::string& piece : pieces) {
            std::cout << boost::format("  %-21s %s") % (first ? parameter->long_name() : std::string()) % piece
                      << "\n";
            first = false;
        }
    }
    std::cout << "\n"
              << "Additional description:\n"
              << "TvkSplit cuts tvk files into one or several tvk files\n"
              << "according to a list of timestamps. Timestamps are given in\n"
              << "units of seconds and are given in day seconds.\n"
              << "The program will cut at PPS pulses which need to be present in the file.\n"
              << "You can get see list of PPS pulses present in the file by invoking tvksplit with\n"
              << "only the filename of the tvk file and without any options.\n"
              << "Timestamp 0 sec points to the beginning of the file, timestamp -1\n"
              << "points to the end of the file.\n"
              << "Example:\n"
              << "tvksplit -x --date 2014-09-23 --cut 30650,30900 --cut 0,29300 F:\\Data\\source.tvk "
                 "F:\\Data\\destination.tvk\n"
              << "This command would generate two files, 20140923_080816_destination.tvk and "
                 "20140923_084000_destination.tvk,\n"
              << "where the time stamp 084000 has been discovered from the actual measurements in the file.\n"
              << "\n";
    std::cout.flush();
}

// Listing mode: one line per PPS packet with its unwrapped day-second time.
// Returns false when the end of the input cut a packet short (reported on
// standard error; that packet is not listed).
bool list_pps(scanlib::tvk_istream& in, bool verbose)
{
    // One unwrapper serves the whole listing, so times keep rising across midnight instead of
    // falling back to 0.
    tvksplit::day_unwrapper unwrapper;
    package_id id;
    scanlib::tvk_packet packet;
    for (;;) {
        // A false result was already reported on standard error, and the listing ends with
        // failure.
        if (!tvksplit::read_id(in, id, std::cerr)) return false;
        // A clean end of input, or a closed stream, ends the listing with success.
        if (in.eof() || !in.is_open()) break;
        // The id was read but its packet is incomplete, so only its position is reported and it is
        // not listed.
        if (in.cut_short()) {
            tvksplit::report_cut(in, std::cerr);
            return false;
        }
        in >> packet;
        const package_id::type type = id;
        if (!tvksplit::is_pps_type(type)) continue;
        const double t = unwrapper.unwrap(tvksplit::pps_time(type, packet));
        // The 64-bit types carry microseconds and print with six decimals; the 32-bit ones carry
        // milliseconds and print with three, so 30650.5 prints as "30650.500" for pps_sync.
        const bool wide = type == package_id::pps_sync_hr || type == package_id::pps_sync_hr_ext;
        if (!verbose) {
            std::cout << boost::format(wide ? "%.6f\n" : "%.3f\n") % t;
        } else if (wide) {
            // The verbose line adds fields f1 and f2 read through a typed view over the packet's
            // words; the wide types are printed as 64-bit values and the others as 32-bit ones.
            const scanlib::pps_sync_hr<unsigned int const*> v(packet.begin, packet.begin + packet.size());
            std::cout << boost::format("%.6f, %.d, %.d\n") % t % std::uint64_t(v.f1) % std::uint64_t(v.f2);
        } else {
            const scanlib::pps_sync<unsigned int const*> v(packet.begin, packet.begin + packet.size());
            std::cout << boost::format("%.6f, %.d, %.d\n") % t % std::uint32_t(v.f1) % std::uint32_t(v.f2);
        }
    }
    return true;
}

// The return value becomes the exit code: 0 on success, 1 when the response file cannot be opened,
// and -1 for every other failure.
int run(int argc, char** argv, tvksplit::progress_meter& meter)
{
    const tvksplit::option_groups groups;
    try {
        // The command line is stored before the response file, so its values win and the file only
        // adds options that are missing, plus further "cut" texts.
        po::store(po::command_line_parser(argc, argv)
                      .options(groups.all)
                      .positional(groups.positional)
                      .extra_parser(response_file_parser)
                      .run(),
                  vm);
        // Version is checked first, so a command line with both --version and --help prints only
        // the version.
        if (vm.count("version")) {
            print_version();
            return 0;
        }
        if (vm.count("help")) {
            print_usage(groups.options, groups.parameters);
            return 0;
        }
        if (vm.count("response-file")) {
            std::ifstream file(vm["response-file"].as<std::string>().c_str());
            // Unlike the other errors, this message goes to standard output.
            if (file.fail() || file.bad()) {
                std::cout << "Could not open the response file\n";
                return 1;
            }
            std::stringstream content;
            content << file.rdbuf();
            tvksplit::store_response_text(content.str(), groups, vm);
        }
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        return -1;
    }

    const bool verbose = vm.count("verbose") != 0;
    if (!vm.count("src")) {
        print_usage(groups.options, groups.parameters);
        return -1;
    }

    // Opening gets its own try block so that an open failure prints the bare message, without the
    // stream-position prefix used below.
    std::unique_ptr<scanlib::tvk_istream> in;
    try {
        in = std::make_unique<scanlib::tvk_istream>(vm["src"].as<std::string>());
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        return -1;
    }

    try {
        // Without any --cut option the tool only lists PPS times, and dst and date are not used.
        if (!vm.count("cut")) {
            const bool whole = list_pps(*in, verbose);
            std::cout.flush();
            return whole ? 0 : -1;
        }
        tvksplit::cut_settings settings;
        settings.cuts = vm["cut"].as<std::vector<std::string>>();
        settings.src = vm["src"].as<std::string>();
        // Without dst, the outputs are named after the source.
        settings.dst = vm.count("dst") ? vm["dst"].as<std::string>() : settings.src;
        // An absent date leaves settings.date as not-a-date, which means no renaming.
        if (vm.count("date")) settings.date = vm["date"].as<boost::gregorian::date>();
        settings.verbose = verbose;
        settings.progress = vm.count("progress") != 0;
        // A false result means the input was cut short or a dated name already existed. Both are
        // already reported, but they still give -1.
        const bool renamed = tvksplit::cut_stream(settings, *in, meter, std::cout, std::cerr);
        std::cout.flush();
        return renamed ? 0 : -1;
    } catch (const std::exception& e) {
        // Standard output is flushed first so that the output written so far comes out ahead of
        // the error report.
        std::cout.flush();
        std::uint64_t position = 0;
        // tellg can itself throw on a failed stream, and then the position stays 0.
        try {
            position = in->tellg();
        } catch (...) {
        }
        // The position is zero-padded to seven hex digits, so position 6699 prints as 0x0001a2b.
        std::cerr << boost::format("exception at input streampos : 0x%07x : ") % position << e.what()
                  << std::endl;
        return -1;
    }
}

} // namespace

int main(int argc, char** argv)
{
    try {
        // The date locale must be global before run parses options, because the date option is
        // converted through it. Standard output is then imbued with that same locale so dates
        // print as eight digits.
        tvksplit::install_date_locale();
        std::cout.imbue(std::locale());
        // The meter is built disabled. Its destructor writes the elapsed time only if the meter is
        // enabled when main leaves this scope.
        tvksplit::progress_meter meter(false);
        try {
            return run(argc, argv, meter);
        } catch (const std::exception& e) {
            std::cerr << e.what() << std::endl;
            return -1;
        } catch (...) {
            std::cerr << "unknown exception" << std::endl;
            return -1;
        }
    } catch (...) {
        std::cerr << "unknown exception" << std::endl;
        return -1;
    }
}
