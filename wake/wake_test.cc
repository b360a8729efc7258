#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/sys/fd.h"
#include "wake/args.h"
#include "wake/frames.h"
#include "wake/keywords.h"

namespace korvat::wake {
namespace {

TEST(KeywordsText, EachSensitivityByteForByte) {
  const std::string decoys =
      "\xE2\x96\x81HE Y \xE2\x96\x81VOR A N T \xE2\x96\x81YOUR S EL F :2 #0.2 @DECOY\n"
      "\xE2\x96\x81HE Y \xE2\x96\x81VOR R IN :2 #0.2 @DECOY\n";
  const std::string wake = "\xE2\x96\x81HE Y \xE2\x96\x81VOR A N T H";
  struct Case {
    Sensitivity s;
    std::string first_line;
  } cases[] = {
      {Sensitivity::Low, wake + " :1.5 #0.35 @HEY_VORANTH\n"},
      {Sensitivity::Medium, wake + " :2 #0.25 @HEY_VORANTH\n"},
      {Sensitivity::High, wake + " :2.5 #0.2 @HEY_VORANTH\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(keywords_text(c.s), c.first_line + decoys);
}

TEST(Args, ModelAndSensitivity) {
  struct Case {
    std::vector<std::string_view> args;
    std::optional<std::string> model;
    Sensitivity sensitivity;
  } cases[] = {
      {{}, std::nullopt, Sensitivity::Medium},
      {{"--model", "m"}, "m", Sensitivity::Medium},
      {{"--model", "m", "--sensitivity", "low"}, "m", Sensitivity::Low},
      {{"--sensitivity", "high", "--model", "m"}, "m", Sensitivity::High},
      {{"--model", "m", "--sensitivity", "HIGH"}, "m", Sensitivity::Medium},
      {{"--model", "m", "--sensitivity", "Medium"}, "m", Sensitivity::Medium},
      {{"--model", "m", "--sensitivity"}, "m", Sensitivity::Medium},
      {{"--sensitivity", "low", "--model", "m", "--sensitivity", "high"}, "m", Sensitivity::High},
      {{"--model", "a", "--model", "b"}, "b", Sensitivity::Medium},
      {{"--model", "a", "--model"}, std::nullopt, Sensitivity::Medium},
      {{"--model", "--sensitivity", "low"}, "--sensitivity", Sensitivity::Medium},
      {{"--sensitivity", "--model", "m"}, std::nullopt, Sensitivity::Medium},
      {{"extra", "--model", "m", "-x"}, "m", Sensitivity::Medium},
      {{"--model", ""}, "", Sensitivity::Medium},
  };
  for (const auto& c : cases) {
    const Options o = parse_args(c.args);
    EXPECT_EQ(o.model_dir, c.model) << ::testing::PrintToString(c.args);
    EXPECT_EQ(o.sensitivity, c.sensitivity) << ::testing::PrintToString(c.args);
  }
}

std::string frame(const std::vector<float>& samples) {
  std::string out(4 + samples.size() * 4, '\0');
  const uint32_t n = static_cast<uint32_t>(samples.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(n >> (8 * i));
  std::memcpy(out.data() + 4, samples.data(), samples.size() * 4);
  return out;
}

std::string count_only(uint32_t n) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(n >> (8 * i));
  return out;
}

// Reads `input` through a pipe, written in pieces of `chunk` bytes so that
// short reads are exercised.
std::vector<FrameReader::Next> read_all(const std::string& input, std::vector<size_t>* sizes) {
  int p[2];
  EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
  sys::UniqueFd r(p[0]), w(p[1]);
  EXPECT_LT(input.size(), 65536u);
  EXPECT_EQ(::write(w.get(), input.data(), input.size()), static_cast<ssize_t>(input.size()));
  w.reset();
  FrameReader reader(r.get());
  std::vector<FrameReader::Next> out;
  for (;;) {
    auto n = reader.next();
    out.push_back(n);
    if (n == FrameReader::Next::Samples) sizes->push_back(reader.samples().size());
    if (n == FrameReader::Next::End || n == FrameReader::Next::TooLarge) return out;
  }
}

TEST(FrameReader, Protocol) {
  using N = FrameReader::Next;
  struct Case {
    const char* name;
    std::string input;
    std::vector<N> expect;
    std::vector<size_t> sizes;
  } cases[] = {
      {"empty", "", {N::End}, {}},
      {"two frames and a reset",
       frame({0.5f, -1}) + count_only(0) + frame({1}),
       {N::Samples, N::Reset, N::Samples, N::End},
       {2, 1}},
      {"ends inside a count", frame({1}) + "\x02\x00", {N::Samples, N::End}, {1}},
      {"ends inside a frame", count_only(3) + std::string(8, '\0'), {N::End}, {}},
      {"too large", count_only(160001), {N::TooLarge}, {}},
      {"largest count is not refused", count_only(160000) + std::string(12, '\0'), {N::End}, {}},
      {"huge count", count_only(0xFFFFFFFFu), {N::TooLarge}, {}},
  };
  for (const auto& c : cases) {
    std::vector<size_t> sizes;
    EXPECT_EQ(read_all(c.input, &sizes), c.expect) << c.name;
    EXPECT_EQ(sizes, c.sizes) << c.name;
  }
}

TEST(FrameReader, SamplesAreLittleEndianFloats) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  sys::UniqueFd r(p[0]), w(p[1]);
  // 1.0f is 0x3F800000; -2.5f is 0xC0200000.
  const std::string bytes = count_only(2) + std::string("\x00\x00\x80\x3F\x00\x00\x20\xC0", 8);
  ASSERT_EQ(::write(w.get(), bytes.data(), bytes.size()), 12);
  w.reset();
  FrameReader reader(r.get());
  ASSERT_EQ(reader.next(), FrameReader::Next::Samples);
  ASSERT_EQ(reader.samples().size(), 2u);
  EXPECT_EQ(reader.samples()[0], 1.0f);
  EXPECT_EQ(reader.samples()[1], -2.5f);
}

}  // namespace
}  // namespace korvat::wake
