// libFuzzer target for the frame reader: over any byte stream it reports
// exactly the frames, resets, end and refusal that the protocol's own
// reading gives, with every sample finite and within full scale, and copied
// bit for bit otherwise.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/sys/fd.h"
#include "wake/frames.h"

namespace {

using korvat::wake::FrameReader;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "frames_fuzz: %s\n", what);
  std::abort();
}

uint32_t u32_at(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The reader reads a descriptor; an in-memory file holds any input whole,
// however large, where a pipe would need a writer beside it.
korvat::sys::UniqueFd file_of(const uint8_t* data, size_t size) {
  korvat::sys::UniqueFd fd(::memfd_create("frames", MFD_CLOEXEC));
  if (!fd) fail("memfd_create");
  size_t off = 0;
  while (off < size) {
    const ssize_t n = ::write(fd.get(), data + off, size - off);
    if (n <= 0) fail("write");
    off += static_cast<size_t>(n);
  }
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) fail("lseek");
  return fd;
}

void expect_samples(const FrameReader& reader, const uint8_t* p, uint32_t n) {
  const auto got = reader.samples();
  if (got.size() != n) fail("sample count differs");
  for (uint32_t i = 0; i < n; ++i) {
    float want;
    std::memcpy(&want, p + 4 * size_t{i}, 4);
    if (!std::isfinite(want)) want = 0.0f;
    want = std::clamp(want, -korvat::wake::kMaxSample, korvat::wake::kMaxSample);
    if (std::memcmp(&want, &got[i], 4) != 0) fail("sample differs");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto fd = file_of(data, size);
  FrameReader reader(fd.get());
  size_t off = 0;
  for (;;) {
    const FrameReader::Next got = reader.next();
    if (size - off < 4) {
      if (got != FrameReader::Next::End) fail("a cut count is not the end");
      return 0;
    }
    const uint32_t n = u32_at(data + off);
    off += 4;
    if (n == 0) {
      if (got != FrameReader::Next::Reset) fail("a zero count is not a reset");
      continue;
    }
    if (n > korvat::wake::kMaxFrameSamples) {
      if (got != FrameReader::Next::TooLarge) fail("an oversized count is not refused");
      return 0;
    }
    if (size - off < size_t{n} * 4) {
      if (got != FrameReader::Next::End) fail("a cut frame is not the end");
      return 0;
    }
    if (got != FrameReader::Next::Samples) fail("a whole frame is not read");
    expect_samples(reader, data + off, n);
    off += size_t{n} * 4;
  }
}
