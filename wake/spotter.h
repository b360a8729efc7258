// One keyword spotter with its one live stream, over sherpa-onnx's C API.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "wake/keywords.h"

struct SherpaOnnxKeywordSpotter;
struct SherpaOnnxOnlineStream;

namespace korvat::wake {

inline constexpr int kSampleRate = 16000;
inline constexpr std::string_view kFileMissing = "wake model file missing: ";
inline constexpr std::string_view kDidNotLoad = "the wake model didn't load";

// The model folder's files, in the order they are checked.
inline constexpr std::string_view kEncoderFile = "encoder.int8.onnx";
inline constexpr std::string_view kDecoderFile = "decoder.int8.onnx";
inline constexpr std::string_view kJoinerFile = "joiner.int8.onnx";
inline constexpr std::string_view kTokensFile = "tokens.txt";

class Spotter {
 public:
  Spotter(const SherpaOnnxKeywordSpotter* spotter, const SherpaOnnxOnlineStream* stream)
      : spotter_(spotter), stream_(stream) {}
  Spotter(Spotter&& o) noexcept;
  Spotter& operator=(Spotter&&) = delete;
  Spotter(const Spotter&) = delete;
  Spotter& operator=(const Spotter&) = delete;
  // The spotter goes first, then its stream.
  ~Spotter();

  // Feeds one frame of 16 kHz samples and decodes every chunk that is ready.
  // Any hit resets the stream in place; true when one of them was the wake
  // phrase. Spotting state carries over to the next frame.
  bool detect_wake(std::span<const float> samples);

  // Replaces the stream with a fresh one.
  void new_stream();

 private:
  const SherpaOnnxKeywordSpotter* spotter_;
  const SherpaOnnxOnlineStream* stream_;
};

// Checks the model folder's four files, builds the spotter with the keyword
// list of `s` and opens the first stream. The error is the text to report.
tl::expected<Spotter, std::string> load_spotter(const std::string& model_dir, Sensitivity s);

}  // namespace korvat::wake
