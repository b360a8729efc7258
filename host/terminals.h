// Terminals that outlive the application's connection: pty.* methods,
// their output and exit notifications, and the hangup at shutdown.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvat::dispatch {
class Table;
}
namespace korvat::daemon {
struct DaemonState;
class Daemon;
}  // namespace korvat::daemon

namespace korvat::terminals {

struct Terminal;

// How long the terminals wait and how much they let wait; tests shorten them.
struct Settings {
  // A program's group still running this long after pty.kill's hangup is killed.
  std::chrono::milliseconds kill_grace{2000};
};

// Input that pty.write left waiting for a terminal that doesn't take it yet is
// held up to this much: a write that finds more waiting fails at once, and
// one that finds nothing waiting is taken whole, whatever its size.
inline constexpr size_t kMaxWaitingInput = 4u << 20;
inline constexpr std::string_view kInputFull =
    "That terminal isn't taking its input: 4 MiB already wait for it";

// Adds pty.spawn, pty.write, pty.resize, pty.kill, pty.list and pty.attach.
void register_methods(dispatch::Table& table, const Settings& settings = {});

// Hangs up every terminal whose process has not been reaped (daemon lock held).
void hangup_all(daemon::DaemonState& s);

// The client's terminals lose their owner and keep running (daemon lock held).
void on_client_closed(daemon::DaemonState& s, uint64_t client_id);

// One word for a POSIX shell: bare when made only of letters, digits and
// "/._-+=:@,%", otherwise single-quoted.
std::string shell_quote(std::string_view word);

// The daemon's SHELL when it is valid UTF-8, not empty and absolute; else /bin/sh.
std::string choose_shell(const char* shell_env);

// What a terminal runs: argv when given and not empty; else the command
// wrapped for a login shell that stays open afterwards; else a login shell.
std::vector<std::string> spawn_argv(const std::optional<std::vector<std::string>>& argv,
                                    const std::optional<std::string>& command,
                                    const std::string& shell);

// Appends a chunk to the scrollback, keeping its newest kScrollbackLimit
// bytes; returns the stream position of the chunk's first byte.
uint64_t append_output(Terminal& t, std::string_view chunk);

}  // namespace korvat::terminals
