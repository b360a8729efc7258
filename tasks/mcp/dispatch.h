// One tool call: picks the tool's row (tools.h) by its exact name and runs its
// handler.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "core/json/value.h"
#include "tasks/store/store.h"

namespace korvat::mcp {

// The result object, or the store's error (Invalid for an unknown tool or
// arguments that don't fit).
store::StoreResult<nlohmann::json> dispatch_tool(const store::Store& store,
                                                 const store::Session& session,
                                                 std::string_view name,
                                                 const json::Value& arguments);

}  // namespace korvat::mcp
