// A console reporter that also prints, after the run, the ratio of one
// benchmark's rate counter to its baseline's, so that a path and its
// baseline are compared within the same run. With repetitions each pair of
// repetitions gives a ratio, and the ratio of the means follows.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace benchsupport {

class ratio_reporter : public benchmark::ConsoleReporter {
public:
    struct ratio {
        std::string name;      // the benchmark
        std::string counter;   // its rate counter
        std::string baseline;  // the baseline benchmark
        std::string baseline_counter;
        double goal;           // printed beside the ratio; 0: none
    };

    explicit ratio_reporter(std::vector<ratio> ratios) : ratios_(std::move(ratios)) {}

    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
            for (const auto& [name, c] : r.counters) values_[r.run_name.function_name][name].push_back(c.value);
        }
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf("\n%-34s %-26s %s\n", "ratio", "baseline", "values (each repetition; mean)");
        for (const ratio& q : ratios_) {
            const auto& a = find(q.name, q.counter);
            const auto& b = find(q.baseline, q.baseline_counter);
            if (a.empty() || b.empty()) continue;
            std::printf("%-34s %-26s", (q.name + " " + q.counter).c_str(), q.baseline.c_str());
            double sa = 0, sb = 0;
            for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
                std::printf(" %.3f", b[i] > 0 ? a[i] / b[i] : 0.0);
                sa += a[i];
                sb += b[i];
            }
            std::printf("; %.3f (%.2f M/s vs %.2f M/s)", sb > 0 ? sa / sb : 0.0, sa / static_cast<double>(a.size()) / 1e6,
                        sb / static_cast<double>(b.size()) / 1e6);
            if (q.goal > 0) std::printf("  goal >= %.2f", q.goal);
            std::printf("\n");
        }
        std::fflush(stdout);
    }

private:
    const std::vector<double>& find(const std::string& name, const std::string& counter) const
    {
        static const std::vector<double> none;
        const auto it = values_.find(name);
        if (it == values_.end()) return none;
        const auto jt = it->second.find(counter);
        return jt == it->second.end() ? none : jt->second;
    }

    std::vector<ratio> ratios_;
    std::map<std::string, std::map<std::string, std::vector<double>>> values_;
};

// Runs the benchmarks of the program with the reporter.
inline int run_with_ratios(int argc, char** argv, std::vector<ratio_reporter::ratio> ratios)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    ratio_reporter reporter(std::move(ratios));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

} // namespace benchsupport
