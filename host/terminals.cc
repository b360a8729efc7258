#include "host/terminals.h"

namespace korvat::terminals {

void register_methods(dispatch::Table&) {}

void hangup_all(daemon::DaemonState&) {}

void on_client_closed(daemon::DaemonState&, uint64_t) {}

}  // namespace korvat::terminals
