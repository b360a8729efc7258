#include "core/json/text_writer.h"

#include <cstring>
#include <nlohmann/json.hpp>

#include "core/text/utf8.h"

namespace korvat::json {
namespace {

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighBits = 0x8080808080808080ull;

// True when one of the eight bytes may need an escape: a control byte, a
// quote or a backslash. (The bit tricks can flag a byte just above one that
// truly needs it; only the word as a whole is judged.)
bool may_need_escape(uint64_t w) {
  uint64_t control = (w - kOnes * 0x20) & ~w & kHighBits;
  uint64_t q = w ^ (kOnes * '"');
  uint64_t quote = (q - kOnes) & ~q & kHighBits;
  uint64_t b = w ^ (kOnes * '\\');
  uint64_t backslash = (b - kOnes) & ~b & kHighBits;
  return (control | quote | backslash) != 0;
}

bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

void append_escape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
  }
}

// Valid UTF-8: only the ASCII specials change; every other byte is copied
// in runs.
void append_escaped(std::string& out, std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  size_t run = 0;
  size_t i = 0;
  while (i < n) {
    if (n - i >= 8) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (!may_need_escape(w)) {
        i += 8;
        continue;
      }
    }
    auto c = static_cast<unsigned char>(p[i]);
    if (!needs_escape(c)) {
      ++i;
      continue;
    }
    out.append(p + run, i - run);
    append_escape(out, c);
    run = ++i;
  }
  out.append(p + run, n - run);
}

}  // namespace

void append_quoted(std::string& out, std::string_view s) {
  if (!text::is_valid_utf8(s)) {
    // Rare (callers decode lossily first): the replacement is exactly the
    // one a dump makes.
    out += nlohmann::json(std::string(s))
               .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return;
  }
  out += '"';
  append_escaped(out, s);
  out += '"';
}

}  // namespace korvat::json
