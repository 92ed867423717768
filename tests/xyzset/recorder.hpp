// A point cloud that logs every hook, and helpers shared by its tests.
#pragma once

#include "scanlib/xyzset.hpp"

#include "../support/scan_builder.hpp"

#include <string>
#include <vector>

namespace xyzset_test {

// Logs each hook as one word ("shot", "end", "gap", "sync", "lost", and the
// echo kind of every target) and keeps a copy of every emitted target.
class recorder : public scanlib::xyzset {
public:
    explicit recorder(bool sync = false) : scanlib::xyzset(sync) {}

    std::vector<std::string> events;
    std::vector<scanlib::target> emitted;
    std::vector<echo_type> kinds;
    std::vector<double> gap_times;
    std::vector<std::uint32_t> gap_lines;

    void on_shot() override { events.push_back("shot"); }
    void on_shot_end() override { events.push_back("end"); }
    void on_gap() override
    {
        events.push_back("gap");
        gap_times.push_back(shot_time);
        gap_lines.push_back(line_count);
    }
    void on_pps_synchronized() override { events.push_back("sync"); }
    void on_pps_sync_lost() override { events.push_back("lost"); }
    void on_echo_transformed(echo_type type) override
    {
        static const char* const names[] = {"single", "first", "interior", "last", "pseudo"};
        events.push_back(names[type]);
        emitted.push_back(targets[target_count - 1]);
        kinds.push_back(type);
    }

    std::string trace() const
    {
        std::string s;
        for (const auto& e : events) s += (s.empty() ? "" : " ") + e;
        return s;
    }
};

} // namespace xyzset_test
