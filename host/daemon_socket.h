// Reaching this user's daemon: the run folder that holds its sockets, and a
// connection that is refused unless the daemon runs as this user.
#pragma once

#include <string>

#include "core/sys/error.h"
#include "core/sys/fd.h"
#include "core/sys/socket.h"

namespace korvat::daemon {

// Creates the run folder and any missing parents, then makes sure the run
// folder itself is a folder (not a link) of this user and sets its mode to
// 0700. Done through one descriptor of the folder, so a folder swapped for a
// link after the check can't redirect the mode change.
sys::IoResult<void> prepare_run_dir(const std::string& run);

// The same check without creating anything: a run folder that is missing is
// fine (connecting then fails as usual); one that is a link, not a folder or
// another user's is refused.
sys::IoResult<void> check_run_dir(const std::string& run);

// Connects to a daemon socket and checks that the process listening there
// runs as this user; another user's listener is refused.
sys::IoResult<sys::UniqueFd> connect_daemon(const std::string& socket);

}  // namespace korvat::daemon
