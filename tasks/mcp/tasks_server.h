// The server side of one korvat-tasks MCP session: who the server is, the
// tool list and the issue resources, with every tool call and resource read
// checked against the session's connection first.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "tasks/mcp/server.h"
#include "tasks/store/store.h"

namespace korvat::mcp {

inline constexpr const char* kIssueUriPrefix = "korvat-tasks://issues/";
inline constexpr const char* kIssueUriTemplate = "korvat-tasks://issues/{id}";
inline constexpr const char* kUnknownResourceText = "Unknown resource.";
inline constexpr const char* kToolCallFailedText = "tool call failed";
inline constexpr const char* kReadFailedText = "read failed";
inline constexpr int kConnectionRevokedCode = -32001;

std::vector<std::string> supported_protocol_versions();
inline constexpr const char* kDefaultProtocolVersion = "2025-11-25";

// Blocking work of one tool call: the connection check, then the dispatcher.
store::StoreResult<nlohmann::json> call_tool_blocking(const store::Store& store,
                                                      const std::string& connection,
                                                      const std::string& name,
                                                      const json::Value& arguments);
// Blocking work of one resource read.
store::StoreResult<store::Issue> read_resource_blocking(const store::Store& store,
                                                        const std::string& connection,
                                                        const std::string& uri);
// A failed tool result ("isError": true) carrying the ToolError of `error`.
nlohmann::json tool_error_result(const store::StoreError& error);
// A successful tool result.
nlohmann::json tool_result(const nlohmann::json& value);
RpcError connection_revoked_error();

class TasksServer final : public Handler {
 public:
  TasksServer(store::Store store, std::string connection)
      : store_(std::move(store)), connection_(std::move(connection)) {}

  nlohmann::json info() const override;
  std::vector<std::string> supported_versions() const override;
  std::string default_version() const override;
  nlohmann::json list_tools() const override;
  nlohmann::json list_resource_templates() const override;
  RpcResult<nlohmann::json> call_tool(const std::string& name,
                                      const json::Value& arguments) override;
  RpcResult<nlohmann::json> read_resource(const std::string& uri) override;

 private:
  const store::Store store_;
  const std::string connection_;
};

}  // namespace korvat::mcp
