// Issue ids ("KOR-<n>"), record ids ("cmt_<ULID>") and ULIDs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvat::store {

// The number of an issue id: "KOR-" and digits without a leading zero that fit
// in 64 unsigned bits. Anything else (case, white space, a sign) is nullopt.
std::optional<uint64_t> parse_issue_id(std::string_view text);
// "KOR-" and the number.
std::string issue_id_text(uint64_t number);
// The text of the Invalid error for a text that isn't an issue id.
std::string bad_issue_id_message(std::string_view text);

// A 128-bit ULID: 48 bits of milliseconds, then 80 random bits.
struct Ulid {
  uint64_t hi = 0;
  uint64_t lo = 0;

  // From the real-time clock and the calling thread's generator (seeded from
  // the system's cryptographic source).
  static Ulid make();
  // Composes the bits: `unix_ms` (0 when negative; low 48 bits kept), the low
  // 16 bits of `draw32`, and `draw64`.
  static Ulid from_parts(int64_t unix_ms, uint32_t draw32, uint64_t draw64);
  // 26 characters of Crockford's base32, upper case.
  std::string fmt() const;
};

// A record id: prefix, "_" and a new ULID ("lbl_01J...").
std::string new_id(std::string_view prefix);

}  // namespace korvat::store
