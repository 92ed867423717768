// Helpers shared by the framing tests and fuzz targets: framing a list of
// packets into bytes, and matching a library fault by component and line.
#pragma once

#include "scanlib/arraysink.hpp"
#include "scanlib/faultbase.hpp"
#include "scanlib/tvkframe.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

// Frames `packets` (each starting with its start word) through an encoder
// with the given ring and headroom, and returns the bytes written.
inline std::vector<char> frame_packets(const std::vector<std::vector<std::uint32_t>>& packets,
                                       bool with_preamble, std::uint64_t size = 0x20000,
                                       std::uint64_t headroom = 0x10000)
{
    std::vector<char> out;
    {
        auto con = std::make_shared<scanlib::vector_wconnection>(out);
        scanlib::encoder_tvkframe enc(con, size, headroom, with_preamble);
        scanlib::basic_buffer<unsigned int*> area;
        enc.put(area);
        for (auto const& p : packets) {
            area.resize(p.size());
            std::copy(p.begin(), p.end(), area.begin);
            enc.put(area);
        }
        enc.eot();
        enc.flush();
    }
    return out;
}

// True when `what` is a library fault text of `component` ("scanlib/src/...")
// at `line` with message `msg`.
inline bool is_fault(const std::string& what, const std::string& component, unsigned line,
                     const std::string& msg)
{
    const std::string tail = " : " + component + " : " + std::to_string(line) + " : " + msg;
    return what.size() >= tail.size() &&
           what.compare(what.size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace testsupport
