// The catalogue of the tracker's tools, as tools/list sends it: one definition
// per row of tools.h.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "tasks/mcp/schema.h"

namespace korvat::mcp {

// A definition {name, description, inputSchema}; the schema gains "$schema"
// and "additionalProperties": false.
nlohmann::json tool(std::string_view name, std::string_view description, nlohmann::json schema);
// The definitions, in catalogue order, built afresh.
nlohmann::json tool_catalog();

}  // namespace korvat::mcp
