// Terminals that outlive the application's connection: pty.* methods,
// their output and exit notifications, and the hangup at shutdown.
#pragma once

#include <cstdint>

namespace korvat::dispatch {
class Table;
}
namespace korvat::daemon {
struct DaemonState;
class Daemon;
}  // namespace korvat::daemon

namespace korvat::terminals {

struct Terminal;

// Adds pty.spawn, pty.write, pty.resize, pty.kill, pty.list and pty.attach.
void register_methods(dispatch::Table& table);

// Hangs up every live terminal's process group (daemon lock held).
void hangup_all(daemon::DaemonState& s);

// Detaches the client's terminals from it (daemon lock held).
void on_client_closed(daemon::DaemonState& s, uint64_t client_id);

}  // namespace korvat::terminals
