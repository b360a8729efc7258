// The catalogue of the tracker's twenty tools: names, descriptions written
// for the agent, and input schemas in the JSON Schema 2020-12 dialect. The
// schemas describe; the argument readers (args.h) decide.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string_view>

namespace korvat::mcp {

inline constexpr std::string_view kSchemaDialect = "https://json-schema.org/draft/2020-12/schema";
inline constexpr std::string_view kIssueIdPattern = "^KOR-[1-9][0-9]*$";
inline constexpr std::string_view kEngineIdPattern = "^[a-z0-9-]{1,64}$";
inline constexpr std::string_view kColorPattern = "^#[0-9a-f]{6}$";

// A definition {name, description, inputSchema}; the schema gains "$schema"
// and "additionalProperties": false.
nlohmann::json tool(std::string_view name, std::string_view description, nlohmann::json schema);
// {"type": "object", "properties": {}}
nlohmann::json empty_schema();
// The six status ids, in status order.
nlohmann::json status_enum();
// The twenty definitions, in catalogue order, built afresh.
nlohmann::json tool_catalog();

}  // namespace korvat::mcp
