#include "core/json/write.h"

#include <nlohmann/json.hpp>

namespace korvat::json {

namespace {

// Invalid UTF-8 should never reach a value (callers decode lossily first);
// if it does, it is written as U+FFFD rather than thrown.
constexpr auto kOnBadUtf8 = nlohmann::json::error_handler_t::replace;
constexpr int kCompact = -1;
constexpr int kPrettyIndent = 2;

template <class J>
std::string dump(const J& v, int indent) {
  return v.dump(indent, ' ', false, kOnBadUtf8);
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

std::string to_compact(const nlohmann::json& v) { return dump(v, kCompact); }
std::string to_compact(const nlohmann::ordered_json& v) { return dump(v, kCompact); }
std::string to_pretty(const nlohmann::json& v) { return dump(v, kPrettyIndent); }
std::string to_pretty(const nlohmann::ordered_json& v) { return dump(v, kPrettyIndent); }

std::string quote(std::string_view valid_utf8) {
  std::string out;
  out.reserve(valid_utf8.size() + 2);
  out.push_back('"');
  for (char ch : valid_utf8) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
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
      for (const auto& m : v.members) out[m.key] = to_nlohmann(m.value);
      return out;
    }
  }
  return nullptr;
}

}  // namespace korvat::json
