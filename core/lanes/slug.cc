/*
 * Makes short ASCII names from free text and finds numbered variants of names already in use.
 * slugify decodes the text, spells accented letters through a lookup table and feeds the
 * characters to a SlugBuilder, which lower-cases letters and joins words with single dashes until
 * the size limit is reached. unique_slug tries suffixes against the taken set, shortening the stem
 * to make room for them.
 */
#include "core/lanes/slug.h"

#include <array>
#include <cstdint>
#include <limits>

#include "core/text/utf8.h"

namespace korvat::slug {
namespace {

// Accented Latin letters of U+00C0..U+017E and the plain letters that spell
// them. Letters of that range missing here stay themselves (and so separate
// words, as every non-ASCII character does).
struct Spelling {
  const char* plain;
  const char* letters;  // UTF-8
};
constexpr Spelling kSpellings[] = {
    {"a", "ÀÁÂÃÄÅàáâãäåĀāĂăĄą"},
    {"ae", "Ææ"},
    {"c", "ÇçĆćČč"},
    {"d", "ĎďĐđ"},
    {"e", "ÈÉÊËèéêëĒēĘęĚě"},
    {"g", "Ğğ"},
    {"i", "ÌÍÎÏìíîïĪīİı"},
    {"l", "Łł"},
    {"n", "ÑñŃńŇň"},
    {"o", "ÒÓÔÕÖØòóôõöøŌōŐő"},
    {"oe", "Œœ"},
    {"r", "Řř"},
    {"s", "ŚśŞşŠš"},
    {"ss", "ß"},
    {"t", "ŢţŤť"},
    {"u", "ÙÚÛÜùúûüŪūŮůŰű"},
    {"y", "ÝýÿŸ"},
    {"z", "ŹźŻżŽž"},
};

constexpr char32_t kFirstSpelled = 0xC0;
constexpr char32_t kLastSpelled = 0x17E;

using SpellingTable = std::array<const char*, kLastSpelled - kFirstSpelled + 1>;

SpellingTable build_spellings() {
  // Slots that kSpellings doesn't fill stay nullptr, which plain_spelling returns for letters
  // without a spelling.
  SpellingTable table{};
  for (const auto& s : kSpellings) {
    std::string_view letters = s.letters;
    size_t i = 0;
    while (i < letters.size()) {
      char32_t cp = text::next_code_point(letters, i);
      // The difference is used directly as the index, so letters in kSpellings must lie within
      // kFirstSpelled and kLastSpelled.
      table[cp - kFirstSpelled] = s.plain;
    }
  }
  return table;
}

// nullptr when the character keeps its own value.
const char* plain_spelling(char32_t cp) {
  static const SpellingTable table = build_spellings();
  if (cp < kFirstSpelled || cp > kLastSpelled) return nullptr;
  return table[cp - kFirstSpelled];
}

bool is_ascii_alnum(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

struct SlugBuilder {
  std::string out;
  bool separator_pending = false;

  void take(char32_t c) {
    if (!is_ascii_alnum(c)) {
      // Only noted here and written before the next letter or digit, so a run of separators gives
      // one dash, and a leading or trailing run gives none.
      separator_pending = true;
      return;
    }
    if (separator_pending && !out.empty()) out += '-';
    out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    separator_pending = false;
  }
  bool full() const { return out.size() >= kMaxSlugBytes; }
};

void trim_trailing_dashes(std::string& s) {
  while (!s.empty() && s.back() == '-') s.pop_back();
}

// The first `n` bytes of `s`, moved back to a character boundary.
std::string_view utf8_prefix(std::string_view s, size_t n) {
  // Besides saving work, this return keeps s[n] below within the string.
  if (n >= s.size()) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

}  // namespace

std::string slugify(std::string_view input) {
  const std::string text = text::decode_lossy(input);
  SlugBuilder b;
  size_t i = 0;
  while (i < text.size() && !b.full()) {
    char32_t cp = text::next_code_point(text, i);
    if (const char* plain = plain_spelling(cp)) {
      for (const char* p = plain; *p; ++p) b.take(static_cast<char32_t>(*p));
    } else {
      b.take(cp);
    }
  }
  // full() is tested between input characters, and one character can add two bytes: 39 a's and ß
  // make 41, cut here to 40.
  if (b.out.size() > kMaxSlugBytes) b.out.resize(kMaxSlugBytes);
  // The cut can expose a dash: 39 a's, a dash and b are 41 bytes, and the first 40 end in the
  // dash.
  trim_trailing_dashes(b.out);
  if (b.out.empty()) return std::string(kFallbackSlug);
  return b.out;
}

std::string unique_slug(std::string_view slug, const TakenSet& taken) {
  std::string wanted(slug);
  if (!taken.count(wanted)) return wanted;
  std::string candidate;
  for (uint32_t n = 2;; ++n) {
    const std::string suffix = "-" + std::to_string(n);
    // "-2" leaves 38 bytes for the stem, "-10" leaves 37.
    const size_t room = suffix.size() < kMaxSlugBytes ? kMaxSlugBytes - suffix.size() : 0;
    std::string stem(utf8_prefix(wanted, room));
    // Avoids a double dash at the joint: 37 b's and "-cc" cut to 38 bytes end in a dash, which
    // goes before "-2" is added.
    trim_trailing_dashes(stem);
    candidate = stem + suffix;
    if (!taken.count(candidate) || n == std::numeric_limits<uint32_t>::max()) return candidate;
  }
}

}  // namespace korvat::slug
