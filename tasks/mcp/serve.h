// Serving one connection's MCP session on the standard streams.
#pragma once

#include <string>
#include <tl/expected.hpp>

#include "tasks/mcp/server.h"
#include "tasks/store/store.h"

namespace korvat::mcp {

// Builds the TasksServer and serves it on standard input and output until the
// input ends. Fails with the description of a session that never started.
tl::expected<ServeOutcome, std::string> serve(store::Store store, std::string connection);

}  // namespace korvat::mcp
