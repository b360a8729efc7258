// Runs a child to completion with its standard streams on pipes: input fed,
// output and error drained together (so neither pipe can fill and stall the
// child), an optional deadline after which the child's group is killed and
// reaped (given, if asked, a moment to end by itself first), and an optional
// bound on how long its pipes are read once it has ended. Every child this
// code base starts and waits for goes through here.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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
  // At the deadline, SIGTERM (to the group) first, and SIGKILL only once the
  // child itself has ended or this much more time has passed: a child that
  // tidies up as it is stopped (git removes its lock files) gets to. Its
  // pipes are read meanwhile, so it can't stall on them. Unset: SIGKILL at
  // once.
  std::optional<std::chrono::milliseconds> stop_grace;
  // At most this many bytes of standard output, and as many of error output,
  // are kept; the rest is read and dropped, so the child never stalls on a
  // full pipe and a run's memory doesn't follow what the child prints.
  size_t output_cap = SIZE_MAX;
  // output_cap keeps the last bytes of each stream instead of the first:
  // for a caller that reads how the output ended (a failure's last lines).
  bool keep_last = false;
  // Once standard output has passed output_cap the child (its group, as for
  // the deadline) is killed and reaped: for a caller that has all it needs.
  bool stop_at_cap = false;
  // When set, standard output is handed over here as it comes, chunk by
  // chunk, instead of being kept (output_cap then bounds error output only):
  // for a caller that reads a long output piece by piece.
  std::function<void(std::string_view)> out_sink;
  // Once the child itself has ended, its pipes are read for at most this
  // long more: a process it left behind holding them (a hook's background
  // job) doesn't hold the run, and is left running. Unset: to their end.
  std::optional<std::chrono::milliseconds> after_exit;
  // The child's private writable memory, in bytes (SpawnOptions::data_limit).
  std::optional<uint64_t> data_limit;
};

struct RunResult {
  std::string out, err;
  ExitStatus status;
  // The deadline ended the run. Reading stops at it too (or, with a grace,
  // once the child has ended within it), even while a grandchild keeps the
  // pipes open.
  bool timed_out = false;
  // Bytes past output_cap came and were dropped.
  bool out_cut = false, err_cut = false;
  // stop_at_cap ended the run (the status is then the kill's).
  bool stopped_at_cap = false;
};

// The error: the child could not be started (or, rarely, not watched). A
// child that stops reading its input early is no error: feeding just stops.
IoResult<RunResult> run(const RunOptions& opts);

}  // namespace korvat::sys
