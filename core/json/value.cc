#include "core/json/value.h"

#include <unordered_set>

namespace korvat::json {

const Value* Value::find(std::string_view key) const {
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

Value* Value::find(std::string_view key) {
  // The cast to const picks the other overload; without it this function would call itself without
  // end.
  return const_cast<Value*>(static_cast<const Value&>(*this).find(key));
}

const Member* Value::first_duplicate() const {
  // Small objects are the rule; a quadratic scan beats hashing there.
  constexpr size_t kLinearLimit = 16;
  if (members.size() <= kLinearLimit) {
    for (size_t i = 1; i < members.size(); ++i) {
      for (size_t j = 0; j < i; ++j) {
        if (members[j].key == members[i].key) return &members[i];
      }
    }
    return nullptr;
  }
  // The views point into the members' own keys, which don't move during the loop.
  std::unordered_set<std::string_view> seen;
  seen.reserve(members.size());
  for (const auto& m : members) {
    // A failed insert means the key came earlier, so this returns the repeat, as the scan above
    // does.
    if (!seen.insert(m.key).second) return &m;
  }
  return nullptr;
}

Value Value::make_null() { return Value{}; }

Value Value::make_bool(bool b) {
  Value v;
  v.kind = Kind::Bool;
  v.boolean = b;
  return v;
}

Value Value::make_string(std::string s) {
  Value v;
  v.kind = Kind::String;
  v.text = std::move(s);
  return v;
}

Value Value::make_u64(uint64_t u) {
  Value v;
  v.kind = Kind::Number;
  v.number_class = NumberClass::U64;
  v.u64 = u;
  // From 2^63 up i64 stays 0.
  v.i64 = u <= static_cast<uint64_t>(INT64_MAX) ? static_cast<int64_t>(u) : 0;
  v.f64 = static_cast<double>(u);
  v.text = std::to_string(u);
  return v;
}

Value Value::make_i64(int64_t i) {
  // Zero and up become U64, which leaves I64 for negatives.
  if (i >= 0) return make_u64(static_cast<uint64_t>(i));
  Value v;
  v.kind = Kind::Number;
  v.number_class = NumberClass::I64;
  v.i64 = i;
  v.f64 = static_cast<double>(i);
  v.text = std::to_string(i);
  return v;
}

}  // namespace korvat::json
