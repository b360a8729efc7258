/*
 * Finds a tool by comparing the name with the table's rows in turn, and hands the call to the
 * first match's handler, whose result or error goes back unchanged.
 */
#include "tasks/mcp/dispatch.h"

#include <nlohmann/json.hpp>
#include <string>

#include "tasks/mcp/texts.h"
#include "tasks/mcp/tools.h"

namespace korvat::mcp {

store::StoreResult<nlohmann::json> dispatch_tool(const store::Store& store,
                                                 const store::Session& session,
                                                 std::string_view name,
                                                 const json::Value& arguments) {
  for (const ToolRow& row : tool_rows()) {
    if (row.name == name) return row.handler(store, session, arguments);
  }
  return tl::unexpected(store::StoreError::invalid(kUnknownToolPrefix + std::string(name)));
}

}  // namespace korvat::mcp
