#include "wake/frames.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace korvat::wake {

static_assert(std::endian::native == std::endian::little,
              "frames are little-endian and copied as they are");
static_assert(sizeof(float) == 4);

bool FrameReader::read_exact(unsigned char* dst, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd_, dst + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

FrameReader::Next FrameReader::next() {
  unsigned char head[4];
  if (!read_exact(head, sizeof head)) return Next::End;
  const uint32_t n = uint32_t{head[0]} | uint32_t{head[1]} << 8 | uint32_t{head[2]} << 16 |
                     uint32_t{head[3]} << 24;
  if (n == 0) return Next::Reset;
  if (n > kMaxFrameSamples) return Next::TooLarge;
  const size_t len = size_t{n} * 4;
  if (bytes_.size() < len) bytes_.resize(len);
  if (!read_exact(bytes_.data(), len)) return Next::End;
  if (samples_.size() < n) samples_.resize(n);
  std::memcpy(samples_.data(), bytes_.data(), len);
  // One NaN or infinity would poison the spotter's features and keep it
  // deaf until the next reset; silence in its place costs nothing. A huge
  // finite sample does the same once squared past the float range, so each
  // is held to the widest range any audio convention uses.
  for (size_t i = 0; i < n; ++i) {
    const float v = samples_[i];
    samples_[i] = std::isfinite(v) ? std::clamp(v, -kMaxSample, kMaxSample) : 0.0f;
  }
  count_ = n;
  return Next::Samples;
}

}  // namespace korvat::wake
