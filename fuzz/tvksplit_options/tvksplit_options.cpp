// The cutter's option parsing over arbitrary response-file text: the pieces
// are parsed against both option groups (the date through its eight-digit
// form) and every "cut" text is converted. Parse errors are exceptions; a
// converted region has a finite start and a stop of at least 0.
#include "cutter.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

namespace po = boost::program_options;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool locale_ready = (tvksplit::install_date_locale(), true);
    static const tvksplit::option_groups groups;
    (void)locale_ready;

    const std::string text(reinterpret_cast<const char*>(data), size);
    po::variables_map vm;
    try {
        tvksplit::store_response_text(text, groups, vm);
    } catch (const std::exception&) {
        return 0;
    }
    if (vm.count("date")) {
        const auto d = vm["date"].as<boost::gregorian::date>();
        (void)d.is_special();
    }
    if (!vm.count("cut")) return 0;
    for (const std::string& cut : vm["cut"].as<std::vector<std::string>>()) {
        try {
            const auto times = tvksplit::convert_cut(tvksplit::split_cut(cut));
            if (!std::isfinite(times.first) || !(std::fabs(times.first * 1.0e6) < 9223372036854775808.0))
                std::abort();
            if (times.second < 0) std::abort();
        } catch (const std::exception&) {
        }
    }
    return 0;
}
