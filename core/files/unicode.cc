/*
 * Turns UTF-8 text into NFC, NFKC or lower case by converting it to ICU's UTF-16 strings and back.
 * ASCII input takes a shortcut that never calls ICU.
 */
#include "core/files/unicode.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace korvat::files {
namespace {

using Instance = const icu::Normalizer2* (*)(UErrorCode&);

std::string normalize(std::string_view valid, Instance get) {
  UErrorCode err = U_ZERO_ERROR;
  const icu::Normalizer2* n = get(err);
  // A failure in ICU is not reported: the caller gets the input back unchanged.
  if (U_FAILURE(err) || n == nullptr) return std::string(valid);
  icu::UnicodeString src = icu::UnicodeString::fromUTF8(
      icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())));
  icu::UnicodeString out = n->normalize(src, err);
  if (U_FAILURE(err)) return std::string(valid);
  std::string s;
  out.toUTF8String(s);
  return s;
}

bool is_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

}  // namespace

std::string nfc(std::string_view valid) {
  // ASCII text is already in NFC and NFKC, so a copy is the full answer.
  if (is_ascii(valid)) return std::string(valid);
  return normalize(valid, &icu::Normalizer2::getNFCInstance);
}

std::string nfkc(std::string_view valid) {
  if (is_ascii(valid)) return std::string(valid);
  return normalize(valid, &icu::Normalizer2::getNFKCInstance);
}

std::string lower(std::string_view valid) {
  if (is_ascii(valid)) {
    std::string s(valid);
    for (char& c : s) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())));
  // The byte length may change: U+0130 (two bytes) becomes "i" plus U+0307 (three bytes).
  u.toLower(icu::Locale::getRoot());
  std::string s;
  u.toUTF8String(s);
  return s;
}

}  // namespace korvat::files
