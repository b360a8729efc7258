/*
 * Turns the rows of tool_rows() into definitions, keeping their order and calling each row's
 * schema function anew.
 */
#include "tasks/mcp/catalog.h"

#include <nlohmann/json.hpp>

#include "tasks/mcp/tools.h"

namespace korvat::mcp {

using nlohmann::json;

json tool(std::string_view name, std::string_view description, json schema) {
  // Assignment by key, so a row's own value for either member would be replaced.
  schema["$schema"] = kSchemaDialect;
  schema["additionalProperties"] = false;
  return {{"name", name}, {"description", description}, {"inputSchema", std::move(schema)}};
}

json tool_catalog() {
  json tools = json::array();
  for (const ToolRow& row : tool_rows()) {
    tools.push_back(tool(row.name, row.description, row.schema()));
  }
  return tools;
}

}  // namespace korvat::mcp
