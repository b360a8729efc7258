// Our MCP server layer: JSON-RPC 2.0 over two byte streams, one compact
// message per line. It performs the initialize handshake and version
// negotiation, answers ping, server/discover, the empty lists and -32601 for
// methods nobody implements, checks the protocol version that later requests
// name in their _meta, and hands tool calls and resource reads to a Handler
// on worker pools of their own, so answers go out in any order while quick
// methods answer at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "core/json/value.h"

namespace korvat::mcp {

// JSON-RPC error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
inline constexpr int kResourceNotFound = -32002;
inline constexpr int kUnsupportedProtocolVersion = -32022;

inline constexpr const char* kUnsupportedVersionText = "Unsupported protocol version";
// The request-metadata key under which a request names its protocol version.
inline constexpr const char* kProtocolVersionMetaKey = "io.modelcontextprotocol/protocolVersion";
// Clients that asked for this version or a later one at initialize see
// "resource not found" as -32602 rather than -32002.
inline constexpr const char* kResourceErrorAsInvalidParamsFrom = "2026-07-28";

struct RpcError {
  int code = kInternalError;
  std::string message;
  std::shared_ptr<const nlohmann::json> data;  // null: no data member
};

template <class T>
using RpcResult = tl::expected<T, RpcError>;

// What the program behind the layer offers.
class Handler {
 public:
  virtual ~Handler() = default;
  // The initialize answer except "protocolVersion": capabilities, serverInfo, instructions.
  virtual nlohmann::json info() const = 0;
  // Supported versions, oldest first; the default is answered to any other request.
  virtual std::vector<std::string> supported_versions() const = 0;
  virtual std::string default_version() const = 0;
  virtual nlohmann::json list_tools() const = 0;               // {"tools": [...]}
  virtual nlohmann::json list_resource_templates() const = 0;  // {"resourceTemplates": [...]}
  // Blocking work, run on the tool pool: the tools/call result or an error.
  virtual RpcResult<nlohmann::json> call_tool(const std::string& name,
                                              const json::Value& arguments) = 0;
  // Blocking work, run on the resource pool: the resources/read result or an error.
  virtual RpcResult<nlohmann::json> read_resource(const std::string& uri) = 0;
};

struct ServeOptions {
  int in_fd = 0;
  int out_fd = 1;
  size_t tool_workers = 8;      // tool calls in progress at once
  size_t resource_workers = 4;  // resource reads in progress at once
  // After the end of input, how long answers still in progress may take.
  std::chrono::milliseconds drain_limit{60'000};
  size_t max_line_bytes = 64u << 20;
};

struct ServeOutcome {
  // False when some work was still running at the end of the drain limit; its
  // threads are left running and the caller should end the process at once.
  bool drained = true;
};

// The text of a session that ended before it was established.
inline constexpr const char* kClosedBeforeInitializeText =
    "connection closed: the client ended the session before sending initialize";

// Serves until the input ends. Fails (with a message) only when the input
// ended before the session was established by initialize.
tl::expected<ServeOutcome, std::string> serve(Handler& handler, const ServeOptions& options);

// The protocol version answered to a client that asked for `requested`.
std::string negotiate_version(const std::string& requested,
                              const std::vector<std::string>& supported,
                              const std::string& fallback);

}  // namespace korvat::mcp
