// Client connections of the daemon.
#pragma once

#include "core/sys/fd.h"
#include "host/daemon.h"

namespace korvat::daemon {

// Checks the peer, registers the connection and starts its threads.
void accept_client(Daemon& d, sys::UniqueFd socket);

// Body of the thread "accept": accepts until the daemon ends. The listener
// is non-blocking; the thread waits for it to be ready.
void accept_loop(Daemon& d, int listener);

}  // namespace korvat::daemon
