// A terminal's recent output: the newest bytes of its output stream, up to a
// limit, in a ring so that keeping them costs no more than copying each chunk
// in once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvat::terminals {

inline constexpr size_t kScrollbackLimit = 1u << 20;

class Scrollback {
 public:
  explicit Scrollback(size_t limit = kScrollbackLimit) : limit_(limit) {}

  // Appends a chunk, dropping the oldest bytes past the limit; returns the
  // stream position of the chunk's first byte.
  uint64_t append(std::string_view chunk);

  // Stream position of the oldest byte kept, and of the byte after the newest.
  uint64_t base() const { return base_; }
  uint64_t end() const { return base_ + size_; }
  size_t size() const { return size_; }

  // The bytes kept from stream position `seq` on (clamped to what is kept).
  std::string copy_from(uint64_t seq) const;
  std::string contents() const { return copy_from(base_); }

 private:
  size_t limit_;
  std::string ring_;  // grows to `limit_` bytes, then wraps
  size_t head_ = 0;   // index of the oldest byte in ring_
  size_t size_ = 0;
  uint64_t base_ = 0;
};

}  // namespace korvat::terminals
