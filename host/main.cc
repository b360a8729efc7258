#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "core/sys/memory.h"
#include "core/sys/process.h"
#include "core/sys/signals.h"
#include "host/daemon.h"
#include "host/mcp.h"
#include "host/paths.h"
#include "host/run.h"
#include "host/serve.h"

namespace {

constexpr std::string_view kUsage = "usage: korvat-host <serve|daemon|run|mcp|version>\n";

int usage() {
  std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
  return 2;
}

// The daemon's sockets must fit a socket address; say so at once rather than
// after waiting for a daemon that can never listen.
bool socket_paths_fit(const std::string& prefix) {
  auto r = korvat::paths::check_socket_paths(korvat::paths::run_dir(korvat::paths::home_dir()));
  if (r) return true;
  std::string line = prefix + r.error().text() + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // The daemon outlives whoever started it: a descriptor it was handed (an
  // application's pipe passed on through `serve`) would stay open for as long
  // as the daemon runs, and reach its terminals. Before anything is opened.
  if (argc >= 2 && std::string_view(argv[1]) == "daemon") {
    korvat::sys::close_inherited_descriptors();
  }
  korvat::sys::ignore_sigpipe();
  // A save or raw write past a file-size limit fails with EFBIG and takes its
  // failure path (the temporary file removed) instead of ending the daemon.
  korvat::sys::ignore_sigxfsz();
  if (argc < 2) return usage();
  const std::string cmd = argv[1];
  // The daemon's requests pass megabytes through it one after another; the
  // other commands relay a large line only now and then.
  if (cmd == "daemon") {
    korvat::sys::keep_freed_memory_for_reuse();
  } else {
    korvat::sys::return_freed_memory_promptly();
  }
  const std::vector<std::string> rest(argv + 2, argv + argc);
  if (cmd == "version" || cmd == "--version") {
    std::printf("korvat-host %s\n", korvat::paths::version().c_str());
    return 0;
  }
  if ((cmd == "serve" || cmd == "daemon") && !socket_paths_fit("korvat-host: ")) return 1;
  if (cmd == "serve") return korvat::serve::main(rest);
  if (cmd == "daemon") return korvat::daemon::run_daemon(korvat::paths::home_dir());
  if (cmd == "run") return korvat::run::main(rest);
  if (cmd == "mcp") return korvat::mcp::helper_main(rest);
  return usage();
}
