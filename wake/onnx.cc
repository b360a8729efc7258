#include "wake/onnx.h"

#include <cstdint>
#include <optional>
#include <set>
#include <utility>

namespace korvat::wake::onnx {
namespace {

// Field numbers of onnx.proto (stable since the format's first release).
constexpr uint32_t kModelGraph = 7;
constexpr uint32_t kModelMetadata = 14;
constexpr uint32_t kGraphInitializer = 5;
constexpr uint32_t kGraphInput = 11;
constexpr uint32_t kGraphOutput = 12;
constexpr uint32_t kGraphSparseInitializer = 15;
constexpr uint32_t kValueInfoName = 1;
constexpr uint32_t kTensorName = 8;
constexpr uint32_t kSparseTensorValues = 1;
constexpr uint32_t kEntryKey = 1;
constexpr uint32_t kEntryValue = 2;

enum WireType : uint32_t { kVarint = 0, kFixed64 = 1, kBytes = 2, kFixed32 = 5 };

constexpr int kMaxVarintBytes = 10;
constexpr uint64_t kMaxFieldNumber = (uint64_t{1} << 29) - 1;

struct Field {
  uint32_t number = 0;
  uint32_t wire = 0;
  std::string_view bytes;  // the payload of a length-delimited field
};

// A cursor over one message's bytes.
class Wire {
 public:
  explicit Wire(std::string_view bytes) : rest_(bytes) {}

  // The next field, nullopt at the end of the message; `error_` is set
  // when the bytes are not a well-formed message.
  std::optional<Field> next() {
    if (rest_.empty() || !error_.empty()) return std::nullopt;
    uint64_t tag = 0;
    if (!varint(tag)) return fail("malformed varint");
    const uint64_t number = tag >> 3;
    if (number == 0 || number > kMaxFieldNumber) return fail("invalid field number");
    Field f;
    f.number = static_cast<uint32_t>(number);
    f.wire = static_cast<uint32_t>(tag & 7);
    if (!skip_payload(f)) return std::nullopt;
    return f;
  }

  const std::string& error() const { return error_; }

 private:
  bool varint(uint64_t& out) {
    out = 0;
    for (int i = 0; i < kMaxVarintBytes && !rest_.empty(); ++i) {
      const auto b = static_cast<unsigned char>(rest_.front());
      rest_.remove_prefix(1);
      out |= uint64_t{b & 0x7Fu} << (7 * i);
      if ((b & 0x80) == 0) return true;
    }
    return false;
  }

  bool take(uint64_t n, std::string_view* bytes) {
    if (n > rest_.size()) return false;
    if (bytes) *bytes = rest_.substr(0, static_cast<size_t>(n));
    rest_.remove_prefix(static_cast<size_t>(n));
    return true;
  }

  // Moves past the field's payload; false (with the error set) when it is
  // malformed.
  bool skip_payload(Field& f) {
    uint64_t value = 0;
    const char* fault = nullptr;
    switch (f.wire) {
      case kVarint:
        if (!varint(value)) fault = "malformed varint";
        break;
      case kFixed64:
        if (!take(8, nullptr)) fault = "truncated field";
        break;
      case kFixed32:
        if (!take(4, nullptr)) fault = "truncated field";
        break;
      case kBytes:
        if (!varint(value)) {
          fault = "malformed varint";
        } else if (!take(value, &f.bytes)) {
          fault = "length past the end";
        }
        break;
      default:
        // Groups (3, 4) have no place in an ONNX model; 6 and 7 don't exist.
        fault = "unexpected wire type";
        break;
    }
    if (fault) fail(fault);
    return fault == nullptr;
  }

  std::nullopt_t fail(const char* why) {
    if (error_.empty()) error_ = why;
    rest_ = {};
    return std::nullopt;
  }

  std::string_view rest_;
  std::string error_;
};

// Calls `on(field)` for each field of the message; a field of a known number
// that comes with another wire type is skipped, as protobuf does. Returns
// the first fault, empty when the message is well formed.
template <typename On>
std::string each_field(std::string_view message, On&& on) {
  Wire w(message);
  while (auto f = w.next()) {
    if (auto err = on(*f); !err.empty()) return err;
  }
  return w.error();
}

// The last value of string field `number` in `message` (protobuf keeps the
// last of a repeated singular field).
std::string string_field(std::string_view message, uint32_t number, std::string* out) {
  return each_field(message, [&](const Field& f) {
    if (f.number == number && f.wire == kBytes) out->assign(f.bytes);
    return std::string();
  });
}

struct Graph {
  std::vector<std::string> inputs, outputs;
  std::set<std::string, std::less<>> initializers;
};

std::string read_sparse_initializer(std::string_view message, Graph& g) {
  std::string name;
  auto err = each_field(message, [&](const Field& f) {
    if (f.number == kSparseTensorValues && f.wire == kBytes) {
      return string_field(f.bytes, kTensorName, &name);
    }
    return std::string();
  });
  if (err.empty()) g.initializers.insert(std::move(name));
  return err;
}

std::string read_graph(std::string_view message, Graph& g) {
  return each_field(message, [&](const Field& f) -> std::string {
    if (f.wire != kBytes) return {};
    std::string name;
    std::string err;
    switch (f.number) {
      case kGraphInput:
        err = string_field(f.bytes, kValueInfoName, &name);
        g.inputs.push_back(std::move(name));
        break;
      case kGraphOutput:
        err = string_field(f.bytes, kValueInfoName, &name);
        g.outputs.push_back(std::move(name));
        break;
      case kGraphInitializer:
        err = string_field(f.bytes, kTensorName, &name);
        g.initializers.insert(std::move(name));
        break;
      case kGraphSparseInitializer:
        err = read_sparse_initializer(f.bytes, g);
        break;
      default:
        break;
    }
    return err;
  });
}

std::string read_entry(std::string_view message, ModelInfo& info) {
  std::string key, value;
  auto err = each_field(message, [&](const Field& f) {
    if (f.wire == kBytes && f.number == kEntryKey) key.assign(f.bytes);
    if (f.wire == kBytes && f.number == kEntryValue) value.assign(f.bytes);
    return std::string();
  });
  if (err.empty()) info.metadata[std::move(key)] = std::move(value);
  return err;
}

}  // namespace

tl::expected<ModelInfo, std::string> read_model(std::string_view bytes) {
  ModelInfo info;
  Graph graph;
  bool has_graph = false;
  // A singular message given more than once is merged, so every `graph`
  // field adds to the one graph.
  auto err = each_field(bytes, [&](const Field& f) -> std::string {
    if (f.wire != kBytes) return {};
    if (f.number == kModelGraph) {
      has_graph = true;
      return read_graph(f.bytes, graph);
    }
    if (f.number == kModelMetadata) return read_entry(f.bytes, info);
    return {};
  });
  if (!err.empty()) return tl::unexpected(std::move(err));
  if (!has_graph) return tl::unexpected(std::string("no graph"));
  // Inputs that name an initializer have a default value and are not fed.
  for (auto& name : graph.inputs) {
    if (!graph.initializers.contains(name)) info.inputs.push_back(std::move(name));
  }
  info.outputs = std::move(graph.outputs);
  return info;
}

}  // namespace korvat::wake::onnx
