/*
 * Moves the store and the connection into a local TasksServer and runs the general session loop on
 * it.
 */
#include "tasks/mcp/serve.h"

#include "tasks/mcp/tasks_server.h"

namespace korvat::mcp {

tl::expected<ServeOutcome, std::string> serve(store::Store store, std::string connection) {
  TasksServer server(std::move(store), std::move(connection));
  ServeOptions options;  // 8 tool calls at once
  return serve(server, options);
}

}  // namespace korvat::mcp
