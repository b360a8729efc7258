// A JSON value exactly as the strict reader saw it: every object member in
// document order (duplicates included), numbers with their class and lexeme,
// and the position of every value, so that each caller decides how strict to
// be and can say where a fault lies.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvat::json {

enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };

// U64: an integer 0..2^64-1. I64: a negative integer fitting in 64 bits.
// BigInt: an integer (no fraction, no exponent) that fits neither; it keeps
// its digits in `text` and is described as an integer, never as a float.
// Float: a number written with a fraction or an exponent.
enum class NumberClass : uint8_t { U64, I64, BigInt, Float };

// 1-based line; column counts bytes on that line (1-based, 0 before the
// first byte of a line), as positions in the reader's messages do.
struct Pos {
  uint32_t line = 1;
  uint32_t column = 0;
  friend bool operator==(const Pos&, const Pos&) = default;
};

struct Member;

struct Value {
  Kind kind = Kind::Null;
  bool boolean = false;
  NumberClass number_class = NumberClass::U64;
  // Array or Object read over the reader's budget: its kind and positions are
  // kept, its contents were checked but not built (items and members stay
  // empty), and a reader of its contents refuses it.
  bool elided = false;
  uint64_t u64 = 0;             // valid for U64
  int64_t i64 = 0;              // valid for I64 (and for U64 values up to INT64_MAX)
  double f64 = 0;               // valid for every number (nearest double)
  std::string text;             // String: the decoded text (valid UTF-8); Number: the lexeme
  std::vector<Value> items;     // Array
  std::vector<Member> members;  // Object, in document order, duplicates kept
  Pos begin;                    // first byte of the value
  Pos end;                      // last byte of the value

  bool is_null() const { return kind == Kind::Null; }
  bool is_string() const { return kind == Kind::String; }
  bool is_object() const { return kind == Kind::Object; }
  bool is_array() const { return kind == Kind::Array; }
  bool is_integer() const { return kind == Kind::Number && number_class != NumberClass::Float; }

  // The last member with this key, or nullptr.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // The first key that occurs more than once, or nullptr.
  const Member* first_duplicate() const;

  static Value make_null();
  static Value make_bool(bool b);
  static Value make_string(std::string s);
  static Value make_u64(uint64_t v);
  static Value make_i64(int64_t v);
};

struct Member {
  std::string key;
  Pos key_pos;  // the key's closing quote
  Value value;
};

}  // namespace korvat::json
