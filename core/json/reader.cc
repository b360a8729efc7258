#include "core/json/reader.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "core/text/utf8.h"

namespace korvat::json {

namespace {

// The reader's messages, worded as the peers' own JSON readers word them.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// True when any of the 8 bytes needs the slow path of string scanning: a
// quote, a backslash, a control character or a non-ASCII byte.
inline bool chunk_needs_care(uint64_t x) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  auto has_zero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  uint64_t below_space = (x - kOnes * 0x20) & ~x & kHigh;
  return ((x & kHigh) | below_space | has_zero(x ^ (kOnes * '"')) | has_zero(x ^ (kOnes * '\\'))) !=
         0;
}

// Length of the well-formed UTF-8 sequence at s (lead byte >= 0x80), or 0.
inline size_t utf8_sequence(const unsigned char* s, const unsigned char* end) {
  unsigned char c = s[0];
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (static_cast<size_t>(end - s) <= need) return 0;
  if (s[1] < lo || s[1] > hi) return 0;
  for (size_t k = 2; k <= need; ++k) {
    if (s[k] < 0x80 || s[k] > 0xBF) return 0;
  }
  return need + 1;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True when a float lexeme that the converter called out of range is too
// large (rather than too small): the decimal exponent of its first
// significant digit decides.
bool float_overflows(std::string_view lexeme) {
  size_t i = 0;
  if (i < lexeme.size() && lexeme[i] == '-') ++i;
  int64_t magnitude = 0;  // decimal exponent of the first significant digit, plus one
  bool seen_point = false, seen_significant = false;
  for (; i < lexeme.size() && lexeme[i] != 'e' && lexeme[i] != 'E'; ++i) {
    char c = lexeme[i];
    if (c == '.') {
      seen_point = true;
    } else if (!seen_significant) {
      if (c != '0') {
        seen_significant = true;
        if (!seen_point) magnitude = 1;
      } else if (seen_point) {
        --magnitude;
      }
    } else if (!seen_point) {
      ++magnitude;
    }
  }
  if (!seen_significant) return false;
  int64_t exponent = 0;
  bool negative = false;
  if (i < lexeme.size()) {
    ++i;
    if (i < lexeme.size() && (lexeme[i] == '+' || lexeme[i] == '-')) negative = lexeme[i++] == '-';
    for (; i < lexeme.size(); ++i) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (lexeme[i] - '0');
    }
  }
  return magnitude + (negative ? -exponent : exponent) > 0;
}

class Reader {
 public:
  explicit Reader(std::string_view text, const ReadOptions& options = {})
      : p_(text.data()),
        end_(text.data() + text.size()),
        line_start_(text.data()),
        budget_(options.budget),
        root_keys_(options.root_keys),
        root_kept_(options.root_kept) {}

  tl::expected<Value, ReadError> read_document() {
    Value v;
    if (!parse_value(&v, 0)) return tl::unexpected(std::move(error_));
    skip_white_space();
    if (p_ != end_) {
      fail_at(kTrailingCharacters, p_);
      return tl::unexpected(std::move(error_));
    }
    return v;
  }

 private:
  const char* p_;
  const char* end_;
  const char* line_start_;
  uint32_t line_ = 1;
  ReadError error_;
  std::vector<Value> items_;
  std::vector<Member> members_;
  // What the built values take (tree_) and what the stacks hold (stacks_),
  // against the budget.
  size_t budget_;
  size_t tree_ = 0;
  size_t stacks_ = 0;
  std::span<const std::string_view> root_keys_;
  size_t root_kept_;

  // Position of the byte at q, which lies on the current line.
  Pos at(const char* q) const { return Pos{line_, static_cast<uint32_t>(q - line_start_ + 1)}; }

  bool fail_at(std::string_view message, const char* q) {
    error_ = ReadError{std::string(message), at(q)};
    return false;
  }
  // At the end of the input: the position of its last byte.
  bool fail_eof(std::string_view message) {
    error_ = ReadError{std::string(message), Pos{line_, static_cast<uint32_t>(end_ - line_start_)}};
    return false;
  }

  // The heap bytes of a string beyond its inline room.
  static size_t heap_bytes(const std::string& s) {
    constexpr size_t kInline = 15;
    return s.capacity() > kInline ? s.capacity() + 1 : 0;
  }
  void note_stacks() {
    stacks_ = items_.capacity() * sizeof(Value) + members_.capacity() * sizeof(Member);
  }
  bool over_budget() const { return tree_ + stacks_ > budget_; }
  // After white space: an array or object comes next. Elements that are not
  // are read straight into their place on the stack, which nothing else
  // grows meanwhile.
  bool container_ahead() {
    skip_white_space();
    return p_ != end_ && (*p_ == '[' || *p_ == '{');
  }

  bool listed_at_root(std::string_view key) const {
    if (root_keys_.empty()) return true;
    for (std::string_view k : root_keys_) {
      if (k == key) return true;
    }
    return false;
  }

  void skip_white_space() {
    while (p_ != end_) {
      char c = *p_;
      if (c == ' ' || c == '\t' || c == '\r') {
        ++p_;
      } else if (c == '\n') {
        ++p_;
        ++line_;
        line_start_ = p_;
      } else {
        break;
      }
    }
  }

  // `out` null: the value is checked only, nothing of it is built.
  bool parse_value(Value* out, int depth) {
    skip_white_space();
    if (p_ == end_) return fail_eof(kEofValue);
    if (out) out->begin = at(p_);
    switch (*p_) {
      case '{':
        return parse_object(out, depth + 1);
      case '[':
        return parse_array(out, depth + 1);
      case '"':
        return parse_string_value(out);
      case 't':
        if (out) {
          out->kind = Kind::Bool;
          out->boolean = true;
        }
        return parse_literal("true", out);
      case 'f':
        if (out) out->kind = Kind::Bool;
        return parse_literal("false", out);
      case 'n':
        return parse_literal("null", out);
      default:
        if (*p_ == '-' || is_digit(*p_)) return parse_number(out);
        return fail_at(kExpectedValue, p_);
    }
  }

  bool parse_string_value(Value* out) {
    if (!out) {
      Pos close;
      return parse_string(nullptr, close);
    }
    out->kind = Kind::String;
    if (!parse_string(&out->text, out->end)) return false;
    tree_ += heap_bytes(out->text);
    return true;
  }

  bool parse_literal(std::string_view word, Value* out) {
    for (char expected : word) {
      if (p_ == end_) return fail_eof(kEofValue);
      if (*p_ != expected) return fail_at(kExpectedIdent, p_);
      ++p_;
    }
    if (out) out->end = at(p_ - 1);
    return true;
  }

  // Gives back what a container's contents took, the stack's room for them
  // included, and marks it elided; the rest of it is then only checked.
  template <class T>
  void elide(Value& v, std::vector<T>& stack, size_t base, size_t tree_at_start) {
    stack.resize(base);
    stack.shrink_to_fit();
    note_stacks();
    tree_ = tree_at_start;
    v.elided = true;
  }

  // Elements and members are gathered on shared stacks and moved into a
  // vector of the exact size when their container closes: no regrowth, and
  // no memory left over in every array and object of a large document. The
  // stacks start with room for a small message's members, which would
  // otherwise be moved through three or four regrowths.
  static constexpr size_t kFirstStack = 8;
  bool parse_array(Value* out, int depth) {
    if (depth > kMaxDepth) return fail_at(kRecursionLimit, p_);
    if (out) out->kind = Kind::Array;
    ++p_;
    skip_white_space();
    if (p_ == end_) return fail_eof(kEofList);
    if (*p_ == ']') {
      if (out) out->end = at(p_);
      ++p_;
      return true;
    }
    Value* into = out;  // null once the array is elided
    const size_t base = items_.size();
    const size_t tree_at_start = tree_;
    size_t kept = 0;
    if (into && items_.capacity() == 0) {
      items_.reserve(kFirstStack);
      note_stacks();
    }
    if (into && over_budget()) {
      elide(*into, items_, base, tree_at_start);
      into = nullptr;
    }
    while (true) {
      if (into && (depth > 1 || kept < root_kept_)) {
        const size_t room = items_.capacity();
        if (container_ahead()) {
          Value item;
          if (!parse_value(&item, depth)) return false;
          items_.push_back(std::move(item));
        } else {
          items_.emplace_back();
          if (!parse_value(&items_.back(), depth)) return false;
        }
        if (items_.capacity() != room) note_stacks();
        tree_ += sizeof(Value);
        ++kept;
        if (over_budget()) {
          elide(*into, items_, base, tree_at_start);
          into = nullptr;
        }
      } else if (!parse_value(nullptr, depth)) {
        return false;
      }
      skip_white_space();
      if (p_ == end_) return fail_eof(kEofList);
      if (*p_ == ']') {
        if (out) out->end = at(p_);
        ++p_;
        if (into) take(items_, base, into->items);
        return true;
      }
      if (*p_ != ',') return fail_at(kExpectedListCommaOrEnd, p_);
      ++p_;
      skip_white_space();
      if (p_ != end_ && *p_ == ']') return fail_at(kTrailingComma, p_);
    }
  }

  bool parse_object(Value* out, int depth) {
    if (depth > kMaxDepth) return fail_at(kRecursionLimit, p_);
    if (out) out->kind = Kind::Object;
    ++p_;
    skip_white_space();
    if (p_ == end_) return fail_eof(kEofObject);
    if (*p_ == '}') {
      if (out) out->end = at(p_);
      ++p_;
      return true;
    }
    Value* into = out;  // null once the object is elided
    const size_t base = members_.size();
    const size_t tree_at_start = tree_;
    size_t kept = 0;
    if (into && members_.capacity() == 0) {
      members_.reserve(kFirstStack);
      note_stacks();
    }
    if (into && over_budget()) {
      elide(*into, members_, base, tree_at_start);
      into = nullptr;
    }
    while (true) {
      if (*p_ != '"') return fail_at(kKeyMustBeString, p_);
      bool keep = into && (depth > 1 || kept < root_kept_);
      if (keep) {
        const size_t room = members_.capacity();
        members_.emplace_back();
        if (members_.capacity() != room) note_stacks();
        Member& m = members_.back();
        if (!parse_string(&m.key, m.key_pos)) return false;
        if (depth == 1 && !listed_at_root(m.key)) {
          members_.pop_back();
          keep = false;
        }
      } else {
        Pos key_pos;
        if (!parse_string(nullptr, key_pos)) return false;
      }
      skip_white_space();
      if (p_ == end_) return fail_eof(kEofObject);
      if (*p_ != ':') return fail_at(kExpectedColon, p_);
      ++p_;
      if (!keep) {
        if (!parse_value(nullptr, depth)) return false;
      } else {
        // A nested container grows the stack under the slot: read it aside.
        const size_t slot = members_.size() - 1;
        if (container_ahead()) {
          Value v;
          if (!parse_value(&v, depth)) return false;
          members_[slot].value = std::move(v);
        } else if (!parse_value(&members_[slot].value, depth)) {
          return false;
        }
        tree_ += sizeof(Member) + heap_bytes(members_[slot].key);
        ++kept;
        if (over_budget()) {
          elide(*into, members_, base, tree_at_start);
          into = nullptr;
        }
      }
      skip_white_space();
      if (p_ == end_) return fail_eof(kEofObject);
      if (*p_ == '}') {
        if (out) out->end = at(p_);
        ++p_;
        if (into) take(members_, base, into->members);
        return true;
      }
      if (*p_ != ',') return fail_at(kExpectedObjectCommaOrEnd, p_);
      ++p_;
      skip_white_space();
      if (p_ == end_) return fail_eof(kEofValue);
      if (*p_ == '}') return fail_at(kTrailingComma, p_);
    }
  }

  template <class T>
  static void take(std::vector<T>& stack, size_t base, std::vector<T>& into) {
    into.reserve(stack.size() - base);
    for (size_t i = base; i < stack.size(); ++i) into.push_back(std::move(stack[i]));
    stack.resize(base);
  }

  // At the opening quote; fills `out` (unless null) and the position of the
  // closing quote.
  bool parse_string(std::string* out, Pos& close) {
    ++p_;
    while (true) {
      const char* run = p_;
      while (end_ - p_ >= 8) {
        uint64_t chunk;
        std::memcpy(&chunk, p_, 8);
        if (chunk_needs_care(chunk)) break;
        p_ += 8;
      }
      while (p_ != end_) {
        auto c = static_cast<unsigned char>(*p_);
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
        ++p_;
      }
      if (out) out->append(run, p_);
      if (p_ == end_) return fail_eof(kEofString);
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        close = at(p_++);
        return true;
      }
      if (c == '\\') {
        if (!parse_escape(out)) return false;
      } else if (c < 0x20) {
        return fail_at(kControlCharacter, p_);
      } else {
        size_t n = utf8_sequence(reinterpret_cast<const unsigned char*>(p_),
                                 reinterpret_cast<const unsigned char*>(end_));
        if (n == 0) return fail_at(kInvalidCodePoint, p_);
        if (out) out->append(p_, n);
        p_ += n;
      }
    }
  }

  // At the backslash.
  bool parse_escape(std::string* out) {
    ++p_;
    if (p_ == end_) return fail_eof(kEofString);
    char c = *p_++;
    char decoded;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        decoded = c;
        break;
      case 'b':
        decoded = '\b';
        break;
      case 'f':
        decoded = '\f';
        break;
      case 'n':
        decoded = '\n';
        break;
      case 'r':
        decoded = '\r';
        break;
      case 't':
        decoded = '\t';
        break;
      case 'u':
        return parse_unicode_escape(out);
      default:
        return fail_at(kInvalidEscape, p_ - 1);
    }
    if (out) out->push_back(decoded);
    return true;
  }

  bool parse_hex4(uint32_t& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
      if (p_ == end_) return fail_eof(kEofString);
      int d = hex_digit(*p_);
      if (d < 0) return fail_at(kInvalidEscape, p_);
      out = out * 16 + static_cast<uint32_t>(d);
      ++p_;
    }
    return true;
  }

  // After "\u": a code point, or a surrogate pair written as two escapes.
  bool parse_unicode_escape(std::string* out) {
    uint32_t n;
    if (!parse_hex4(n)) return false;
    if (n >= 0xDC00 && n <= 0xDFFF) return fail_at(kLoneSurrogate, p_ - 1);
    if (n < 0xD800 || n > 0xDBFF) {
      if (out) text::append_utf8(*out, n);
      return true;
    }
    for (char expected : {'\\', 'u'}) {
      if (p_ == end_) return fail_eof(kEofString);
      if (*p_ != expected) return fail_at(kEndOfHexEscape, p_);
      ++p_;
    }
    uint32_t low;
    if (!parse_hex4(low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) return fail_at(kLoneSurrogate, p_ - 1);
    if (out) text::append_utf8(*out, 0x10000 + ((n - 0xD800) << 10) + (low - 0xDC00));
    return true;
  }

  bool skip_digits() {
    const char* from = p_;
    while (p_ != end_ && is_digit(*p_)) ++p_;
    return p_ != from;
  }

  // Fails for a missing digit: at its place, or at the end of the input.
  bool fail_digit() { return p_ == end_ ? fail_eof(kEofValue) : fail_at(kInvalidNumber, p_); }

  bool parse_number(Value* out) {
    const char* start = p_;
    bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || !is_digit(*p_)) return fail_digit();
    const char* int_start = p_;
    if (*p_ == '0') {
      ++p_;
      if (p_ != end_ && is_digit(*p_)) return fail_at(kInvalidNumber, p_);
    } else {
      skip_digits();
    }
    const char* int_end = p_;
    bool is_float = false;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (!skip_digits()) return fail_digit();
      is_float = true;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!skip_digits()) return fail_digit();
      is_float = true;
    }
    const std::string_view lexeme(start, static_cast<size_t>(p_ - start));
    double f64 = 0;
    if (is_float && !read_float(lexeme, f64)) return fail_at(kNumberOutOfRange, p_ - 1);
    if (!out) return true;
    out->kind = Kind::Number;
    out->text.assign(lexeme);
    out->end = at(p_ - 1);
    tree_ += heap_bytes(out->text);
    if (is_float) {
      out->number_class = NumberClass::Float;
      out->f64 = f64;
    } else {
      classify_integer(*out, negative, std::string_view(int_start, int_end - int_start));
    }
    return true;
  }

  // False when the float is too large for a double; one too small reads as
  // zero of its sign.
  static bool read_float(std::string_view lexeme, double& out) {
    auto [ptr, ec] = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), out);
    (void)ptr;
    if (ec == std::errc::result_out_of_range) {
      if (float_overflows(lexeme)) return false;
      out = lexeme[0] == '-' ? -0.0 : 0.0;
    }
    return true;
  }

  static void classify_integer(Value& out, bool negative, std::string_view digits) {
    uint64_t magnitude = 0;
    bool fits = digits.size() <= 20;
    for (size_t i = 0; fits && i < digits.size(); ++i) {
      auto d = static_cast<uint64_t>(digits[i] - '0');
      if (magnitude > (std::numeric_limits<uint64_t>::max() - d) / 10) fits = false;
      magnitude = magnitude * 10 + d;
    }
    constexpr uint64_t kMinI64Magnitude = uint64_t{1} << 63;
    if (fits && (!negative || magnitude == 0)) {
      out.number_class = NumberClass::U64;
      out.u64 = magnitude;
      out.i64 = magnitude <= kMinI64Magnitude - 1 ? static_cast<int64_t>(magnitude) : 0;
      out.f64 = static_cast<double>(magnitude);
    } else if (fits && magnitude <= kMinI64Magnitude) {
      out.number_class = NumberClass::I64;
      out.i64 = static_cast<int64_t>(0 - magnitude);
      out.f64 = -static_cast<double>(magnitude);
    } else {
      // Beyond 64 bits: the digits stay as written; the double is only a hint.
      out.number_class = NumberClass::BigInt;
      const char* first = out.text.data();
      auto [ptr, ec] = std::from_chars(first, first + out.text.size(), out.f64);
      (void)ptr;
      if (ec == std::errc::result_out_of_range) {
        out.f64 = negative ? -HUGE_VAL : HUGE_VAL;
      }
    }
  }
};

}  // namespace

std::string ReadError::text() const {
  return message + " at line " + std::to_string(pos.line) + " column " + std::to_string(pos.column);
}

size_t budget_for(size_t text_bytes) {
  // Enough for any small message: a few thousand values of any shape.
  constexpr size_t kFloor = size_t{1} << 20;
  constexpr size_t kPerByte = 4;
  return kFloor + kPerByte * text_bytes;
}

tl::expected<Value, ReadError> parse(std::string_view text) { return Reader(text).read_document(); }

tl::expected<Value, ReadError> parse(std::string_view text, const ReadOptions& options) {
  return Reader(text, options).read_document();
}

}  // namespace korvat::json
