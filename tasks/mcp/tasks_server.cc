/*
 * Connects the MCP layer to the task store. A tool call or resource read first checks the
 * session's connection, then runs the dispatcher or fetches an issue, and the outcome is shaped
 * into a protocol answer. A revoked connection becomes a JSON-RPC error, whereas other store
 * errors of a tool call travel inside a normal result marked isError. Exceptions stop here and
 * turn into internal errors with a fixed text.
 */
#include "tasks/mcp/tasks_server.h"

#include <cstring>
#include <nlohmann/json.hpp>

#include "core/json/write.h"
#include "tasks/mcp/catalog.h"
#include "tasks/mcp/dispatch.h"
#include "tasks/mcp/texts.h"
#include "tasks/mcp/values.h"

namespace korvat::mcp {
namespace {

using Json = nlohmann::json;
using store::StoreErrorKind;

// Kinds without a case of their own are reported as UNAVAILABLE. ConnectionRevoked would be too,
// but call_tool() turns it into an RPC error before it gets here.
const char* tool_error_code(StoreErrorKind kind) {
  switch (kind) {
    case StoreErrorKind::RevisionConflict:
      return "REVISION_CONFLICT";
    case StoreErrorKind::NotFound:
      return "NOT_FOUND";
    case StoreErrorKind::Invalid:
      return "INVALID";
    default:
      return "UNAVAILABLE";
  }
}

Json text_content(const Json& value) {
  return Json::array({Json{{"type", "text"}, {"text", json::to_compact(value)}}});
}

}  // namespace

// Oldest first, as Handler requires; kDefaultProtocolVersion has to stay in the list.
std::vector<std::string> supported_protocol_versions() {
  return {"2025-03-26", "2025-06-18", "2025-11-25"};
}

store::StoreResult<Json> call_tool_blocking(const store::Store& store,
                                            const std::string& connection, const std::string& name,
                                            const json::Value& arguments) {
  // Checked on each call rather than once per session, so a revocation takes effect at the next
  // call.
  auto checked = store.check_connection(connection);
  if (!checked) return tl::unexpected(checked.error());
  store::Session session{checked->actor, checked->id};
  return dispatch_tool(store, session, name, arguments);
}

store::StoreResult<store::Issue> read_resource_blocking(const store::Store& store,
                                                        const std::string& connection,
                                                        const std::string& uri) {
  auto checked = store.check_connection(connection);
  if (!checked) return tl::unexpected(checked.error());
  size_t prefix = std::strlen(kIssueUriPrefix);
  if (uri.size() >= prefix && uri.compare(0, prefix, kIssueUriPrefix) == 0) {
    return store.get_issue(std::string_view(uri).substr(prefix));
  }
  return tl::unexpected(store::StoreError::invalid(kUnknownResourceText));
}

Json tool_result(const Json& value) {
  return Json{{"content", text_content(value)}, {"structuredContent", value}, {"isError", false}};
}

Json tool_error_result(const store::StoreError& error) {
  Json e{{"code", tool_error_code(error.kind)}, {"message", error.text()}};
  // Present only on a conflict, where it gives the client the revision the store holds now.
  if (error.kind == StoreErrorKind::RevisionConflict)
    e["current_revision"] = error.current_revision;
  return Json{{"content", text_content(e)}, {"structuredContent", e}, {"isError", true}};
}

RpcError connection_revoked_error() {
  return RpcError{kConnectionRevokedCode, store::kRevokedText,
                  std::make_shared<const Json>(Json{{"code", "CONNECTION_REVOKED"}})};
}

Json TasksServer::info() const {
  return Json{{"capabilities", {{"resources", Json::object()}, {"tools", Json::object()}}},
              {"serverInfo", {{"name", kServerName}, {"version", server_version()}}},
              {"instructions", kInstructions}};
}

std::vector<std::string> TasksServer::supported_versions() const {
  return supported_protocol_versions();
}

std::string TasksServer::default_version() const { return kDefaultProtocolVersion; }

Json TasksServer::list_tools() const { return Json{{"tools", tool_catalog()}}; }

Json TasksServer::list_resource_templates() const {
  return Json{{"resourceTemplates",
               Json::array({Json{{"uriTemplate", kIssueUriTemplate}, {"name", "issue"}}})}};
}

// Three ways out: a success, a tool failure that is still a successful RPC result, and an RPC
// error for a revoked connection or an exception.
RpcResult<Json> TasksServer::call_tool(const std::string& name, const json::Value& arguments) {
  try {
    auto outcome = call_tool_blocking(store_, connection_, name, arguments);
    if (outcome) return tool_result(*outcome);
    if (outcome.error().kind == StoreErrorKind::ConnectionRevoked) {
      return tl::unexpected(connection_revoked_error());
    }
    return tool_error_result(outcome.error());
  } catch (...) {
    // The client gets only the fixed text; the exception's own message is not passed on.
    return tl::unexpected(RpcError{kInternalError, kToolCallFailedText, {}});
  }
}

RpcResult<Json> TasksServer::read_resource(const std::string& uri) {
  try {
    auto outcome = read_resource_blocking(store_, connection_, uri);
    if (!outcome) {
      if (outcome.error().kind == StoreErrorKind::ConnectionRevoked) {
        return tl::unexpected(connection_revoked_error());
      }
      // Apart from a revoked connection, every store error ends up under this code, including the
      // one for a URI without the issue prefix; only the text tells them apart.
      return tl::unexpected(RpcError{kResourceNotFound, outcome.error().text(), {}});
    }
    Json item{
        {"uri", uri}, {"mimeType", "text/plain"}, {"text", json::to_pretty(issue_value(*outcome))}};
    return Json{{"contents", Json::array({std::move(item)})}};
  } catch (...) {
    return tl::unexpected(RpcError{kInternalError, kReadFailedText, {}});
  }
}

}  // namespace korvat::mcp
