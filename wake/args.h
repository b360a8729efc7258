// The korvat-wake command line.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wake/keywords.h"

namespace korvat::wake {

inline constexpr std::string_view kUsage =
    "usage: korvat-wake --model <dir> [--sensitivity low|medium|high]\n";

struct Options {
  std::optional<std::string> model_dir;  // unset: the usage line
  Sensitivity sensitivity = Sensitivity::Medium;
};

// Arguments after the program name, scanned left to right: "--model" and
// "--sensitivity" each take the next argument, whatever it is, and a later
// one replaces an earlier one; every other argument is ignored. A trailing
// "--model" leaves the folder unset, a trailing "--sensitivity" gives medium.
Options parse_args(const std::vector<std::string_view>& args);

}  // namespace korvat::wake
