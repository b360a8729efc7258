// Helpers for black-box tests: temporary folders, running programs with
// pipes, and reading their output with deadlines (never bare sleeps).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/sys/fd.h"

namespace korvat::testing {

// Path of a built program ("korvat-host") from KORVAT_BIN.
std::string program(const std::string& name);
// Path of a file in the source tree, from KORVAT_SOURCE.
std::string source_path(const std::string& rel);

// A fresh folder under /tmp, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

struct RunOptions {
  std::vector<std::string> argv;                // argv[0] is the program path
  std::optional<std::string> arg0;              // name shown to the program, when not argv[0]
  std::optional<std::vector<std::string>> env;  // nullopt: inherit ours
  std::map<std::string, std::string> env_set;   // added to (or replacing in) the environment
  std::vector<std::string> env_unset;
  std::string cwd;
  bool pipe_stdin = true;  // false: stdin is /dev/null
};

// A running child with pipes to its standard streams.
class Child {
 public:
  explicit Child(const RunOptions& opts);
  ~Child();  // kills (SIGKILL) and reaps when still running
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void write(const std::string& bytes);
  void close_stdin();
  // One line from stdout (without its "\n"), or nullopt at end of file or deadline.
  std::optional<std::string> read_line(
      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Everything on stdout until end of file (or the deadline).
  std::string read_all(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::string read_stderr_all(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Exit status as the shell shows it (128+N for signal N); nullopt on timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  sys::UniqueFd in_, out_, err_;
  std::string out_buf_;
};

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs to completion with `input` on stdin.
RunResult run(const RunOptions& opts, const std::string& input = "",
              std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Polls `cond` until true or the deadline; returns its last answer.
bool wait_until(const std::function<bool()>& cond,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Kernel watches a process holds on its inotify instances: the
// "inotify wd:" lines of their fdinfo.
size_t kernel_watches(pid_t pid);

}  // namespace korvat::testing
