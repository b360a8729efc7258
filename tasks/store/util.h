// Small text helpers of the store (private).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/text/utf8.h"

namespace korvat::store::util {

// Code points of a text (ill-formed bytes count as one replacement each).
inline size_t chars(std::string_view s) {
  if (text::is_valid_utf8(s)) return text::count_code_points(s);
  return text::count_code_points(text::decode_lossy(s));
}

// The text without White_Space at either end.
inline std::string trimmed(std::string_view s) {
  if (text::is_valid_utf8(s)) return std::string(text::trim_white_space(s));
  std::string lossy = text::decode_lossy(s);
  return std::string(text::trim_white_space(lossy));
}

// The oldest time stamp still inside a window of `width` ms before `now`.
inline int64_t window_start(int64_t now, int64_t width) {
  return now < INT64_MIN + width ? INT64_MIN : now - width;
}

inline constexpr size_t kMaxKey = 128;
inline constexpr const char* kKeyText = "An idempotency key is 1–128 characters.";

// An idempotency key of 1 to 128 characters.
inline bool key_length_ok(std::string_view key) {
  size_t n = chars(key);
  return n >= 1 && n <= kMaxKey;
}

}  // namespace korvat::store::util
