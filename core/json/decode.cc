/*
 * Turns parsed JSON values into typed results, or into a DecodeError that pairs a message with a
 * position in the text. The read_ functions handle single values, lists, maps and variant names,
 * while detail::decode_fields fills a record from an object, matching by key, or from an array,
 * matching by position. Both build their refusals from the same helpers, with describe() naming
 * the value found, so the messages read alike. Decoding stops at the first error, which makes the
 * order of the checks part of the behavior. Nothing is kept between calls.
 */
#include "core/json/decode.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace korvat::json {

namespace {

constexpr std::string_view kExpectedString = "a string";
constexpr std::string_view kExpectedBoolean = "a boolean";
constexpr std::string_view kExpectedMap = "a map";
constexpr std::string_view kExpectedStringOrMap = "string or map";
constexpr std::string_view kExpectedSingleKeyMap = "map with a single key";
constexpr std::string_view kExpectedUnit = "unit";
constexpr std::string_view kExpectedVariantIdentifier = "variant identifier";
constexpr std::string_view kExpectedFewerElements = "fewer elements in array";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kNoFields = "there are no fields";
constexpr std::string_view kNoVariants = "there are no variants";

std::string ticked(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('`');
  out.append(s);
  out.push_back('`');
  return out;
}

// Characters a debug rendering of text escapes: controls, formats,
// surrogates, private use, unassigned, separators other than the space, and
// combining marks that would fuse with the preceding quote or character.
bool needs_unicode_escape(char32_t cp) {
  // ASCII is settled without a property lookup: only the controls and DEL are escaped, so the
  // plain space never reaches the space separator case below.
  if (cp < 0x80) return cp < 0x20 || cp == 0x7F;
  auto c = static_cast<UChar32>(cp);
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return true;
    default:
      // Catches marks such as U+0301, which would otherwise be drawn onto the character or quote
      // before them.
      return u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND);
  }
}

// Decodes one code point of valid UTF-8 at s[i] and advances i.
char32_t next_code_point(std::string_view s, size_t& i) {
  // Without the cast a byte from 0x80 up could turn negative where char is signed, and the
  // comparisons below would fail.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  // The shift leaves the lead byte's payload bits. For C3 A9 the length is 2 and the mask 0x1F,
  // giving 3; the next byte adds 0x29, so the result is 3 * 64 + 41 = 0xE9.
  char32_t cp = c & (0x7F >> len);
  // The bound keeps a sequence cut off at the end from reading past the view. `i` may then end
  // beyond the size, which also ends the loop in debug_string.
  for (size_t k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (b(i + k) & 0x3F);
  i += len;
  return cp;
}

// The quoted, escaped rendering of a string inside a refusal text.
std::string debug_string(std::string_view s) {
  std::string out = "\"";
  out.reserve(s.size() + 2);
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    char32_t cp = next_code_point(s, i);
    // Inside this switch `continue` goes on with the next character of the string, so the short
    // escapes skip the Unicode test below.
    switch (cp) {
      case '"':
        out.append("\\\"");
        continue;
      case '\\':
        out.append("\\\\");
        continue;
      case '\t':
        out.append("\\t");
        continue;
      case '\r':
        out.append("\\r");
        continue;
      case '\n':
        out.append("\\n");
        continue;
      case 0:
        out.append("\\0");
        continue;
      default:
        break;
    }
    if (needs_unicode_escape(cp)) {
      char hex[16];
      auto [end, ec] = std::to_chars(hex, hex + sizeof hex, static_cast<uint32_t>(cp), 16);
      (void)ec;
      out.append("\\u{").append(hex, end).append("}");
    } else {
      // Copies the original bytes of the character instead of encoding it again.
      out.append(s.substr(start, i - start));
    }
  }
  out.push_back('"');
  return out;
}

// Shortest digits that read back as the same double. Between 1e-4 and 1e16
// they are written out in full with a decimal point ("2.0", "0.0001"); beyond
// that with an exponent ("1e16", "1.5e300", "2.5e-7"), so a huge or tiny
// number stays a few characters long.
std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  // Without a precision to_chars gives the shortest digits that read back the same, in a form such
  // as "1.5e+300", which is taken apart below.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  (void)ec;
  std::string sci(buf, end);
  bool negative = !sci.empty() && sci[0] == '-';
  // The sign is set aside so that only digits remain, and is put back at the end; negative zero
  // therefore comes out as "-0.0".
  if (negative) sci.erase(0, 1);
  size_t e = sci.find('e');
  // stoi accepts the explicit plus sign and leading zeros of the exponent, as in "+16" or "-07".
  int exp = std::stoi(sci.substr(e + 1));
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  std::string out;
  // The digits are laid out by hand from here on. 1e16 has exponent 16 and keeps the exponent
  // form, while 1e15 is written out in full.
  if (d != 0 && (exp < -4 || exp >= 16)) {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += "e" + std::to_string(exp);
    return negative ? "-" + out : out;
  }
  // digits = d0 d1 d2 ..., value = 0.d0d1d2... * 10^(exp + 1)
  int point = exp + 1;
  // For 0.0001 the exponent is -4 and `point` is -3, so three zeros go between "0." and the digit
  // 1.
  if (point <= 0) {
    out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    // The point lies at or behind the last digit: for 1500 the digits are "15" and `point` is 4,
    // which gives "15" + "00" + ".0".
    out = digits + std::string(static_cast<size_t>(point) - digits.size(), '0') + ".0";
  } else {
    // The point falls between digits: "125" with `point` 2 gives "12.5".
    out = digits.substr(0, static_cast<size_t>(point)) + "." +
          digits.substr(static_cast<size_t>(point));
  }
  return negative ? "-" + out : out;
}

std::string with_pos_suffix(const std::string& message, Pos pos) {
  return message + " at line " + std::to_string(pos.line) + " column " + std::to_string(pos.column);
}

DecodeError make_error(std::string message, Pos pos) {
  return DecodeError{std::move(message), pos};
}

// Tells two refusals apart: a value that is no integer has the wrong type, an integer that doesn't
// fit has the wrong value. For a uint8_t, 255 is read, while 300 gives "invalid value: integer
// `300`, expected u8". Integers of the I64 and BigInt classes are refused as values.
template <class U>
Decoded<U> read_unsigned(const Value& v, std::string_view name) {
  if (!v.is_integer()) return tl::unexpected(invalid_type(v, name));
  if (v.number_class == NumberClass::U64 && v.u64 <= std::numeric_limits<U>::max()) {
    return static_cast<U>(v.u64);
  }
  return tl::unexpected(invalid_value(v, name));
}

}  // namespace

std::string DecodeError::text() const { return with_pos_suffix(message, pos); }

// Names the value found, for use in the middle of a message. Scalars show their content, but
// arrays and objects only their kind, so a big one doesn't swell the text.
std::string describe(const Value& v) {
  switch (v.kind) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return v.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::Number:
      switch (v.number_class) {
        case NumberClass::U64:
          return "integer " + ticked(std::to_string(v.u64));
        case NumberClass::I64:
          return "integer " + ticked(std::to_string(v.i64));
        // An integer of this class is shown by its text, not by one of the 64-bit members.
        case NumberClass::BigInt:
          return "integer " + ticked(v.text);
        case NumberClass::Float:
          return "floating point " + ticked(float_text(v.f64));
      }
      break;
    case Kind::String:
      return "string " + debug_string(v.text);
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  return "map";
}

// The position is where the value found ends, not where it starts; invalid_value and too_large do
// the same.
DecodeError invalid_type(const Value& found, std::string_view expected) {
  return make_error("invalid type: " + describe(found) + ", expected " + std::string(expected),
                    found.end);
}

DecodeError invalid_value(const Value& found, std::string_view expected) {
  return make_error("invalid value: " + describe(found) + ", expected " + std::string(expected),
                    found.end);
}

DecodeError invalid_length(size_t len, std::string_view expected, Pos pos) {
  return make_error("invalid length " + std::to_string(len) + ", expected " + std::string(expected),
                    pos);
}

DecodeError too_large(const Value& found) {
  return make_error(describe(found) + " too large to read", found.end);
}

DecodeError missing_field(std::string_view key, Pos pos) {
  return make_error("missing field " + ticked(key), pos);
}

DecodeError duplicate_field(std::string_view key, Pos pos) {
  return make_error("duplicate field " + ticked(key), pos);
}

DecodeError unknown_field(std::string_view key, const std::vector<std::string_view>& expected,
                          Pos pos) {
  // With nothing to choose from, the message says so instead of ending in an empty list.
  std::string tail =
      expected.empty() ? std::string(kNoFields) : "expected " + expected_list(expected);
  return make_error("unknown field " + ticked(key) + ", " + tail, pos);
}

DecodeError unknown_variant(std::string_view name, const std::vector<std::string_view>& expected,
                            Pos pos) {
  std::string tail =
      expected.empty() ? std::string(kNoVariants) : "expected " + expected_list(expected);
  return make_error("unknown variant " + ticked(name) + ", " + tail, pos);
}

// The form depends on the count: "`a`", then "`a` or `b`", and from three names on "one of `a`,
// `b`, `c`".
std::string expected_list(const std::vector<std::string_view>& names) {
  switch (names.size()) {
    case 0:
      return std::string(kNoFields);
    case 1:
      return ticked(names[0]);
    case 2:
      return ticked(names[0]) + " or " + ticked(names[1]);
    default:
      break;
  }
  std::string out = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out.append(", ");
    out.append(ticked(names[i]));
  }
  return out;
}

Decoded<std::string> read_string(const Value& v) {
  if (!v.is_string()) return tl::unexpected(invalid_type(v, kExpectedString));
  return v.text;
}

Decoded<std::optional<std::string>> read_opt_string(const Value& v) {
  // Null gives an empty optional, whereas an empty string stays a present value.
  if (v.is_null()) return std::optional<std::string>();
  if (!v.is_string()) return tl::unexpected(invalid_type(v, kExpectedString));
  return std::optional<std::string>(v.text);
}

Decoded<bool> read_bool(const Value& v) {
  if (v.kind != Kind::Bool) return tl::unexpected(invalid_type(v, kExpectedBoolean));
  return v.boolean;
}

Decoded<uint8_t> read_u8(const Value& v) { return read_unsigned<uint8_t>(v, "u8"); }
Decoded<uint16_t> read_u16(const Value& v) { return read_unsigned<uint16_t>(v, "u16"); }
Decoded<uint32_t> read_u32(const Value& v) { return read_unsigned<uint32_t>(v, "u32"); }
Decoded<uint64_t> read_u64(const Value& v) { return read_unsigned<uint64_t>(v, "u64"); }
// Has the same range as u64; only the name in the refusal differs.
Decoded<uint64_t> read_usize(const Value& v) { return read_unsigned<uint64_t>(v, "usize"); }

// A signed number may arrive in either 64-bit class. One from U64 is taken up to
// 9223372036854775807, and a greater one is refused as a value because the cast couldn't hold it.
Decoded<int64_t> read_i64(const Value& v) {
  constexpr std::string_view kName = "i64";
  if (!v.is_integer()) return tl::unexpected(invalid_type(v, kName));
  if (v.number_class == NumberClass::I64) return v.i64;
  if (v.number_class == NumberClass::U64 && v.u64 <= uint64_t{INT64_MAX}) {
    return static_cast<int64_t>(v.u64);
  }
  return tl::unexpected(invalid_value(v, kName));
}

// Integers are accepted too, since every number is read through its f64 member.
Decoded<double> read_f64(const Value& v) {
  constexpr std::string_view kName = "f64";
  if (v.kind != Kind::Number) return tl::unexpected(invalid_type(v, kName));
  // An infinity or NaN is a number by kind but no usable result, so it is refused as a value and
  // not as a type.
  if (!std::isfinite(v.f64)) return tl::unexpected(invalid_value(v, kName));
  return v.f64;
}

Decoded<std::vector<std::string>> read_string_list(const Value& v) {
  return read_list(v, read_string);
}

Decoded<std::map<std::string, std::string>> read_string_map(const Value& v) {
  if (!v.is_object()) return tl::unexpected(invalid_type(v, kExpectedMap));
  // Tested before the loop, so that an elided map is refused instead of being read from whatever
  // members it has.
  if (v.elided) return tl::unexpected(too_large(v));
  std::map<std::string, std::string> out;
  for (const auto& m : v.members) {
    // Each member is checked, so a value that isn't a string fails the map even when a later
    // member repeats its key.
    if (!m.value.is_string()) return tl::unexpected(invalid_type(m.value, kExpectedString));
    // For a repeated key the last value wins.
    out.insert_or_assign(m.key, m.value.text);
  }
  return out;
}

namespace {

// The result is the position in `names`, so callers that turn it into an enum depend on the order
// of that list.
Decoded<size_t> variant_by_name(std::string_view name, const std::vector<std::string_view>& names,
                                Pos pos) {
  auto it = std::find(names.begin(), names.end(), name);
  if (it == names.end()) return tl::unexpected(unknown_variant(name, names, pos));
  return static_cast<size_t>(it - names.begin());
}

}  // namespace

// Accepts a variant without content in two forms: the bare string "name", or an object {"name":
// null}.
Decoded<size_t> read_variant_index(const Value& v, const std::vector<std::string_view>& names) {
  if (v.is_string()) return variant_by_name(v.text, names, v.end);
  if (!v.is_object()) return tl::unexpected(invalid_type(v, kExpectedStringOrMap));
  if (v.elided) return tl::unexpected(too_large(v));
  // Refuses the empty object as well as one with two or more keys, and makes front() below valid.
  if (v.members.size() != 1) return tl::unexpected(invalid_value(v, kExpectedSingleKeyMap));
  const Member& m = v.members.front();
  // The name is checked before its value, so an unknown variant is reported first, at the position
  // of the key.
  auto index = variant_by_name(m.key, names, m.key_pos);
  if (!index) return index;
  if (!m.value.is_null()) return tl::unexpected(invalid_type(m.value, kExpectedUnit));
  return index;
}

// Stricter than read_variant_index: only the bare string form is taken.
Decoded<size_t> read_variant_name(const Value& v, const std::vector<std::string_view>& names) {
  if (!v.is_string()) return tl::unexpected(invalid_type(v, kExpectedVariantIdentifier));
  return variant_by_name(v.text, names, v.end);
}

namespace detail {

namespace {

std::string struct_name(std::string_view name) { return "struct " + std::string(name); }

// A plain search in which the first field with the key wins; no index has to be built for each
// message.
std::optional<size_t> field_index(const std::vector<ErasedField>& fields, std::string_view key) {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].key == key) return i;
  }
  return std::nullopt;
}

// The keys are views of those in `fields`; the list is needed only for the text of an unknown
// field refusal.
std::vector<std::string_view> field_keys(const std::vector<ErasedField>& fields) {
  std::vector<std::string_view> keys;
  keys.reserve(fields.size());
  for (const auto& f : fields) keys.push_back(f.key);
  return keys;
}

// The members in the order they are taken when a repeated key's last value
// wins: ascending byte order, the last of a repeated key only.
std::vector<const Member*> last_members_in_order(const Value& v) {
  // Points into v.members, so the result is valid only while `v` stays unchanged.
  std::vector<const Member*> order;
  order.reserve(v.members.size());
  for (const auto& m : v.members) order.push_back(&m);
  // The sort must be stable: equal keys keep their document order, so the last of a run is the
  // last one in the text. Members b:1, a:2, b:3 sort to a:2, b:1, b:3, and dropping b:1 leaves a:2
  // and b:3.
  std::stable_sort(order.begin(), order.end(),
                   [](const Member* a, const Member* b) { return a->key < b->key; });
  std::vector<const Member*> last;
  last.reserve(order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    if (i + 1 < order.size() && order[i + 1]->key == order[i]->key) continue;
    last.push_back(order[i]);
  }
  return last;
}

// Which fields the members have set: one word for a record's usual few
// fields, so that decoding a small message allocates nothing for it.
class SeenFields {
 public:
  explicit SeenFields(size_t fields) {
    // Up to 64 fields fit the word and `many_` stays empty, which is how test() and set() know
    // which store is in use.
    if (fields > 64) many_.assign(fields, false);
  }
  bool test(size_t i) const { return many_.empty() ? ((word_ >> i) & 1) != 0 : many_[i]; }
  void set(size_t i) {
    if (many_.empty()) {
      // The 64-bit one matters: a plain int shifted by up to 63 would overflow.
      word_ |= uint64_t{1} << i;
    } else {
      many_[i] = true;
    }
  }

 private:
  uint64_t word_ = 0;
  std::vector<bool> many_;
};

std::optional<DecodeError> decode_object(const Value& v, const std::vector<ErasedField>& fields,
                                         Members policy, bool deny_unknown) {
  SeenFields seen(fields.size());
  // Handles one member: an unknown key is skipped or refused, a field already set is refused,
  // otherwise the field reads the value. An empty result means to go on.
  auto take = [&](const Member& m) -> std::optional<DecodeError> {
    auto index = field_index(fields, m.key);
    if (!index) {
      if (deny_unknown) return unknown_field(m.key, field_keys(fields), m.key_pos);
      return std::nullopt;
    }
    // Can only strike under the policy that walks all members; the other one brings each key just
    // once.
    if (seen.test(*index)) return duplicate_field(m.key, m.key_pos);
    seen.set(*index);
    return fields[*index].read(m.value);
  };
  if (policy == Members::DocumentRefuseDuplicates) {
    // Walks in document order, so the error reported is the first one in the text; the other
    // branch meets errors in key order.
    for (const Member& m : v.members) {
      if (auto err = take(m)) return err;
    }
  } else {
    for (const Member* m : last_members_in_order(v)) {
      if (auto err = take(*m)) return err;
    }
  }
  // Missing fields are looked for only after all members were read, in the order of `fields`. The
  // error points to the end of the object, as there is no member to point to.
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!seen.test(i) && fields[i].presence == Presence::Required)
      return missing_field(fields[i].key, v.end);
  }
  return std::nullopt;
}

// Matches items to fields by position, so the order of `fields` is part of the format here.
std::optional<DecodeError> decode_array(const Value& v, std::string_view name,
                                        const std::vector<ErasedField>& fields, Members policy) {
  size_t n = std::min(v.items.size(), fields.size());
  for (size_t i = 0; i < n; ++i) {
    if (auto err = fields[i].read(v.items[i])) return err;
  }
  // Too few items: optional fields are passed over, and the first required one is refused with its
  // own index as the length. With three fields, one item and an optional second field, the message
  // says "invalid length 2", not 1.
  for (size_t i = n; i < fields.size(); ++i) {
    if (fields[i].presence == Presence::Optional) continue;
    std::string expected = struct_name(name) + " with " + std::to_string(fields.size()) +
                           (fields.size() == 1 ? " element" : " elements");
    return invalid_length(i, expected, v.end);
  }
  if (v.items.size() > fields.size()) {
    // Too many items: one policy points to the start of the first extra item, the other gives the
    // full count at the end of the array.
    if (policy == Members::DocumentRefuseDuplicates) {
      return make_error(std::string(kTrailingCharacters), v.items[fields.size()].begin);
    }
    return invalid_length(v.items.size(), kExpectedFewerElements, v.end);
  }
  return std::nullopt;
}

}  // namespace

std::optional<DecodeError> decode_fields(const Value* v, std::string_view name,
                                         const std::vector<ErasedField>& fields, Members members,
                                         bool deny_unknown, bool allow_array, Pos absent_pos) {
  // A null pointer stands for a value that isn't there. It is refused like a null, at the position
  // the caller supplies.
  if (v == nullptr) {
    Value null_value;
    null_value.end = absent_pos;
    return invalid_type(null_value, struct_name(name));
  }
  // An elided array where arrays aren't allowed falls through to the type error, since its size
  // isn't what is wrong with it.
  if (v->elided && (v->is_object() || (v->is_array() && allow_array))) return too_large(*v);
  if (v->is_object()) return decode_object(*v, fields, members, deny_unknown);
  if (v->is_array() && allow_array) return decode_array(*v, name, fields, members);
  return invalid_type(*v, struct_name(name));
}

}  // namespace detail

}  // namespace korvat::json
