// libFuzzer target for the ONNX model reader: it never reads outside its
// input, every refusal names its fault, and what it accepts, written back as
// a minimal model, reads back the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "wake/model_check.h"
#include "wake/onnx.h"

namespace {

using korvat::wake::ModelPart;
using korvat::wake::onnx::ModelInfo;

// The abort is what libFuzzer records as a crash, keeping the input that caused it.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "onnx_fuzz: %s\n", what);
  std::abort();
}

// Seven bits per byte, lowest first, with the high bit set while more follow: 300 becomes 0xAC
// 0x02. The loop tests at its end so that 0 still gives one byte.
std::string varint(uint64_t v) {
  std::string out;
  do {
    unsigned char b = v & 0x7F;
    v >>= 7;
    if (v) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (v);
  return out;
}

// The low three bits of the tag hold wire type 2, length-delimited: field 7 gives the tag 7 * 8 +
// 2 = 58.
std::string bytes_field(uint32_t number, std::string_view payload) {
  return varint(uint64_t{number} << 3 | 2) + varint(payload.size()) + std::string(payload);
}

// ModelProto{graph{input*, output*}, metadata_props*}.
std::string write_model(const ModelInfo& info) {
  std::string graph;
  for (const auto& name : info.inputs) graph += bytes_field(11, bytes_field(1, name));
  for (const auto& name : info.outputs) graph += bytes_field(12, bytes_field(1, name));
  // Written even when `graph` is empty, because read_model refuses a model without a graph field.
  // No initializers are written, so no input is filtered out on reading back.
  std::string model = bytes_field(7, graph);
  for (const auto& [key, value] : info.metadata) {
    model += bytes_field(14, bytes_field(1, key) + bytes_field(2, value));
  }
  return model;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto info = korvat::wake::onnx::read_model(bytes);
  if (!info) {
    if (info.error().empty()) fail("a refusal without a reason");
    return 0;
  }
  for (ModelPart part : {ModelPart::Encoder, ModelPart::Decoder, ModelPart::Joiner}) {
    // A misfit is an expected result for arbitrary input; what counts is that it carries a reason.
    auto fits = korvat::wake::check_model_part(part, *info);
    if (!fits && fits.error().empty()) fail("a misfit without a reason");
  }
  auto again = korvat::wake::onnx::read_model(write_model(*info));
  if (!again) fail("written back, the model is refused");
  if (again->inputs != info->inputs) fail("inputs changed");
  if (again->outputs != info->outputs) fail("outputs changed");
  if (again->metadata != info->metadata) fail("metadata changed");
  return 0;
}
