// The strict JSON reader: RFC 8259 and nothing more. Space, tab, LF and CR are
// the only white space; no byte-order mark; strings must be valid UTF-8 with
// valid escapes and no lone surrogates; depth is limited to 128.
#pragma once

#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "core/json/value.h"

namespace korvat::json {

inline constexpr int kMaxDepth = 128;

struct ReadError {
  std::string message;  // e.g. "expected value", "trailing characters"
  Pos pos;              // where the reader stopped
  // message + " at line L column C"
  std::string text() const;
};

// Reads exactly one value with only white space around it.
tl::expected<Value, ReadError> parse(std::string_view text);

}  // namespace korvat::json
