// `korvat-host run`: runs one command with a terminal's environment rules
// and relays its input, output and exit status. No daemon is involved.
#pragma once

#include <map>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "core/sys/error.h"

namespace korvat::run {

struct RunRequest {
  std::string cwd;
  std::vector<std::string> command;  // at least one word
  std::map<std::string, std::string> env;
};

inline constexpr int kStatusCantStart = 127;
inline constexpr int kStatusSignaled = 137;

// Reads the words after "run". The error is the refusal's text.
tl::expected<RunRequest, std::string> parse_run_args(const std::vector<std::string>& words);

// Runs the command and gives the exit status to use; an error means the
// command couldn't be started or waited for. Writes its own line (and gives
// 127) when the folder doesn't exist.
sys::IoResult<int> run_client(const RunRequest& req, const std::string& home);

// `args` are the words after "run". Returns the process exit status.
int main(const std::vector<std::string>& args);

}  // namespace korvat::run
