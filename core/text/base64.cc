/*
 * Turns bytes into base64 text and back for two alphabets. Encoding goes through encode_into,
 * which grows the output once, fills it from a table of symbol pairs and then handles a remainder
 * of one or two bytes. Decoding goes through decode_symbols, which takes symbols without padding
 * and refuses what the encoder could not have written. Lookup tables are built on first use and
 * only read afterwards.
 */
#include "core/text/base64.h"

#include <array>
#include <cstring>

namespace korvat::text {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::array<int8_t, 256> reverse_of(const char* alphabet) {
  std::array<int8_t, 256> r{};
  // -1 marks bytes outside the alphabet, '=' among them, so misplaced padding fails like any bad
  // symbol.
  r.fill(-1);
  for (int i = 0; i < 64; ++i) r[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return r;
}

// The two symbols of every 12 bits, so that three bytes take two lookups
// instead of four: terminal output passes here by the hundred megabytes.
using Pairs = std::array<char, 2 * 4096>;

Pairs pairs_of(const char* alphabet) {
  Pairs p{};
  for (size_t i = 0; i < 4096; ++i) {
    p[2 * i] = alphabet[i >> 6];
    p[2 * i + 1] = alphabet[i & 63];
  }
  return p;
}

const Pairs& pairs_for(const char* alphabet) {
  static const Pairs standard = pairs_of(kStd);
  static const Pairs url = pairs_of(kUrl);
  // Compares addresses, not text: callers must pass kStd or kUrl itself.
  return alphabet == kStd ? standard : url;
}

void encode_into(std::string& out, std::string_view in, const char* alphabet, bool pad) {
  const size_t full = in.size() / 3;
  const size_t rest = in.size() - full * 3;
  size_t at = out.size();
  // One left-over byte takes two symbols and two take three; padding fills either up to four. `in`
  // must not view `out`, whose buffer may move here.
  out.resize(at + full * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1));
  char* o = out.data() + at;
  auto u = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(in[k])); };
  const char* pairs = pairs_for(alphabet).data();
  for (size_t i = 0; i < full * 3; i += 3, o += 4) {
    uint32_t v = (u(i) << 16) | (u(i + 1) << 8) | u(i + 2);
    std::memcpy(o, pairs + 2 * (v >> 12), 2);
    std::memcpy(o + 2, pairs + 2 * (v & 0xFFF), 2);
  }
  if (rest == 0) return;
  uint32_t v = u(full * 3) << 16;
  if (rest == 2) v |= u(full * 3 + 1) << 8;
  *o++ = alphabet[(v >> 18) & 63];
  *o++ = alphabet[(v >> 12) & 63];
  if (rest == 2) *o++ = alphabet[(v >> 6) & 63];
  if (pad) {
    *o++ = '=';
    if (rest == 1) *o++ = '=';
  }
}

std::string encode(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  encode_into(out, in, alphabet, pad);
  return out;
}

// Decodes groups of symbols (the final group may be 2 or 3 symbols long);
// the unused low bits of a short final group must be zero.
std::optional<std::string> decode_symbols(std::string_view in, const std::array<int8_t, 256>& rev) {
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int8_t d = rev[static_cast<unsigned char>(c)];
    if (d < 0) return std::nullopt;
    // Bits already written out may fall off the top; at most 12 are still unread here.
    acc = (acc << 6) | static_cast<uint32_t>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // "Zm9" leaves two bits over, and 9 is 61, binary 111101, so they are 01 and it is refused;
  // "Zm8" ends in 00 and passes.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStd, true); }

void base64_append(std::string& out, std::string_view bytes) {
  encode_into(out, bytes, kStd, true);
}

std::optional<std::string> base64_decode(std::string_view text) {
  static const auto rev = reverse_of(kStd);
  if (text.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  // Strips two '=' at most: "====" leaves "==", which then fails as symbols.
  if (!text.empty() && text.back() == '=')
    pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  return decode_symbols(text.substr(0, text.size() - pad), rev);
}

std::string base64url_encode(std::string_view bytes) { return encode(bytes, kUrl, false); }

std::optional<std::string> base64url_decode(std::string_view text) {
  static const auto rev = reverse_of(kUrl);
  return decode_symbols(text, rev);
}

}  // namespace korvat::text
