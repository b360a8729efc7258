// The audio frame protocol on standard input: a little-endian u32 sample
// count N, then N little-endian IEEE-754 floats. N = 0 asks for a fresh stream.
// Samples that are not finite (NaN, infinities) are read as 0.0, and finite
// ones are held within ±kMaxSample.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace korvat::wake {

inline constexpr uint32_t kMaxFrameSamples = 160000;  // 10 seconds at 16 kHz
// Full scale of 16-bit audio: no sample convention goes past it.
inline constexpr float kMaxSample = 32768.0f;

class FrameReader {
 public:
  enum class Next {
    Samples,   // a frame; see samples()
    Reset,     // N = 0
    End,       // end of input or a read error, also inside a count or a frame
    TooLarge,  // N over kMaxFrameSamples
  };

  explicit FrameReader(int fd) : fd_(fd) {}

  Next next();
  // The samples of the last frame; valid until the next call.
  std::span<const float> samples() const { return {samples_.data(), count_}; }

 private:
  bool read_exact(unsigned char* dst, size_t n);

  int fd_;
  size_t count_ = 0;
  // Both buffers are reused from frame to frame and only grow.
  std::vector<unsigned char> bytes_;
  std::vector<float> samples_;
};

}  // namespace korvat::wake
