// The builds a data-path benchmark times. Every row runs for this build and,
// when KORVAT_PREVIOUS_BIN names the program folder of an earlier build, for
// that build's korvat-host too; the builds and the row's floor take turns in
// every round, so the machine's load falls on them alike. `bench/compare`
// runs every data-path row so.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace korvat::bench {

struct HostBuild {
  std::string name;         // "this" or "previous"
  std::string korvat_host;  // its program

  // A figure's counter name for this build: this build's keeps the plain
  // name ("ratio"), the other's is prefixed ("previous_ratio").
  std::string counter(const std::string& figure) const {
    return name == "this" ? figure : name + "_" + figure;
  }
};

inline std::vector<HostBuild> host_builds() {
  std::vector<HostBuild> builds{{"this", testing::program("korvat-host")}};
  const char* previous = std::getenv("KORVAT_PREVIOUS_BIN");
  if (previous && *previous) builds.push_back({"previous", std::string(previous) + "/korvat-host"});
  return builds;
}

// The order in which round `round` runs `n` sides (the builds, then the
// floor): each side goes first in turn, so none always runs right after
// another's leftovers.
inline std::vector<size_t> turn_order(size_t n, size_t round) {
  std::vector<size_t> order;
  for (size_t k = 0; k < n; ++k) order.push_back((round + k) % n);
  return order;
}

// Runs `run(k)` for every side k of `n` (the builds, then the floor) in
// turns, every iteration, timing each; the iteration's time is this build's
// (side 0). Each side's total time, or nothing when a run failed (the
// benchmark then stops with an error).
inline std::optional<std::vector<double>> time_in_turns(benchmark::State& state, size_t n,
                                                        const std::function<bool(size_t)>& run) {
  static size_t round = 0;
  std::vector<double> total(n, 0);
  for (auto _ : state) {
    double ours = 0;
    bool ok = true;
    for (size_t k : turn_order(n, round++)) {
      const auto start = std::chrono::steady_clock::now();
      ok = run(k) && ok;
      const double took =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      total[k] += took;
      if (k == 0) ours = took;
    }
    if (!ok) {
      state.SkipWithError("a run failed");
      return std::nullopt;
    }
    state.SetIterationTime(ours);
  }
  return total;
}

// The counters of a row timed in turns: each side's mean time per `count` (in
// units of `scale` seconds: 1e-3 for ms), named `time` for the builds
// ("daemon_ms", "previous_daemon_ms") and `floor` for the last side, and each
// build's ratio to the floor ("ratio", "previous_ratio").
inline void report_in_turns(benchmark::State& state, const std::vector<HostBuild>& builds,
                            const std::vector<double>& total, double count, double scale,
                            const std::string& time, const std::string& floor) {
  if (count == 0) return;
  const double floor_total = total.back();
  state.counters[floor] = floor_total / count / scale;
  for (size_t k = 0; k < builds.size(); ++k) {
    state.counters[builds[k].counter(time)] = total[k] / count / scale;
    state.counters[builds[k].counter("ratio")] = floor_total > 0 ? total[k] / floor_total : 0;
  }
}

}  // namespace korvat::bench
