// The graphs the keyword spotter's streaming transducer expects of its three
// model files. The library indexes inputs and outputs by position and trusts
// the encoder's metadata to pick its code path; a file that holds another
// part's graph would otherwise end the process inside the library (with a
// crash, or an exit of its own) instead of a refusal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "wake/onnx.h"

namespace korvat::wake {

enum class ModelPart { Encoder, Decoder, Joiner };

// ONNX files are protobuf messages, which cannot reach 2 GiB.
inline constexpr uint64_t kMaxModelFileBytes = (uint64_t{1} << 31) - 1;

// Encoder: a `model_type` the library knows; the features "x" first among
// the inputs and "encoder_out" first among the outputs, each followed by the
// states carried from chunk to chunk (exactly two for "lstm", as many in as
// out for "zipformer2"). Decoder: the one input "y", "decoder_out" first.
// Joiner: the inputs "encoder_out" and "decoder_out", "logit" first.
// The error says what is wrong.
tl::expected<void, std::string> check_model_part(ModelPart part, const onnx::ModelInfo& info);

// Reads the regular file at `path` (never blocking on a pipe, at most
// kMaxModelFileBytes) and checks it as `part`.
tl::expected<void, std::string> check_model_file(const std::string& path, ModelPart part);

// Checks that the token table at `path` (read as check_model_file reads a
// graph) holds every token piece of `keywords`, the keyword lines handed to
// the library, which ends the process on a piece it can't find. A table line
// is "<piece> <id>", fields split by white space; a line of one field names
// no piece. The error names the first piece missing.
tl::expected<void, std::string> check_token_table(const std::string& path,
                                                  std::string_view keywords);

}  // namespace korvat::wake
