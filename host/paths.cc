/*
 * Works out where a daemon lives below a home folder: a run folder, and in it socket and lock
 * names that carry one shared id. The id joins the version with a hash of the running image, so
 * two different builds under the same home get different names. The path functions only join text
 * and create nothing.
 */
#include "host/paths.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "core/crypto/sha256.h"

#ifndef KORVAT_VERSION
#define KORVAT_VERSION "0.0.0"
#endif

namespace korvat::paths {

const std::string& version() {
  static const std::string v = KORVAT_VERSION;
  return v;
}

std::string home_dir() {
  const char* h = std::getenv("HOME");
  return h ? std::string(h) : std::string("/");
}

std::string executable_path() {
  char buf[PATH_MAX + 1];
  // readlink adds no NUL, so the returned length ends the string; -1 and 0 both give the empty
  // path.
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

sys::IoResult<std::string> program_id(const std::string& path) {
  return crypto::sha256_file_hex(path);
}

const std::string& daemon_id() {
  static const std::string id = [] {
    // Hash the running image through /proc so a replaced file on disk does not
    // change the id of a process that is already running.
    auto hex = program_id("/proc/self/exe");
    if (!hex || hex->size() < 12) return version() + "-unknown";
    return version() + "-" + hex->substr(0, 12);
  }();
  return id;
}

std::string run_dir(const std::string& home) {
  std::string base = home;
  // An empty home gets no slash, so the result stays relative to the working folder.
  if (!base.empty() && base.back() != '/') base += '/';
  return base + ".korvat-host/run";
}

std::string daemon_socket_path(const std::string& run) {
  return run + "/daemon-" + daemon_id() + ".sock";
}

std::string status_socket_path(const std::string& run) {
  return run + "/status-" + daemon_id() + ".sock";
}

sys::IoResult<void> check_socket_paths(const std::string& run) {
  // Both sockets' names have the same length.
  const std::string longest = daemon_socket_path(run);
  // With a 19-byte id (0.13.0- and 12 digits) the name takes 8 + 19 + 5 = 32 bytes, leaving 75 for
  // the run folder.
  if (longest.size() <= kMaxSocketPath) return {};
  return tl::unexpected(sys::IoError::custom(
      sys::IoKind::InvalidInput,
      "the home folder's path is too long for the daemon's socket: " + longest + " is " +
          std::to_string(longest.size()) + " bytes, and a Unix socket path holds at most " +
          std::to_string(kMaxSocketPath) + " (set HOME to a shorter folder)"));
}

std::string lock_path(const std::string& run) { return run + "/daemon-" + daemon_id() + ".lock"; }

}  // namespace korvat::paths
