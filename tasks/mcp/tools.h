// The tracker's tools, each declared once: its name, the description the agent
// reads, its input schema and its handler. The catalogue (catalog.h) lists
// these rows and the dispatcher (dispatch.h) runs them; adding a tool is
// adding a row.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string_view>

#include "core/json/value.h"
#include "tasks/store/store.h"

namespace korvat::mcp {

// Reads the arguments, calls the store and builds the result object.
using ToolHandler = store::StoreResult<nlohmann::json> (*)(const store::Store&,
                                                           const store::Session&,
                                                           const json::Value& arguments);

struct ToolRow {
  std::string_view name;
  std::string_view description;  // ASCII only
  nlohmann::json (*schema)();    // the input schema, without "$schema"
  ToolHandler handler;
};

// Every tool, in catalogue order.
std::span<const ToolRow> tool_rows();

}  // namespace korvat::mcp
