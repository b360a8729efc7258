// Small helpers the benchmarks share: a temporary folder and a child run
// that must succeed (setting up a benchmark's data has no other outcome).
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/sys/run.h"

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

}  // namespace korvat::bench
