/*
 * Writes the high four bits first; the unsigned cast keeps bytes from 0x80 up from giving a
 * negative index.
 */
#include "core/text/hex.h"

namespace korvat::text {

std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

}  // namespace korvat::text
