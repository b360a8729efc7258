// Runs a child to completion with its standard streams on pipes: input fed,
// output and error drained together (so neither pipe can fill and stall the
// child), an optional deadline after which the child's group is killed and
// reaped. Every child this code base starts and waits for goes through here.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/sys/error.h"
#include "core/sys/process.h"

namespace korvat::sys {

struct RunOptions {
  std::vector<std::string> argv;  // argv[0] looked up on the PATH of env
  std::string cwd;                // empty: the caller's
  std::optional<EnvList> env;     // nullopt: the caller's environment
  // The deadline kills the whole group; with Inherit only the child itself.
  ProcessGroup group = ProcessGroup::NewGroup;
  std::string input;  // fed to stdin, then stdin is closed
  // SIGKILL (to the group) and reap once this much time has passed.
  std::optional<std::chrono::milliseconds> deadline;
};

struct RunResult {
  std::string out, err;
  ExitStatus status;
  // The deadline ended the run. Reading stops at it too, even while a
  // grandchild keeps the pipes open.
  bool timed_out = false;
};

// The error: the child could not be started (or, rarely, not watched). A
// child that stops reading its input early is no error: feeding just stops.
IoResult<RunResult> run(const RunOptions& opts);

}  // namespace korvat::sys
