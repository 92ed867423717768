// Packet streams for the cutter tests written from, and read back into, a
// short script of tokens separated by blanks:
//   H        header (device "DEV-7", text 2 "original-writer!", serial "SN0042")
//   S<n>     set-up packet (monitoring_info with value n)
//   M        meas_start (a measurement packet without payload)
//   L<n>     laser_shot with value n (a measurement packet)
//   P<sec>   pps_sync at <sec> day seconds (milliseconds in the packet)
//   Q<sec>   pps_sync_hr at <sec> day seconds (microseconds in the packet)
//   V        void_data (read back only)
// Times print in the shortest form ("P3600", "Q86399.5").
#pragma once

#include "scanlib/pktschema.hpp"
#include "scanlib/pktview.hpp"
#include "scanlib/tvkflow.hpp"

#include <cmath>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace cutter_test {

using scanlib::package_id;

inline package_id id_of(const char* name) { return package_id::id_from_name.at(name); }

inline std::vector<unsigned int> header_words(std::size_t entries = 3)
{
    std::vector<unsigned int> w(12, 0u);
    auto put = [&](std::size_t first_word, const std::string& text) {
        for (std::size_t k = 0; k < text.size() && k < 16; ++k)
            w[first_word + k / 4] |= static_cast<unsigned int>(static_cast<unsigned char>(text[k])) << (8 * (k % 4));
    };
    put(0, "DEV-7");
    put(4, "original-writer!");
    put(8, "SN0042");
    const package_id listed[] = {id_of("laser_shot"), id_of("pps_sync"), id_of("monitoring_info")};
    for (std::size_t k = 0; k < entries; ++k) {
        // Past the three real ones, made-up ids that no packet uses.
        const package_id id = k < 3 ? listed[k] : package_id(static_cast<std::uint32_t>(1000 + k), 7);
        w.push_back((id.main << 16) | id.sub);
    }
    return w;
}

inline void write_packet(scanlib::tvk_ostream& out, const package_id& id, const std::vector<unsigned int>& w)
{
    out << id << scanlib::tvk_packet(id, w.data(), w.data() + w.size());
}

// Writes the script's packets to `out`.
inline void write_script(scanlib::tvk_ostream& out, const std::string& script)
{
    std::istringstream tokens(script);
    std::string t;
    while (tokens >> t) {
        const std::string arg = t.substr(1);
        switch (t[0]) {
        case 'H':
            write_packet(out, package_id(1, 0), header_words());
            break;
        case 'S':
            write_packet(out, id_of("monitoring_info"), {static_cast<unsigned int>(std::stoul(arg))});
            break;
        case 'M':
            write_packet(out, id_of("meas_start"), {});
            break;
        case 'L':
            write_packet(out, id_of("laser_shot"), {static_cast<unsigned int>(std::stoul(arg))});
            break;
        case 'P': {
            const auto ms = static_cast<unsigned int>(std::llround(std::stod(arg) * 1000.0));
            write_packet(out, id_of("pps_sync"), {7u, ms});
            break;
        }
        case 'Q': {
            const auto us = static_cast<std::uint64_t>(std::llround(std::stod(arg) * 1.0e6));
            write_packet(out, id_of("pps_sync_hr"),
                         {7u, 0u, static_cast<unsigned int>(us), static_cast<unsigned int>(us >> 32)});
            break;
        }
        default:
            throw std::invalid_argument("bad script token " + t);
        }
    }
}

inline void write_script_file(const std::string& name, const std::string& script)
{
    scanlib::tvk_ostream out(name, true);
    write_script(out, script);
    out.close();
}

inline std::string seconds_text(double s)
{
    std::ostringstream o;
    o.precision(12);
    o << s;
    return o.str();
}

// The script of a stream file; packets of other types read as "?main.sub".
inline std::string read_script(const std::string& name)
{
    scanlib::tvk_istream in(name);
    std::string script;
    package_id id;
    scanlib::tvk_packet p;
    for (in >> id; !in.eof(); in >> id) {
        in >> p;
        const std::size_t n = p.size();
        auto word = [&](std::size_t k) { return k < n ? p.begin[k] : 0u; };
        std::string t;
        if (id == package_id(1, 0)) {
            t = "H";
        } else if (id == id_of("monitoring_info")) {
            t = "S" + std::to_string(word(0));
        } else if (id == id_of("meas_start")) {
            t = "M";
        } else if (id == id_of("laser_shot")) {
            t = "L" + std::to_string(word(0));
        } else if (id == id_of("pps_sync")) {
            t = "P" + seconds_text(word(1) / 1000.0);
        } else if (id == id_of("pps_sync_hr")) {
            t = "Q" + seconds_text(static_cast<double>(word(2) | std::uint64_t{word(3)} << 32) / 1.0e6);
        } else if (id == package_id(65535, 65535) && n == 1 && word(0) == 0) {
            t = "V";
        } else {
            t = "?" + std::to_string(id.main) + "." + std::to_string(id.sub);
        }
        script += (script.empty() ? "" : " ") + t;
    }
    return script;
}

} // namespace cutter_test
