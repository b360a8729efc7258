// Pieces of the tools' input schemas, in the JSON Schema 2020-12 dialect. The
// schemas describe; the argument readers (args.h) decide.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

namespace korvat::mcp {

inline constexpr std::string_view kSchemaDialect = "https://json-schema.org/draft/2020-12/schema";
inline constexpr std::string_view kIssueIdPattern = "^KOR-[1-9][0-9]*$";
inline constexpr std::string_view kEngineIdPattern = "^[a-z0-9-]{1,64}$";
inline constexpr std::string_view kColorPattern = "^#[0-9a-f]{6}$";

// {"type": "object", "properties": ..., "required": ...}; no "required" when
// `required` is null.
nlohmann::json object_schema(nlohmann::json properties, nlohmann::json required = nullptr);
// {"type": "object", "properties": {}}
nlohmann::json empty_schema();
// The six status ids, in status order.
nlohmann::json status_enum();

nlohmann::json string_type();
nlohmann::json issue_id_type();
nlohmann::json boolean_type();
nlohmann::json integer_type(int minimum);
nlohmann::json integer_type(int minimum, int maximum);
nlohmann::json bounded_string(int min_length, int max_length);
nlohmann::json max_string(int max_length);
// A string or null (null clears the member).
nlohmann::json clearable_string();
// Up to 50 paths of at most 512 characters.
nlohmann::json claim_paths();
// {id, cursor, limit} of a paged tool over one issue.
nlohmann::json page_schema(int max_limit);

}  // namespace korvat::mcp
