/*
 * Checks, repairs, decodes, encodes and slices UTF-8 text. One private scanner decides what counts
 * as a well-formed sequence, and validation, lossy decoding and the public length query all rest
 * on it. The decoder, the counting and slicing functions and the trimming do no checks of their
 * own: they expect valid text, so raw bytes go through validate_utf8 or decode_lossy first. Slices
 * are views into the caller's buffer and must not outlive it.
 */
#include "core/text/utf8.h"

#include <cstdint>
#include <cstring>

namespace korvat::text {
namespace {

// Length of a well-formed sequence starting at s[i], or 0 with `bad` set to
// the length of the maximal ill-formed subpart (Unicode's "best practice":
// one replacement per maximal subpart). `bad` == 0 means the input ended
// inside an otherwise valid prefix.
size_t sequence_length(std::string_view s, size_t i, size_t* bad) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t need;
  // Bounds for the second byte only; later bytes use the full 0x80..0xBF. The narrowed cases shut
  // out overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF (F4). ED A0 80 thus
  // fails at its second byte with bad = 1.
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
    *bad = 1;
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      *bad = 0;
      return 0;
    }
    unsigned char t = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    // k counts the bytes accepted so far, not the offending one, so a caller resumes at the
    // offender: F0 9F 41 gives bad = 2 and the 41 is read again as a letter.
    if (t < l || t > h) {
      *bad = k;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

size_t utf8_sequence_length(std::string_view bytes, size_t i) {
  size_t bad = 0;
  return sequence_length(bytes, i, &bad);
}

std::optional<Utf8Fault> validate_utf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    // Fast path for ASCII runs, eight bytes at a time.
    if (bytes.size() - i >= 8) {
      uint64_t w;
      // memcpy because the position may be unaligned. The mask tests the top bit of each byte, so
      // byte order does not matter.
      std::memcpy(&w, bytes.data() + i, 8);
      if ((w & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t bad = 0;
    size_t n = sequence_length(bytes, i, &bad);
    if (n == 0) return Utf8Fault{i, bad};
    i += n;
  }
  return std::nullopt;
}

std::string decode_lossy(std::string_view bytes) {
  std::string out;
  // Only a starting size: a single bad byte becomes three in the output.
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    size_t bad = 0;
    size_t n = sequence_length(bytes, i, &bad);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
      continue;
    }
    out.append("\xEF\xBF\xBD");
    if (bad == 0) break;  // the rest is one truncated sequence
    i += bad;
  }
  return out;
}

// The lead byte alone picks the length and the following bytes are read unchecked, so i must be at
// the start of a complete sequence. E2 82 AC gives 0x2000 | 0x80 | 0x2C = U+20AC.
char32_t next_code_point(std::string_view s, size_t& i) {
  auto b = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[k])); };
  char32_t c = b(i);
  if (c < 0x80) {
    i += 1;
    return c;
  }
  if (c < 0xE0) {
    char32_t cp = ((c & 0x1F) << 6) | (b(i + 1) & 0x3F);
    i += 2;
    return cp;
  }
  if (c < 0xF0) {
    char32_t cp = ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    i += 3;
    return cp;
  }
  char32_t cp =
      ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
  i += 4;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

size_t count_code_points(std::string_view valid) {
  size_t n = 0;
  for (char c : valid) {
    // Continuation bytes look like 10xxxxxx; any other byte starts a code point.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string_view first_code_points(std::string_view valid, size_t max) {
  size_t count = 0;
  for (size_t i = 0; i < valid.size(); ++i) {
    if ((static_cast<unsigned char>(valid[i]) & 0xC0) != 0x80) {
      // The cut falls on the first byte of code point max + 1, so no sequence is split.
      if (count == max) return valid.substr(0, i);
      ++count;
    }
  }
  return valid;
}

std::string_view last_code_points(std::string_view valid, size_t max) {
  // Starting at the end makes max = 0, or empty input, yield an empty view.
  size_t count = 0, start = valid.size();
  for (size_t i = valid.size(); i > 0 && count < max; --i) {
    if ((static_cast<unsigned char>(valid[i - 1]) & 0xC0) != 0x80) {
      ++count;
      // start moves only onto lead bytes. For 61 C3 A9 and max = 1, A9 is passed over and start
      // becomes 1, which keeps C3 A9 whole.
      start = i - 1;
    }
  }
  return valid.substr(start);
}

bool is_white_space(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2000:
    case 0x2001:
    case 0x2002:
    case 0x2003:
    case 0x2004:
    case 0x2005:
    case 0x2006:
    case 0x2007:
    case 0x2008:
    case 0x2009:
    case 0x200A:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return false;
  }
}

std::string_view trim_white_space(std::string_view valid) {
  size_t start = 0;
  while (start < valid.size()) {
    size_t j = start;
    if (!is_white_space(next_code_point(valid, j))) break;
    start = j;
  }
  // The decoder only runs forward, so the tail is found by remembering the end of the last code
  // point that is not white space. Blank text leaves end equal to start.
  size_t end = start;
  size_t i = start;
  while (i < valid.size()) {
    char32_t cp = next_code_point(valid, i);
    if (!is_white_space(cp)) end = i;
  }
  return valid.substr(start, end - start);
}

bool is_blank(std::string_view valid) { return trim_white_space(valid).empty(); }

}  // namespace korvat::text
