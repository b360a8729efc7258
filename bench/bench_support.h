// Small helpers the benchmarks share: a temporary folder and a child run
// that must succeed (setting up a benchmark's data, or a floor, has no other
// outcome).
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/sys/fd.h"
#include "core/sys/run.h"

extern char** environ;

namespace korvat::bench {

// A fresh folder under /tmp, by its canonical path.
inline std::string make_temp(const char* prefix) {
  std::string tmpl = std::string("/tmp/") + prefix + ".XXXXXX";
  if (!::mkdtemp(tmpl.data())) std::abort();
  return std::filesystem::canonical(tmpl).string();
}

// Runs a program to its end; aborts unless it exits with 0.
inline sys::RunResult must_run(std::vector<std::string> argv, const std::string& cwd) {
  sys::RunOptions o;
  o.argv = std::move(argv);
  o.cwd = cwd;
  auto r = sys::run(o);
  if (!r || r->status.signaled || r->status.code != 0) std::abort();
  return *r;
}

// Runs a program in `cwd` to its end, reading all its output as a client of
// it would; the number of bytes it wrote; aborts unless it exits with 0. For a
// floor timed beside the daemon: the program starts without a fork of this
// process (the runner's fork would copy this process's page tables and make
// its next write to every page fault, and that cost would land on whichever
// row is timed next).
inline size_t spawn_and_read(const std::vector<std::string>& argv, const std::string& cwd) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
  sys::UniqueFd reader(out[0]), writer(out[1]);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, writer.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) std::abort();
  writer.reset();
  std::string buf(1 << 16, '\0');
  size_t total = 0;
  for (ssize_t n; (n = ::read(reader.get(), buf.data(), buf.size())) != 0;) {
    if (n < 0 && errno != EINTR) std::abort();
    if (n > 0) total += static_cast<size_t>(n);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
  return total;
}

}  // namespace korvat::bench
