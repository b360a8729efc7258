/*
 * Parses and prints issue ids and makes record ids. Issue ids are a fixed prefix and a decimal
 * number, and parsing accepts just the spelling that issue_id_text writes for a number above 0.
 * Record ids go through new_id, which joins a prefix to a ULID that make() draws from the system
 * clock and random bytes and fmt() prints.
 */
#include "tasks/store/ids.h"

#include <time.h>

#include <cstring>
#include <limits>

#include "core/crypto/sha256.h"

namespace korvat::store {
namespace {

constexpr std::string_view kIssuePrefix = "KOR-";
constexpr char kCrockford[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

int64_t realtime_millis() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return 0;
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

}  // namespace

std::optional<uint64_t> parse_issue_id(std::string_view text) {
  if (text.substr(0, kIssuePrefix.size()) != kIssuePrefix) return std::nullopt;
  std::string_view digits = text.substr(kIssuePrefix.size());
  if (digits.empty() || digits[0] == '0') return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so value can't wrap. At 1844674407370955161 a further 5 just fits
    // the 64 bits, while a 6 is refused.
    if (value > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

std::string issue_id_text(uint64_t number) {
  return std::string(kIssuePrefix) + std::to_string(number);
}

std::string bad_issue_id_message(std::string_view text) {
  return "\"" + std::string(text) + "\" isn't an issue id (KOR-<n>).";
}

Ulid Ulid::from_parts(int64_t unix_ms, uint32_t draw32, uint64_t draw64) {
  uint64_t ms = unix_ms < 0 ? 0 : static_cast<uint64_t>(unix_ms) & 0xFFFF'FFFF'FFFFull;
  // The time fills the upper 48 bits of hi, so ids from different milliseconds sort by time.
  return Ulid{(ms << 16) | (draw32 & 0xFFFFu), draw64};
}

Ulid Ulid::make() {
  std::string r = crypto::random_bytes(12);
  uint32_t draw32 = 0;
  uint64_t draw64 = 0;
  std::memcpy(&draw32, r.data(), 4);
  std::memcpy(&draw64, r.data() + 4, 8);
  return from_parts(realtime_millis(), draw32, draw64);
}

std::string Ulid::fmt() const {
  std::string out(26, '0');
  // 130 bits of output for 128 bits of value: the first character holds the
  // top three bits.
  for (int i = 25; i >= 0; --i) {
    int shift = (25 - i) * 5;
    uint32_t v = 0;
    for (int b = 0; b < 5; ++b) {
      int bit = shift + b;
      if (bit >= 128) break;
      // A character can straddle the words: at i = 13 the shift is 60, so four bits come from lo
      // and one from hi.
      uint64_t word = bit >= 64 ? hi : lo;
      v |= static_cast<uint32_t>((word >> (bit % 64)) & 1u) << b;
    }
    out[static_cast<size_t>(i)] = kCrockford[v];
  }
  return out;
}

std::string new_id(std::string_view prefix) {
  return std::string(prefix) + "_" + Ulid::make().fmt();
}

}  // namespace korvat::store
