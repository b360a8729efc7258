// Readers and writers of the task folder's records (private to the store).
#pragma once

#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "core/json/decode.h"
#include "core/json/reader.h"
#include "tasks/store/records.h"
#include "tasks/store/store.h"

namespace korvat::store::codec {

json::Decoded<Issue> decode_issue(const json::Value& v);
json::Decoded<Meta> decode_meta(const json::Value& v);
json::Decoded<Comment> decode_comment(const json::Value& v);
json::Decoded<HistoryEntry> decode_history(const json::Value& v);
json::Decoded<IdempotencyEntry> decode_idempotency(const json::Value& v);
json::Decoded<Connection> decode_connection(const json::Value& v);
json::Decoded<std::vector<Claim>> decode_claims(const json::Value& v);
json::Decoded<Cursor> decode_cursor(const json::Value& v);

// Parses `text` as one JSON value and decodes it; the error is the reader's
// or the decoder's description ending in " at line L column C".
template <class T, class Decode>
tl::expected<T, std::string> parse_and_decode(std::string_view text, Decode decode) {
  auto v = json::parse(text);
  if (!v) return tl::unexpected(v.error().text());
  auto r = decode(*v);
  if (!r) return tl::unexpected(r.error().text());
  return std::move(*r);
}

// json::Value builders for history values.
json::Value string_value(std::string_view s);
json::Value opt_string_value(const std::optional<std::string>& s);
json::Value array_value(std::vector<json::Value> items);
json::Value object_value(std::vector<std::pair<std::string, json::Value>> members);

}  // namespace korvat::store::codec
