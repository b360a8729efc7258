// Where this build's daemon lives: its id and its two sockets.
#pragma once

#include <cstddef>
#include <string>

#include "core/sys/error.h"

namespace korvat::paths {

// The program's version, as built.
const std::string& version();

// $HOME, or "/" when HOME is not set (an empty value stays empty).
std::string home_dir();

// The version, "-", and the first 12 hex digits of the SHA-256 of the running
// executable (/proc/self/exe); the version and "-unknown" when it can't be
// read. Computed once per process.
const std::string& daemon_id();

// SHA-256 of a whole file, 64 lower-case hex digits.
sys::IoResult<std::string> program_id(const std::string& path);

// $HOME/.korvat-host/run
std::string run_dir(const std::string& home);
// <run>/daemon-<id>.sock and <run>/status-<id>.sock
std::string daemon_socket_path(const std::string& run_dir);
std::string status_socket_path(const std::string& run_dir);
// A Unix socket path holds at most this many bytes (sun_path less its NUL).
inline constexpr size_t kMaxSocketPath = 107;
// Refuses a run folder whose socket paths would not fit, with a message that
// names the path and the limit; binding or connecting would fail anyway, and
// `serve` would first wait for a daemon that can never listen.
sys::IoResult<void> check_socket_paths(const std::string& run_dir);
// <run>/daemon-<id>.lock: held by the live daemon for its whole life.
std::string lock_path(const std::string& run_dir);

// The path of the running executable, or "" when the system can't tell.
std::string executable_path();

}  // namespace korvat::paths
