#include "host/status.h"

namespace korvat::status {

void serve_endpoint(daemon::Daemon&, sys::UniqueFd) {}

}  // namespace korvat::status
