/*
 * Builds the JSON Schema fragments that tool descriptions are put together from. The functions are
 * stateless and return a fresh value per call, so a caller may change or move what it gets.
 */
#include "tasks/mcp/schema.h"

namespace korvat::mcp {

using nlohmann::json;

json object_schema(json properties, json required) {
  json s{{"type", "object"}, {"properties", std::move(properties)}};
  // Null leaves "required" out; an empty array would be written as it is.
  if (!required.is_null()) s["required"] = std::move(required);
  return s;
}

json empty_schema() { return {{"type", "object"}, {"properties", json::object()}}; }

json status_enum() {
  return json::array({"backlog", "todo", "in_progress", "in_review", "done", "canceled"});
}

json string_type() { return {{"type", "string"}}; }
json issue_id_type() { return {{"type", "string"}, {"pattern", kIssueIdPattern}}; }
json boolean_type() { return {{"type", "boolean"}}; }
json integer_type(int minimum) { return {{"type", "integer"}, {"minimum", minimum}}; }
json integer_type(int minimum, int maximum) {
  return {{"type", "integer"}, {"minimum", minimum}, {"maximum", maximum}};
}
json bounded_string(int min_length, int max_length) {
  return {{"type", "string"}, {"minLength", min_length}, {"maxLength", max_length}};
}
json max_string(int max_length) { return {{"type", "string"}, {"maxLength", max_length}}; }
json clearable_string() { return {{"type", json::array({"string", "null"})}}; }
json claim_paths() {
  // A braced list made up of string-keyed pairs becomes an object, so "items" is a schema, not an
  // array.
  return {{"type", "array"}, {"items", {{"type", "string"}, {"maxLength", 512}}}, {"maxItems", 50}};
}

json page_schema(int max_limit) {
  // Only id is required; a first page needs no cursor or limit.
  return object_schema(
      {{"id", issue_id_type()}, {"cursor", string_type()}, {"limit", integer_type(1, max_limit)}},
      json::array({"id"}));
}

}  // namespace korvat::mcp
