// Record decoding on top of the strict reader: one mechanism for every record
// of every program, producing the refusal texts the peers expect
// ("missing field `x`", "invalid type: integer `5`, expected a string", ...).
//
// A record is declared as a list of fields; each field has a key, a presence
// rule and a reader that fills the record. Records are read from an object
// (members matched by key) or from an array of the field values in order.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "core/json/value.h"

namespace korvat::json {

struct DecodeError {
  std::string message;
  Pos pos;  // where the fault was found (end of the offending value)
  // message + " at line L column C"
  std::string text() const;
};

template <class T>
using Decoded = tl::expected<T, DecodeError>;

// How a described value appears in texts: "null", "boolean `true`",
// "integer `5`", "floating point `80.0`", "string \"a\\\"b\"", "sequence", "map".
std::string describe(const Value& v);

// Error builders with the exact texts.
DecodeError invalid_type(const Value& found, std::string_view expected);
DecodeError invalid_value(const Value& found, std::string_view expected);
DecodeError invalid_length(size_t len, std::string_view expected, Pos pos);
// The contents of an array or object the reader elided were asked for:
// "sequence too large to read", "map too large to read".
DecodeError too_large(const Value& found);
DecodeError missing_field(std::string_view key, Pos pos);
DecodeError duplicate_field(std::string_view key, Pos pos);
DecodeError unknown_field(std::string_view key, const std::vector<std::string_view>& expected,
                          Pos pos);
DecodeError unknown_variant(std::string_view name, const std::vector<std::string_view>& expected,
                            Pos pos);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"; "there are no fields" for none.
std::string expected_list(const std::vector<std::string_view>& names);

// Scalar readers. Each refuses with the texts of the wire ("expected a
// string", "expected u16", ...). `null` is refused unless stated.
Decoded<std::string> read_string(const Value& v);
Decoded<std::optional<std::string>> read_opt_string(const Value& v);  // null -> nullopt
Decoded<bool> read_bool(const Value& v);
Decoded<uint16_t> read_u16(const Value& v);
Decoded<uint32_t> read_u32(const Value& v);
Decoded<uint64_t> read_u64(const Value& v);
Decoded<int64_t> read_i64(const Value& v);
Decoded<uint8_t> read_u8(const Value& v);
Decoded<double> read_f64(const Value& v);      // any number
Decoded<uint64_t> read_usize(const Value& v);  // as u64, named "usize" in texts
Decoded<std::vector<std::string>> read_string_list(const Value& v);
Decoded<std::map<std::string, std::string>> read_string_map(const Value& v);

// A JSON array whose every element `reader` accepts ("expected a sequence").
template <class Reader>
auto read_list(const Value& v, Reader reader)
    -> Decoded<std::vector<typename decltype(reader(v))::value_type>> {
  using Item = typename decltype(reader(v))::value_type;
  if (!v.is_array()) return tl::unexpected(invalid_type(v, "a sequence"));
  if (v.elided) return tl::unexpected(too_large(v));
  std::vector<Item> out;
  out.reserve(v.items.size());
  for (const auto& item : v.items) {
    auto r = reader(item);
    if (!r) return tl::unexpected(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

// A unit enumeration named by a string or by a one-member object whose value
// is null ("expected string or map" when it is neither). `expected` is the
// text after "expected " in the unknown-variant message.
Decoded<size_t> read_variant_index(const Value& v, const std::vector<std::string_view>& names);
// Only the string form; anything else is "invalid type: ..., expected variant identifier".
Decoded<size_t> read_variant_name(const Value& v, const std::vector<std::string_view>& names);

enum class Presence : uint8_t {
  Required,  // absent key / array too short: refused
  Optional,  // absent: the field keeps the value the record was built with
  // Absent key: keeps the value the record was built with; but the array form
  // must still reach its position (records streamed from files, whose array
  // form lists every field).
  OptionalInObject,
};

// Member-order policy for the object form.
enum class Members : uint8_t {
  // Keys taken in ascending byte order; a repeated key counts once with its
  // last value (how a value kept in a sorted map reads).
  SortedLastWins,
  // Keys taken in document order; a repeated known key is "duplicate field"
  // (a repeated unknown key is skipped like any unknown key). This is how a
  // record streamed from text reads, so surplus array elements are
  // "trailing characters" at the first surplus element rather than
  // "invalid length N, expected fewer elements in array".
  DocumentRefuseDuplicates,
};

template <class T>
struct Field {
  std::string_view key;
  Presence presence;
  std::function<std::optional<DecodeError>(const Value&, T&)> read;
};

template <class T>
struct RecordSpec {
  std::string_view name;  // "FsPath": texts say "struct FsPath"
  std::vector<Field<T>> fields;
  Members members = Members::SortedLastWins;
  bool deny_unknown = false;  // "unknown field `x`, expected ..."
  bool allow_array = true;
};

// Binds a record member to a scalar reader: field<FsPath>("root", Presence::Required,
// &FsPath::root, read_string).
template <class T, class M, class Reader>
Field<T> field(std::string_view key, Presence presence, M T::*member, Reader reader) {
  return Field<T>{key, presence,
                  [member, reader](const Value& v, T& out) -> std::optional<DecodeError> {
                    auto r = reader(v);
                    if (!r) return r.error();
                    out.*member = std::move(*r);
                    return std::nullopt;
                  }};
}

namespace detail {
// Type-erased core of decode_record.
struct ErasedField {
  std::string_view key;
  Presence presence;
  std::function<std::optional<DecodeError>(const Value&)> read;
};
std::optional<DecodeError> decode_fields(const Value* v, std::string_view name,
                                         const std::vector<ErasedField>& fields, Members members,
                                         bool deny_unknown, bool allow_array, Pos absent_pos);
}  // namespace detail

// Decodes `v` (nullptr: the value is absent, read as null) as the record.
// `absent_pos` is the position reported when v is nullptr.
template <class T>
Decoded<T> decode_record(const Value* v, const RecordSpec<T>& spec, T initial = T{},
                         Pos absent_pos = {}) {
  T out = std::move(initial);
  std::vector<detail::ErasedField> erased;
  erased.reserve(spec.fields.size());
  for (const auto& f : spec.fields) {
    erased.push_back({f.key, f.presence, [&f, &out](const Value& x) { return f.read(x, out); }});
  }
  if (auto err = detail::decode_fields(v, spec.name, erased, spec.members, spec.deny_unknown,
                                       spec.allow_array, absent_pos)) {
    return tl::unexpected(std::move(*err));
  }
  return out;
}

// A list of records, each element read by decode_record with the same spec.
template <class T>
Decoded<std::vector<T>> decode_record_list(const Value& v, const RecordSpec<T>& spec) {
  if (!v.is_array()) return tl::unexpected(invalid_type(v, "a sequence"));
  if (v.elided) return tl::unexpected(too_large(v));
  std::vector<T> out;
  out.reserve(v.items.size());
  for (const auto& item : v.items) {
    auto r = decode_record(&item, spec);
    if (!r) return tl::unexpected(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace korvat::json
