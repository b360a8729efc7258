// The builds a data-path benchmark times. Every row runs for this build and,
// when KORVAT_PREVIOUS_BIN names the program folder of an earlier build, for
// that build's korvat-host too; the builds and the row's floor take turns in
// every round, so the machine's load falls on them alike. `bench/compare`
// runs every data-path row so.
#pragma once

#include <cstdlib>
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

}  // namespace korvat::bench
