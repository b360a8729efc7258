// A console reporter that keeps, for each benchmark, what its ratio to its
// floor needs after the run: the real time per iteration (the median when
// repeated, else the run itself), and the "ratio" counter of every run of a
// benchmark that times itself beside its floor.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace korvat::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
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
      auto ratio = r.counters.find("ratio");
      if (r.run_type == Run::RT_Iteration && ratio != r.counters.end()) {
        std::string full = r.run_name.args.empty() ? name : name + "/" + r.run_name.args;
        ratios[full].push_back(ratio->second.value);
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

  // Each self-timing benchmark's ratio to its floor: the median of its runs,
  // and the lowest and highest.
  void print_counter_ratios() const {
    for (auto [name, v] : ratios) {
      std::sort(v.begin(), v.end());
      std::printf("%s: ratio to the floor %.2f (runs: %zu, %.2f to %.2f)\n", name.c_str(),
                  v[v.size() / 2], v.size(), v.front(), v.back());
    }
  }

  std::map<std::string, double> times;
  std::set<std::string> medians;
  std::map<std::string, std::vector<double>> ratios;
};

}  // namespace korvat::bench
