// The part of sherpa-onnx's C API (1.13.8, x86-64) that korvat-wake drives.
// The runtime ships without a header, so the records are declared here and
// their layout is pinned against the library's ABI: a field out of place
// would hand the library garbage without any error.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// Two 4-byte members without padding, which puts the model record at offset 8 of the spotter's
// configuration.
struct SherpaOnnxFeatureConfig {
  int32_t sample_rate;
  int32_t feature_dim;
};

struct SherpaOnnxOnlineTransducerModelConfig {
  const char* encoder;
  const char* decoder;
  const char* joiner;
};

// Not filled in by the spotter here, which leaves both pointers null. It must still be declared,
// since its 16 bytes move zipformer2_ctc from offset 24 to 40.
struct SherpaOnnxOnlineParaformerModelConfig {
  const char* encoder;
  const char* decoder;
};

struct SherpaOnnxOnlineZipformer2CtcModelConfig {
  const char* model;
};

struct SherpaOnnxOnlineNemoCtcModelConfig {
  const char* model;
};

struct SherpaOnnxOnlineToneCtcModelConfig {
  const char* model;
};

// An int32_t followed by a pointer leaves a 4-byte gap: num_threads sits at 56 and provider at 64.
// The same happens after debug and after tokens_buf_size. Reordering members or changing their
// types would shift what follows.
struct SherpaOnnxOnlineModelConfig {
  SherpaOnnxOnlineTransducerModelConfig transducer;
  SherpaOnnxOnlineParaformerModelConfig paraformer;
  SherpaOnnxOnlineZipformer2CtcModelConfig zipformer2_ctc;
  const char* tokens;
  int32_t num_threads;
  const char* provider;
  int32_t debug;
  const char* model_type;
  const char* modeling_unit;
  const char* bpe_vocab;
  const char* tokens_buf;
  int32_t tokens_buf_size;
  SherpaOnnxOnlineNemoCtcModelConfig nemo_ctc;
  SherpaOnnxOnlineToneCtcModelConfig t_one_ctc;
};

// The model record ends at 8 + 136 = 144, where max_active_paths begins. Four 4-byte members then
// reach 160, the first pointer. keywords_buf_size ends at 180 and is padded to 184, a multiple of
// the 8-byte alignment.
struct SherpaOnnxKeywordSpotterConfig {
  SherpaOnnxFeatureConfig feat_config;
  SherpaOnnxOnlineModelConfig model_config;
  int32_t max_active_paths;
  int32_t num_trailing_blanks;
  float keywords_score;
  float keywords_threshold;
  const char* keywords_file;
  const char* keywords_buf;
  int32_t keywords_buf_size;
};

// Only the leading member is read; the library allocates and frees the
// record, so its further members need no declaration.
struct SherpaOnnxKeywordResult {
  const char* keyword;  // the matched line's label; empty when nothing was spotted
};

// Both types stay incomplete: they are handled by pointer alone, and the library creates and
// destroys the objects behind them.
struct SherpaOnnxKeywordSpotter;
struct SherpaOnnxOnlineStream;

// The caller owns the result and gives it back through SherpaOnnxDestroyKeywordSpotter. A null
// result means that no spotter was built.
const SherpaOnnxKeywordSpotter* SherpaOnnxCreateKeywordSpotter(
    const SherpaOnnxKeywordSpotterConfig* config);
void SherpaOnnxDestroyKeywordSpotter(const SherpaOnnxKeywordSpotter* spotter);
// The stream is a separate object with its own release call, SherpaOnnxDestroyOnlineStream.
const SherpaOnnxOnlineStream* SherpaOnnxCreateKeywordStream(
    const SherpaOnnxKeywordSpotter* spotter);
// `n` counts samples, not bytes.
void SherpaOnnxOnlineStreamAcceptWaveform(const SherpaOnnxOnlineStream* stream, int32_t sample_rate,
                                          const float* samples, int32_t n);
// Nonzero while the stream holds enough audio for another decoding step. Ask before each call of
// SherpaOnnxDecodeKeywordStream.
int32_t SherpaOnnxIsKeywordStreamReady(const SherpaOnnxKeywordSpotter* spotter,
                                       const SherpaOnnxOnlineStream* stream);
void SherpaOnnxDecodeKeywordStream(const SherpaOnnxKeywordSpotter* spotter,
                                   const SherpaOnnxOnlineStream* stream);
// Each result that is not null must go back through SherpaOnnxDestroyKeywordResult. Its `keyword`
// text belongs to the record, so read it before that.
const SherpaOnnxKeywordResult* SherpaOnnxGetKeywordResult(const SherpaOnnxKeywordSpotter* spotter,
                                                          const SherpaOnnxOnlineStream* stream);
void SherpaOnnxDestroyKeywordResult(const SherpaOnnxKeywordResult* result);
// Call it after a keyword was spotted, so that decoding starts over instead of going on from the
// finished match.
void SherpaOnnxResetKeywordStream(const SherpaOnnxKeywordSpotter* spotter,
                                  const SherpaOnnxOnlineStream* stream);
void SherpaOnnxDestroyOnlineStream(const SherpaOnnxOnlineStream* stream);

}  // extern "C"

// The offsets below hold for 8-byte pointers and 4-byte numbers; a target with other sizes stops
// the build here.
static_assert(sizeof(void*) == 8 && sizeof(int32_t) == 4 && sizeof(float) == 4);

static_assert(sizeof(SherpaOnnxFeatureConfig) == 8);
static_assert(offsetof(SherpaOnnxFeatureConfig, sample_rate) == 0);
static_assert(offsetof(SherpaOnnxFeatureConfig, feature_dim) == 4);

static_assert(sizeof(SherpaOnnxOnlineTransducerModelConfig) == 24);
// The last member, t_one_ctc, starts at 128 and is one pointer long, which makes 136. A size that
// differs would also move each member after model_config in the spotter's configuration.
static_assert(sizeof(SherpaOnnxOnlineModelConfig) == 136);
static_assert(offsetof(SherpaOnnxOnlineModelConfig, transducer) == 0);
static_assert(offsetof(SherpaOnnxOnlineModelConfig, paraformer) == 24);
static_assert(offsetof(SherpaOnnxOnlineModelConfig, zipformer2_ctc) == 40);
static_assert(offsetof(SherpaOnnxOnlineModelConfig, tokens) == 48);
static_assert(offsetof(SherpaOnnxOnlineModelConfig, num_threads) == 56);
static_assert(offsetof(SherpaOnnxOnlineModelConfig, provider) == 64);
static_assert(offsetof(SherpaOnnxOnlineModelConfig, debug) == 72);
static_assert(offsetof(SherpaOnnxOnlineModelConfig, model_type) == 80);
static_assert(offsetof(SherpaOnnxOnlineModelConfig, modeling_unit) == 88);
static_assert(offsetof(SherpaOnnxOnlineModelConfig, bpe_vocab) == 96);
static_assert(offsetof(SherpaOnnxOnlineModelConfig, tokens_buf) == 104);
static_assert(offsetof(SherpaOnnxOnlineModelConfig, tokens_buf_size) == 112);
static_assert(offsetof(SherpaOnnxOnlineModelConfig, nemo_ctc) == 120);
static_assert(offsetof(SherpaOnnxOnlineModelConfig, t_one_ctc) == 128);

static_assert(sizeof(SherpaOnnxKeywordSpotterConfig) == 184);
static_assert(offsetof(SherpaOnnxKeywordSpotterConfig, feat_config) == 0);
static_assert(offsetof(SherpaOnnxKeywordSpotterConfig, model_config) == 8);
static_assert(offsetof(SherpaOnnxKeywordSpotterConfig, max_active_paths) == 144);
static_assert(offsetof(SherpaOnnxKeywordSpotterConfig, num_trailing_blanks) == 148);
static_assert(offsetof(SherpaOnnxKeywordSpotterConfig, keywords_score) == 152);
static_assert(offsetof(SherpaOnnxKeywordSpotterConfig, keywords_threshold) == 156);
static_assert(offsetof(SherpaOnnxKeywordSpotterConfig, keywords_file) == 160);
static_assert(offsetof(SherpaOnnxKeywordSpotterConfig, keywords_buf) == 168);
static_assert(offsetof(SherpaOnnxKeywordSpotterConfig, keywords_buf_size) == 176);

// The record's size is not pinned, because the declaration covers just its start. For the same
// reason it must not be copied or allocated by this program.
static_assert(offsetof(SherpaOnnxKeywordResult, keyword) == 0);
