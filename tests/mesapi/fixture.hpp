// Shared pieces of the C interface tests: scan files on disk, reading all
// points through the C functions, and the plain point-cloud reference.
#pragma once

#include "mesapi.h"

#include "../support/kqs.hpp"
#include "../support/scan_builder.hpp"

#include "scanlib/tvkflow.hpp"
#include "scanlib/xyzset.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace mesapitest {

using bytes = std::vector<std::uint8_t>;

// A directory of its own per test, removed afterwards.
class scratch {
public:
    scratch()
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = std::filesystem::temp_directory_path() /
               ("mesapi_" + std::to_string(::getpid()) + "_" + (info ? info->name() : "x"));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    ~scratch() { std::filesystem::remove_all(dir_); }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

private:
    std::filesystem::path dir_;
};

// The C interface's last error text, whatever its length.
inline std::string last_error()
{
    std::uint32_t n = 0;
    mesapi_get_last_error(nullptr, 0, &n);
    std::string s(n + 1, '\0');
    mesapi_get_last_error(s.data(), n + 1, &n);
    s.resize(n);
    return s;
}

inline void write_scan(const std::string& path, const testsupport::scan_builder& s)
{
    scanlib::tvk_ostream os(path, true);
    s.write(os);
    os.close();
}

inline bytes file_bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string file_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_bytes(const std::string& path, const bytes& b)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// A plain packet stream as the given job of a measurement stream, in blocks.
inline testsupport::kqs& add_job(testsupport::kqs& m, std::uint16_t job, const std::string& name, const bytes& stream,
                                 std::size_t block = 4000)
{
    m.declare(job, name + ",detail");
    for (std::size_t i = 0; i < stream.size(); i += block)
        m.block(job, bytes(stream.begin() + static_cast<std::ptrdiff_t>(i),
                           stream.begin() + static_cast<std::ptrdiff_t>(std::min(stream.size(), i + block))));
    return m;
}

// The scan with a frame stop after every `lines_per_frame` line stops.
inline testsupport::scan_builder framed_scan(unsigned lines_per_frame, const testsupport::scan_options& opt = {})
{
    auto s = testsupport::simulated_scan(opt);
    testsupport::scan_builder out;
    unsigned lines = 0;
    for (const auto& p : s.packets) {
        out.packets.push_back(p);
        if (p.id == testsupport::id_of<scanlib::line_stop>() && ++lines % lines_per_frame == 0)
            out.add<scanlib::frame_stop>();
    }
    return out;
}

// What a point-cloud layer of its own makes of the same packets: the targets
// with their echo kinds, which of them carry the line end and the frame ends (as
// the number of targets before each).
struct reference : scanlib::xyzset {
    struct item {
        scanlib::target t;
        echo_type type;
        bool line_end = false;
    };
    std::vector<item> items;
    std::vector<std::size_t> frame_ends;

    explicit reference(bool sync) : scanlib::xyzset(sync) {}
    void on_echo_transformed(echo_type type) override { items.push_back({targets[target_count - 1], type}); }
    void on_line_stop(const scanlib::line_stop<unsigned int const*>& p) override
    {
        // The readers hand a packet on only while their queue is empty: the
        // line end reaches the points announced by the line stop itself.
        const auto n = target_count;
        const auto before = items.size();
        scanlib::xyzset::on_line_stop(p);
        if (n != 0 && items.size() - before >= n)
            for (std::size_t i = items.size() - n; i < items.size(); ++i) items[i].line_end = true;
    }
    void on_frame_stop(const scanlib::frame_stop<unsigned int const*>& p) override
    {
        scanlib::xyzset::on_frame_stop(p);
        frame_ends.push_back(items.size());
    }
};

// Everything a series of reads delivered.
struct points {
    std::vector<mesapi_xyz32_t> xyz;
    std::vector<mesapi_attributes_t> attributes;
    std::vector<std::uint64_t> time;
    std::vector<std::size_t> frame_ends;  // points before each reported frame end
    std::vector<int> gots;
};

inline std::uint16_t expected_flags(const reference::item& it, bool sync)
{
    std::uint16_t f = 0;
    switch (it.type) {
    case scanlib::xyzset::first: f = 1; break;
    case scanlib::xyzset::interior: f = 2; break;
    case scanlib::xyzset::last: f = 3; break;
    case scanlib::xyzset::pseudo: f = 0x10; break;
    default: break;
    }
    if (it.t.sw_echo) f |= 0x20;
    if (sync) f |= it.t.pps_locked ? 0xC0 : 0x80;
    f |= static_cast<std::uint16_t>((it.t.facet % 4) << 8);
    f |= static_cast<std::uint16_t>((it.t.segment % 4) << 10);
    if (it.line_end) f |= 0x2000;
    return f;
}

} // namespace mesapitest
