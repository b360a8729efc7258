// Child processes. The program is looked up along the PATH of the child's own
// environment (not the caller's, which execvpe and posix_spawnp would use),
// and the child starts with every signal at its default action and an empty
// signal mask, so that a parent that ignores SIGPIPE doesn't pass that on.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "core/sys/error.h"

namespace korvat::sys {

using EnvList = std::vector<std::pair<std::string, std::string>>;

// The caller's own environment as (name, value) pairs, in environment order.
EnvList current_environment();

// The value of `name` in `env` (the last occurrence), or nullopt.
std::optional<std::string> env_lookup(const EnvList& env, const std::string& name);

// Finds the file a program word names, the way a terminal reports it: a word
// with "/" is checked as it stands (relative to `cwd`), a bare word is sought
// along the PATH of `env` (relative entries counting from `cwd`). The error is
// a printable reason: "Unable to spawn X because it does not exist",
// "Unable to spawn X because:\n... exists but is a directory.\nNo viable
// candidates found in PATH \"...\"" and the like.
tl::expected<std::string, std::string> resolve_program(const std::string& program,
                                                       const EnvList& env, const std::string& cwd);

enum class ProcessGroup {
  Inherit,     // stays in the caller's group and session
  NewGroup,    // a process group of its own (group id = its pid)
  NewSession,  // a session of its own (setsid), hence a group of its own too
};

struct SpawnOptions {
  std::vector<std::string> argv;            // argv[0] is the program word
  std::optional<std::string> program_path;  // when set, exec exactly this file
  std::string cwd;                          // empty: the caller's
  std::optional<EnvList> env;               // nullopt: the caller's environment
  int stdin_fd = -1;                        // -1: the caller's own
  int stdout_fd = -1;
  int stderr_fd = -1;
  ProcessGroup group = ProcessGroup::Inherit;
  // With NewSession: a terminal the child takes as its controlling terminal.
  int controlling_tty = -1;
  // When set, the child's soft limit on private writable memory
  // (RLIMIT_DATA), in bytes, is lowered to this; a lower one is kept.
  std::optional<uint64_t> data_limit;
};

// Starts the program with descriptors 0-2 as asked and no other: whatever
// else the caller holds, even without close-on-exec, stays behind. The error
// carries the errno of the failed step (chdir, exec, ...), as the system
// describes it. A child that can't exec is reaped.
// A word, folder or variable holding a NUL byte is refused with EINVAL.
IoResult<pid_t> spawn(const SpawnOptions& opts);

// Closes every descriptor above 2: for a program that outlives whoever started
// it, whose descriptors it doesn't know and must not keep open.
void close_inherited_descriptors();

struct ExitStatus {
  bool signaled = false;
  int code = 0;    // exit code when !signaled
  int signal = 0;  // terminating signal when signaled
};

// Blocking wait for a child; EINTR retried. With `reap` false the child is
// left a zombie, so its process and group ids can't be taken by another
// process while someone may still signal them.
IoResult<ExitStatus> wait_for(pid_t pid, bool reap = true);

}  // namespace korvat::sys
