// What korvat-wake needs to know of an ONNX model file before the keyword
// spotter loads it: the graph's input and output names and the model's
// metadata. A small reader of the few protobuf fields involved, so that a
// damaged or mislabelled file is refused here instead of inside the library.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace korvat::wake::onnx {

struct ModelInfo {
  // The graph's inputs that are not initializers (the values a caller
  // feeds), in declaration order.
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  // metadata_props; the last value given for a key wins.
  std::map<std::string, std::string, std::less<>> metadata;
};

// Reads a serialized ModelProto. Every length is checked against the bytes
// left; a malformed varint, a length past the end, a group or an unknown
// wire type gives an error naming the fault. Fields it doesn't need are
// skipped without being looked into.
tl::expected<ModelInfo, std::string> read_model(std::string_view bytes);

}  // namespace korvat::wake::onnx
