#include "core/json/text_writer.h"

#include <cstring>
#include <nlohmann/json.hpp>

#include "core/text/utf8.h"

namespace korvat::json {
namespace {

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighBits = 0x8080808080808080ull;

// The high bit of each of the eight bytes that needs a look: a control
// byte, a quote, a backslash, or the start of a multi-byte character. The
// bit tricks may also mark a byte above one truly marked, never below, so
// the lowest mark is always exact.
uint64_t marks(uint64_t w) {
  uint64_t control = (w - kOnes * 0x20) & ~w;
  uint64_t q = w ^ (kOnes * '"');
  uint64_t quote = (q - kOnes) & ~q;
  uint64_t b = w ^ (kOnes * '\\');
  uint64_t backslash = (b - kOnes) & ~b;
  return (control | quote | backslash | w) & kHighBits;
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

// Escapes the ASCII specials and copies everything else in runs, checking
// the multi-byte characters on the way. False, with `out` partly written,
// when the bytes aren't UTF-8.
bool append_escaped(std::string& out, std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  size_t run = 0;
  size_t i = 0;
  while (i < n) {
    if (n - i >= 8) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      uint64_t m = marks(w);
      if (m == 0) {
        i += 8;
        continue;
      }
      i += static_cast<size_t>(__builtin_ctzll(m)) / 8;
    }
    auto c = static_cast<unsigned char>(p[i]);
    if (c >= 0x80) {
      size_t len = text::utf8_sequence_length(s, i);
      if (len == 0) return false;
      i += len;
    } else if (needs_escape(c)) {
      out.append(p + run, i - run);
      append_escape(out, c);
      run = ++i;
    } else {
      ++i;
    }
  }
  out.append(p + run, n - run);
  return true;
}

}  // namespace

void append_quoted(std::string& out, std::string_view s) {
  const size_t start = out.size();
  out += '"';
  if (append_escaped(out, s)) {
    out += '"';
    return;
  }
  // Rare (callers decode lossily first): the replacement is exactly the
  // one a dump makes.
  out.resize(start);
  out +=
      nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace korvat::json
