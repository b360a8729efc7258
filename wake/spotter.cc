/*
 * Loads a keyword spotter from a model folder and runs it over audio samples. Loading looks for
 * the files, checks the graphs and then the token table, and only after that lets the library
 * build a spotter and a stream. The resulting object holds both handles and releases them when it
 * is destroyed. From then on detect_wake feeds samples to the current stream and decodes what is
 * ready, while new_stream puts a fresh stream in place on the same spotter.
 */
#include "wake/spotter.h"

#include <sys/stat.h>

#include <array>
#include <utility>

#include "core/text/utf8.h"
#include "wake/model_check.h"
#include "wake/sherpa_api.h"

namespace korvat::wake {
namespace {

constexpr int kFeatureDim = 80;
constexpr int kMaxActivePaths = 4;
constexpr int kTrailingBlanks = 1;
// These two apply to a keyword line that brings no score or threshold of its own.
constexpr float kDefaultScore = 1.0f;
constexpr float kDefaultThreshold = 0.25f;

// True for a folder or a pipe as well; the reader in the model checks is what insists on a regular
// file.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// An empty folder name is the working folder, not the root.
std::string join(const std::string& dir, std::string_view name) {
  // "m" and "a.onnx" give "m/a.onnx". A folder that already ends in a slash gets a second one,
  // which POSIX paths treat as one.
  std::string out = dir;
  if (!out.empty()) out.push_back('/');
  out.append(name);
  return out;
}

// The library takes paths as text; bytes that aren't UTF-8 are replaced.
struct ModelPaths {
  // These strings own the text that make_config points into, so they must outlive the library's
  // use of the configuration.
  std::string encoder, decoder, joiner, tokens;
};

// The files are looked for in the order of `names`, and the first one absent is the one reported.
tl::expected<ModelPaths, std::string> find_model_files(const std::string& dir) {
  const std::array<std::string_view, 4> names{kEncoderFile, kDecoderFile, kJoinerFile, kTokensFile};
  for (std::string_view name : names) {
    if (!exists(join(dir, name)))
      return tl::unexpected(std::string(kFileMissing) + std::string(name));
  }
  auto text_path = [&](std::string_view name) { return text::decode_lossy(join(dir, name)); };
  return ModelPaths{text_path(kEncoderFile), text_path(kDecoderFile), text_path(kJoinerFile),
                    text_path(kTokensFile)};
}

// The library takes the three graphs on trust: one of them in another's
// place would end the process inside it.
bool graphs_fit(const std::string& dir) {
  // The detailed reason from each check is dropped here; load_spotter reports any misfit as
  // kDidNotLoad.
  const std::pair<std::string_view, ModelPart> parts[] = {{kEncoderFile, ModelPart::Encoder},
                                                          {kDecoderFile, ModelPart::Decoder},
                                                          {kJoinerFile, ModelPart::Joiner}};
  for (const auto& [name, part] : parts) {
    if (!check_model_file(join(dir, name), part)) return false;
  }
  return true;
}

// The configuration borrows from `paths` and `keywords`: both must stay alive and unchanged until
// the spotter has been created.
SherpaOnnxKeywordSpotterConfig make_config(const ModelPaths& paths, const std::string& keywords) {
  // The braces zero every member, so the model families and buffers not set below reach the
  // library as null or 0.
  SherpaOnnxKeywordSpotterConfig c{};
  c.feat_config.sample_rate = kSampleRate;
  c.feat_config.feature_dim = kFeatureDim;
  c.model_config.transducer.encoder = paths.encoder.c_str();
  c.model_config.transducer.decoder = paths.decoder.c_str();
  c.model_config.transducer.joiner = paths.joiner.c_str();
  c.model_config.tokens = paths.tokens.c_str();
  c.model_config.num_threads = 1;
  c.model_config.provider = "cpu";
  c.model_config.debug = 0;
  c.max_active_paths = kMaxActivePaths;
  c.num_trailing_blanks = kTrailingBlanks;
  c.keywords_score = kDefaultScore;
  c.keywords_threshold = kDefaultThreshold;
  // The library refuses a keywords file and a buffer together.
  c.keywords_file = nullptr;
  c.keywords_buf = keywords.c_str();
  c.keywords_buf_size = static_cast<int32_t>(keywords.size());
  return c;
}

// A damaged model file throws through the C call instead of returning null.
const SherpaOnnxKeywordSpotter* create_spotter(const SherpaOnnxKeywordSpotterConfig& config) {
  try {
    return SherpaOnnxCreateKeywordSpotter(&config);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

// The source is left with null handles, which its destructor skips, so each handle is released
// once.
Spotter::Spotter(Spotter&& o) noexcept
    : spotter_(std::exchange(o.spotter_, nullptr)), stream_(std::exchange(o.stream_, nullptr)) {}

Spotter::~Spotter() {
  if (spotter_) SherpaOnnxDestroyKeywordSpotter(spotter_);
  if (stream_) SherpaOnnxDestroyOnlineStream(stream_);
}

bool Spotter::detect_wake(std::span<const float> samples) {
  SherpaOnnxOnlineStreamAcceptWaveform(stream_, kSampleRate, samples.data(),
                                       static_cast<int32_t>(samples.size()));
  bool woke = false;
  // Runs until nothing more is ready, even after a hit, so no decodable audio is left over for the
  // next call. A decoy followed by the wake phrase in one call still gives true.
  while (SherpaOnnxIsKeywordStreamReady(spotter_, stream_)) {
    SherpaOnnxDecodeKeywordStream(spotter_, stream_);
    const SherpaOnnxKeywordResult* r = SherpaOnnxGetKeywordResult(spotter_, stream_);
    if (!r) continue;
    const std::string_view keyword = r->keyword ? r->keyword : "";
    // `keyword` points into the result, so both comparisons come before the result is destroyed.
    const bool hit = !keyword.empty();
    woke = woke || keyword == kWakeLabel;
    SherpaOnnxDestroyKeywordResult(r);
    // A decoy resets the stream just as the wake phrase does, but leaves `woke` as it was.
    if (hit) SherpaOnnxResetKeywordStream(spotter_, stream_);
  }
  return woke;
}

void Spotter::new_stream() {
  const SherpaOnnxOnlineStream* fresh = SherpaOnnxCreateKeywordStream(spotter_);
  if (!fresh) {
    // Without a fresh stream, starting over in place is the closest we get.
    SherpaOnnxResetKeywordStream(spotter_, stream_);
    return;
  }
  // The exchange stores the new stream first and hands back the old one, so stream_ does not point
  // to a destroyed stream. Audio still waiting in the old one is dropped.
  SherpaOnnxDestroyOnlineStream(std::exchange(stream_, fresh));
}

tl::expected<Spotter, std::string> load_spotter(const std::string& model_dir, Sensitivity s) {
  auto paths = find_model_files(model_dir);
  if (!paths) return tl::unexpected(paths.error());
  if (!graphs_fit(model_dir)) return tl::unexpected(std::string(kDidNotLoad));
  // Kept in a named variable because the configuration points into its text until create_spotter
  // returns.
  const std::string keywords = keywords_text(s);
  if (!check_token_table(join(model_dir, kTokensFile), keywords)) {
    return tl::unexpected(std::string(kDidNotLoad));
  }
  const SherpaOnnxKeywordSpotterConfig config = make_config(*paths, keywords);
  const SherpaOnnxKeywordSpotter* spotter = create_spotter(config);
  if (!spotter) return tl::unexpected(std::string(kDidNotLoad));
  const SherpaOnnxOnlineStream* stream = nullptr;
  // No Spotter object owns the handle yet, so an exception leaving here would leak it. Catching it
  // leaves `stream` null, and the branch below destroys the spotter.
  try {
    stream = SherpaOnnxCreateKeywordStream(spotter);
  } catch (...) {
  }
  if (!stream) {
    SherpaOnnxDestroyKeywordSpotter(spotter);
    return tl::unexpected(std::string(kDidNotLoad));
  }
  return Spotter(spotter, stream);
}

}  // namespace korvat::wake
