/*
 * Turns JSON values into text, and parsed values into nlohmann ones. The to_compact and to_pretty
 * overloads share one dump template, so they differ only in indentation and in the member order
 * their value type holds. quote builds no JSON value and writes its literal through append_quoted,
 * while to_nlohmann rebuilds a Value tree recursively.
 */
#include "core/json/write.h"

#include <nlohmann/json.hpp>

#include "core/json/text_writer.h"

namespace korvat::json {

namespace {

// Invalid UTF-8 should never reach a value (callers decode lossily first);
// if it does, it is written as U+FFFD rather than thrown.
constexpr auto kOnBadUtf8 = nlohmann::json::error_handler_t::replace;
// A negative indent makes nlohmann's dump write one line; 0 would still insert newlines.
constexpr int kCompact = -1;
constexpr int kPrettyIndent = 2;

template <class J>
std::string dump(const J& v, int indent) {
  return v.dump(indent, ' ', false, kOnBadUtf8);
}

}  // namespace

std::string to_compact(const nlohmann::json& v) { return dump(v, kCompact); }
std::string to_compact(const nlohmann::ordered_json& v) { return dump(v, kCompact); }
std::string to_pretty(const nlohmann::json& v) { return dump(v, kPrettyIndent); }
std::string to_pretty(const nlohmann::ordered_json& v) { return dump(v, kPrettyIndent); }

std::string quote(std::string_view valid_utf8) {
  std::string out;
  out.reserve(valid_utf8.size() + 2);
  append_quoted(out, valid_utf8);
  return out;
}

nlohmann::json to_nlohmann(const Value& v) {
  switch (v.kind) {
    case Kind::Null:
      return nullptr;
    case Kind::Bool:
      return v.boolean;
    case Kind::Number:
      switch (v.number_class) {
        case NumberClass::U64:
          return v.u64;
        case NumberClass::I64:
          return v.i64;
        case NumberClass::BigInt:
        case NumberClass::Float:
          return v.f64;
      }
      // Catches a number_class that matches no case above; without it control would run on into
      // the String case.
      return v.f64;
    case Kind::String:
      return v.text;
    case Kind::Array: {
      auto out = nlohmann::json::array();
      out.get_ref<nlohmann::json::array_t&>().reserve(v.items.size());
      for (const auto& item : v.items) out.push_back(to_nlohmann(item));
      return out;
    }
    case Kind::Object: {
      auto out = nlohmann::json::object();
      // Assigning through operator[] overwrites, so the last duplicate wins: {"a":1,"a":"x"}
      // becomes {"a":"x"}.
      for (const auto& m : v.members) out[m.key] = to_nlohmann(m.value);
      return out;
    }
  }
  return nullptr;
}

}  // namespace korvat::json
