// The status endpoint: agents post status reports over a Unix socket and the
// daemon forwards them to the client that owns the reporting terminal.
#pragma once

#include "core/sys/fd.h"

namespace korvat::daemon {
class Daemon;
}

namespace korvat::status {

// Body of the "status" thread: accepts on `listener` until the daemon stops.
void serve_endpoint(daemon::Daemon& d, sys::UniqueFd listener);

}  // namespace korvat::status
