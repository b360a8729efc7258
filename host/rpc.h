// The JSON-RPC 2.0 frame of the host protocol: one compact object per line.
// Incoming lines are read into a Message; outgoing lines are built directly
// by the *_line helpers, with the frame members in their fixed order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>

#include "core/json/value.h"
#include "core/sys/error.h"

namespace korvat::rpc {

// The two codes the daemon ever answers with.
inline constexpr int64_t kCodeProtocol = -32600;  // unknown method, params that don't fit
inline constexpr int64_t kCodeHandler = -32000;   // every failure reported by a handler

// Written and read by name; the order is the wire's.
enum class RpcErrorKind : uint8_t {
  PathEscape,
  NotFound,
  Invalid,
  Conflict,
  Exists,
  ReadOnly,
  Io,
  Unsupported,
  Protocol,
};

// "PATH_ESCAPE", "NOT_FOUND", ...
std::string_view kind_name(RpcErrorKind kind);
// Exact, case-sensitive.
std::optional<RpcErrorKind> kind_from_name(std::string_view name);

struct RpcError {
  int64_t code = kCodeHandler;
  std::string message;
  RpcErrorKind kind = RpcErrorKind::Io;

  // A handler failure: code -32000 with the given kind.
  static RpcError handler(RpcErrorKind kind, std::string message);
  // Code -32600, kind PROTOCOL.
  static RpcError protocol(std::string message);
  // The I/O error's text, code -32000, kind IO.
  static RpcError from_io(const sys::IoError& error);
  // Any other error's text, code -32000, kind IO.
  static RpcError from_text(std::string text);

  friend bool operator==(const RpcError&, const RpcError&) = default;
};

inline constexpr std::string_view kBadBase64 = "That data isn't base64";
// "That data isn't base64", code -32000, kind INVALID.
RpcError bad_base64_error();

// A handler's result as its reply carries it: a JSON value (null for the
// methods that answer nothing), or a record that writes its own compact JSON
// text straight into the reply line when the line is built. The written form
// keeps large results (a file's text, a long listing) from passing through a
// document tree or a buffer of their own on their way to the wire.
class ResultValue : public nlohmann::json {
 public:
  // Appends one complete, compact JSON value.
  using Writer = std::function<void(std::string& out)>;

  ResultValue() = default;
  // A JSON value; implicit so that a handler may answer with one.
  ResultValue(nlohmann::json v) : nlohmann::json(std::move(v)) {}  // NOLINT

  // `room`: about the bytes the writer adds, so that the line is sized once.
  // The value part stays null.
  static ResultValue written(size_t room, Writer write) {
    ResultValue r;
    r.room_ = room;
    r.write_ = std::move(write);
    return r;
  }
  bool is_written() const { return static_cast<bool>(write_); }
  size_t room() const { return room_; }
  void write_to(std::string& out) const { write_(out); }

 private:
  size_t room_ = 0;
  Writer write_;
};

// A handler's answer: the result (a value, which may be JSON null, or text
// already written) or an error.
using Outcome = tl::expected<ResultValue, RpcError>;

// One message as read from a line.
struct Message {
  // Set for a message read from a long line: when the last copy of it goes,
  // the memory its reading took goes back to the system soon after (the
  // allocator would keep it). First, so it goes last.
  std::shared_ptr<void> release;
  std::string jsonrpc;
  std::optional<uint64_t> id;
  std::optional<std::string> method;
  std::optional<json::Value> params;  // null reads as absent
  std::optional<json::Value> result;  // null reads as absent
  std::optional<RpcError> error;

  // Reads one line (its line feed, a CR before it and white space around the
  // object allowed). The error is the reader's text; callers drop the line.
  // What the reading builds stays within json::budget_for(line.size()).
  static tl::expected<Message, std::string> parse(std::string_view line);
};

// Outgoing lines, each compact JSON followed by one line feed. Strings that
// are not valid UTF-8 are written with U+FFFD in place of the bad bytes.
std::string notification_line(std::string_view method, const nlohmann::json& params);
std::string request_line(uint64_t id, std::string_view method, const nlohmann::json& params);
std::string response_line(uint64_t id, const Outcome& outcome);

}  // namespace korvat::rpc
