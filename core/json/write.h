// Writing JSON. Values built in memory are nlohmann::json (objects keep their
// members in ascending byte order); records with a declared member order use
// nlohmann::ordered_json. Include <nlohmann/json.hpp> only in .cc files.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "core/json/value.h"

namespace korvat::json {

// Compact text: no spaces, members as the value holds them.
std::string to_compact(const nlohmann::json& v);
std::string to_compact(const nlohmann::ordered_json& v);
// Two-space indentation, no final newline (the task folder's file format).
std::string to_pretty(const nlohmann::json& v);
std::string to_pretty(const nlohmann::ordered_json& v);

// A JSON string literal with standard escaping (quotes included).
std::string quote(std::string_view valid_utf8);

// Converts a read value into a writable one. Duplicate keys keep the last
// value; objects come out sorted. BigInt numbers become floats.
nlohmann::json to_nlohmann(const Value& v);

}  // namespace korvat::json
