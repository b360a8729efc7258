// The strict JSON reader: RFC 8259 and nothing more. Space, tab, LF and CR are
// the only white space; no byte-order mark; strings must be valid UTF-8 with
// valid escapes and no lone surrogates; depth is limited to 128.
#pragma once

#include <cstddef>
#include <limits>
#include <span>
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

// How a document read from the wire is built, so that what a line costs
// stays a small multiple of its length whatever its shape.
struct ReadOptions {
  // About the most bytes the built values may take: the values and members,
  // the text of strings and numbers kept on the heap, and the reader's own
  // stacks. An array or object whose contents would go over it is elided
  // (Value::elided); the text is still checked in full, with the same
  // refusals, and the budget its contents took is given back.
  size_t budget = std::numeric_limits<size_t>::max();
  // When not empty: members of the outermost object whose key is not listed
  // are checked and skipped without being built.
  std::span<const std::string_view> root_keys;
  // The most members or elements of the outermost value that are built; the
  // rest are checked only.
  size_t root_kept = std::numeric_limits<size_t>::max();
};

// The budget for a document of `text_bytes` read from the wire: a few times
// its length, and enough for any small message whatever its shape.
size_t budget_for(size_t text_bytes);

// Reads exactly one value with only white space around it.
tl::expected<Value, ReadError> parse(std::string_view text);
tl::expected<Value, ReadError> parse(std::string_view text, const ReadOptions& options);

}  // namespace korvat::json
