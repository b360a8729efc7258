// A console reporter that keeps, for each benchmark, what its ratio to its
// floor needs after the run: the real time per iteration (the median when
// repeated, else the run itself), and the ratio counters ("ratio",
// "previous_ratio", ...: every counter whose name ends in "ratio") of every
// run of a benchmark that times itself beside its floor.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace korvat::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Coloured on a terminal only, so that a run kept in a file reads plainly.
  RatioReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      const std::string& name = r.run_name.function_name;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        times[name] = r.GetAdjustedRealTime();
        medians.insert(name);
      } else if (r.run_type == Run::RT_Iteration && !medians.count(name)) {
        times[name] = r.GetAdjustedRealTime();
      }
      if (r.run_type != Run::RT_Iteration) continue;
      const std::string full = r.run_name.args.empty() ? name : name + "/" + r.run_name.args;
      for (const auto& [counter, value] : r.counters) {
        if (counter.ends_with("ratio")) ratios[{full, counter}].push_back(value.value);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // "ours / floor = R" from the two benchmarks' times.
  void print_ratio(const std::string& ours, const std::string& floor) const {
    auto a = times.find(ours), b = times.find(floor);
    if (a == times.end() || b == times.end() || b->second == 0) return;
    std::printf("%s / %s = %.2f\n", ours.c_str(), floor.c_str(), a->second / b->second);
  }

  // Each self-timing benchmark's ratios: the median of its runs, and the
  // lowest and highest.
  void print_counter_ratios() const {
    for (auto [key, v] : ratios) {
      std::sort(v.begin(), v.end());
      std::printf("%s: %s %.2f (runs: %zu, %.2f to %.2f)\n", key.first.c_str(), key.second.c_str(),
                  v[v.size() / 2], v.size(), v.front(), v.back());
    }
  }

  std::map<std::string, double> times;
  std::set<std::string> medians;
  std::map<std::pair<std::string, std::string>, std::vector<double>> ratios;
};

// Runs the benchmarks the command line selects with this reporter, then
// prints their ratios.
inline void run_printing_ratios(int& argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_counter_ratios();
}

}  // namespace korvat::bench
