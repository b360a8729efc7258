/*
 * Keeps the newest bytes of a stream in a ring and finds them again by stream position. As old
 * bytes drop out, append moves head_ and base_ forward by the same amount, so position base_ + i
 * stays at ring index head_ + i, wrapped. copy_from depends on that to put the bytes back in
 * order.
 */
#include "host/scrollback.h"

#include <algorithm>
#include <cstring>

namespace korvat::terminals {

uint64_t Scrollback::append(std::string_view chunk) {
  const uint64_t seq = end();
  if (limit_ == 0) {
    base_ += chunk.size();
    return seq;
  }
  if (chunk.size() >= limit_) {
    // Only the chunk's own tail survives.
    ring_.resize(limit_);
    std::memcpy(ring_.data(), chunk.data() + chunk.size() - limit_, limit_);
    head_ = 0;
    size_ = limit_;
    base_ = seq + chunk.size() - limit_;
    return seq;
  }
  if (head_ == 0 && size_ + chunk.size() <= limit_ && ring_.size() == size_) {
    ring_.append(chunk);  // still filling up: no wrap yet
    size_ += chunk.size();
    return seq;
  }
  if (ring_.size() < limit_) ring_.resize(limit_);  // head_ is 0 here: the bytes stay put
  // With limit 10, 8 bytes kept from index 0 and a chunk of 5, tail is 8: two bytes go to the end,
  // three to the front, and head_ and base_ advance by 3.
  size_t tail = (head_ + size_) % limit_;
  size_t first = std::min(chunk.size(), limit_ - tail);
  std::memcpy(ring_.data() + tail, chunk.data(), first);
  std::memcpy(ring_.data(), chunk.data() + first, chunk.size() - first);
  size_t total = size_ + chunk.size();
  if (total > limit_) {
    size_t drop = total - limit_;
    head_ = (head_ + drop) % limit_;
    base_ += drop;
    size_ = limit_;
  } else {
    size_ = total;
  }
  return seq;
}

std::string Scrollback::copy_from(uint64_t seq) const {
  uint64_t start = std::clamp(seq, base_, end());
  size_t offset = static_cast<size_t>(start - base_);
  size_t len = size_ - offset;
  std::string out;
  // Must come before the modulo below, since ring_ may still be empty.
  if (len == 0) return out;
  out.resize(len);
  size_t pos = (head_ + offset) % ring_.size();
  size_t first = std::min(len, ring_.size() - pos);
  std::memcpy(out.data(), ring_.data() + pos, first);
  std::memcpy(out.data() + first, ring_.data(), len - first);
  return out;
}

}  // namespace korvat::terminals
