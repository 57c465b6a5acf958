// A benchmark main that prints, after the usual table, each measured figure as a ratio to its
// anchor from the same run: "put_block empty / raw put: 0.81 (target >= 0.70)".
//
// A ratio compares a rate counter of one benchmark with a rate counter of another, or, when no
// counters are named, their CPU times per iteration (inverted, so that every ratio reads "how
// fast against the anchor"). Benchmarks go by their full names.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bench {

struct AnchorRatio {
  std::string label;
  std::string measured;          // full benchmark name
  std::string measured_counter;  // empty: CPU time per iteration
  std::string anchor;            // full benchmark name
  std::string anchor_counter;    // empty: CPU time per iteration
  double target = 0;             // 0: no target
};

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Plain text (the table may go to a file), counters in columns.
  RatioReporter() : ConsoleReporter(OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // Aggregates of repetitions are reported as runs of their own; the mean stands for all.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "mean") continue;
      runs_[run.run_name.str()] = run;
    }
  }

  std::optional<double> figure(const std::string& name, const std::string& counter) const {
    const auto found = runs_.find(name);
    if (found == runs_.end() || found->second.error_occurred) return std::nullopt;
    if (counter.empty()) return found->second.GetAdjustedCPUTime();
    const auto value = found->second.counters.find(counter);
    if (value == found->second.counters.end()) return std::nullopt;
    return static_cast<double>(value->second);
  }

  void print(const std::vector<AnchorRatio>& ratios) const {
    std::printf("\nAgainst the anchors of this run:\n");
    for (const AnchorRatio& ratio : ratios) {
      const auto measured = figure(ratio.measured, ratio.measured_counter);
      const auto anchor = figure(ratio.anchor, ratio.anchor_counter);
      if (!measured || !anchor || *measured <= 0 || *anchor <= 0) {
        std::printf("  %-44s (not measured)\n", ratio.label.c_str());
        continue;
      }
      const bool times = ratio.measured_counter.empty();
      const double value = times ? *anchor / *measured : *measured / *anchor;
      if (ratio.target > 0) {
        std::printf("  %-44s %6.3f  (target >= %.2f: %s)\n", ratio.label.c_str(), value,
                    ratio.target, value >= ratio.target ? "met" : "missed");
      } else {
        std::printf("  %-44s %6.3f\n", ratio.label.c_str(), value);
      }
    }
    std::fflush(stdout);
  }

 private:
  std::map<std::string, Run> runs_;
};

// Runs the benchmarks the command line selects and prints the ratios.
inline int run_with_ratios(int argc, char** argv, const std::vector<AnchorRatio>& ratios) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print(ratios);
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench
