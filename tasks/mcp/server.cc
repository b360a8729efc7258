/*
 * Runs an MCP session: reads JSON-RPC lines, answers each request and reports at the end whether
 * all work finished. The calling thread reads and checks the lines and answers the simple methods
 * itself, while tool calls and resource reads go to two worker pools. All answers leave through
 * one queued writer, so they may come back in another order than the requests. A successful
 * initialize has to come before anything but ping and server/discover. When the input ends, the
 * pools are drained first and the writer is closed last.
 */
#include "tasks/mcp/server.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/json/decode.h"
#include "core/json/reader.h"
#include "core/json/write.h"
#include "core/sys/line_queue.h"
#include "core/sys/line_reader.h"
#include "core/sys/memory.h"
#include "core/sys/work_pool.h"

namespace korvat::mcp {
namespace {

using Json = nlohmann::json;

constexpr size_t kReadChunk = 64 * 1024;

// Root members not named here are skipped by the parser, so find() on the message can't see them.
// A new member to be read has to be added to this list.
constexpr std::string_view kMessageKeys[] = {"jsonrpc", "id",     "method",
                                             "params",  "result", "error"};

bool is_blank_line(std::string_view line) {
  // "\r" counts as blank, so an empty line ending in CRLF is ignored too.
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

// JSON-RPC ids are strings or numbers; anything else can't be answered by id.
bool valid_id(const json::Value& id) {
  return id.kind == json::Kind::String || id.kind == json::Kind::Number;
}

RpcError error(int code, std::string message) { return RpcError{code, std::move(message), {}}; }

struct InitializeParams {
  std::string protocol_version;
};

struct CallToolParams {
  std::string name;
  json::Value arguments;  // always an object
  // Where the arguments are in the message read: they are moved out of it
  // once the params have read, not copied.
  const json::Value* arguments_at = nullptr;
};

struct ReadResourceParams {
  std::string uri;
};

json::Value empty_object() {
  json::Value v;
  v.kind = json::Kind::Object;
  return v;
}

std::optional<json::DecodeError> read_arguments(const json::Value& v, CallToolParams& out) {
  if (v.is_null()) return std::nullopt;  // as if absent
  if (!v.is_object()) return json::invalid_type(v, "a map");
  // Keeps just the address. It is valid as long as the parsed message is, so call_tool has to use
  // it before handle_line returns.
  out.arguments_at = &v;
  return std::nullopt;
}

const json::RecordSpec<InitializeParams>& initialize_spec() {
  static const json::RecordSpec<InitializeParams> spec{
      "InitializeRequestParams",
      {json::field<InitializeParams>("protocolVersion", json::Presence::Required,
                                     &InitializeParams::protocol_version, json::read_string)},
      json::Members::SortedLastWins,
      false,
      false};
  return spec;
}

const json::RecordSpec<CallToolParams>& call_tool_spec() {
  static const json::RecordSpec<CallToolParams> spec{
      "CallToolRequestParams",
      {json::field<CallToolParams>("name", json::Presence::Required, &CallToolParams::name,
                                   json::read_string),
       json::Field<CallToolParams>{"arguments", json::Presence::Optional, read_arguments}},
      json::Members::SortedLastWins,
      false,
      false};
  return spec;
}

const json::RecordSpec<ReadResourceParams>& read_resource_spec() {
  static const json::RecordSpec<ReadResourceParams> spec{
      "ReadResourceRequestParams",
      {json::field<ReadResourceParams>("uri", json::Presence::Required, &ReadResourceParams::uri,
                                       json::read_string)},
      json::Members::SortedLastWins,
      false,
      false};
  return spec;
}

RpcError invalid_params(const json::DecodeError& e) {
  return error(kInvalidParams, "Invalid params: " + e.text());
}

// State of one session. The reading thread sets the flags and the requested version; pool threads
// call the handler and send answers. The object therefore has to outlive its pool jobs.
class Session {
 public:
  Session(Handler& handler, const ServeOptions& options)
      : handler_(handler),
        options_(options),
        out_("stdout-writer", options.out_fd),
        tools_("tool-call", options.tool_workers),
        resources_("resource-read", options.resource_workers) {}

  tl::expected<ServeOutcome, std::string> run() {
    read_input();
    // One fixed deadline covers both pools: whatever time the tool calls use up is gone for the
    // resource reads.
    auto deadline = std::chrono::steady_clock::now() + options_.drain_limit;
    bool tools_done = tools_.finish(deadline);
    bool reads_done = resources_.finish(deadline);
    // Closed after the pools, because their jobs queue answers until they finish.
    out_.close();
    // Checked last, so errors already queued for a client that never initialized are still handed
    // to the writer.
    if (!initialized_.load()) return tl::unexpected(std::string(kClosedBeforeInitializeText));
    return ServeOutcome{tools_done && reads_done};
  }

 private:
  // A line over the limit is answered with one parse error and skipped; the
  // lines after it are read as usual. A read failure ends the input.
  void read_input() {
    sys::LineReader in(options_.in_fd, options_.max_line_bytes, kReadChunk);
    std::string line;
    for (;;) {
      auto status = in.next(line);
      // End of input and a read failure stop the loop alike, and run() then drains as usual.
      if (!status || *status == sys::LineReader::Status::End) return;
      if (*status == sys::LineReader::Status::TooLong) {
        // The id is somewhere in the skipped line, so the answer carries null.
        send_error(Json(nullptr), error(kParseError, "Parse error: line too long"));
        continue;
      }
      handle_line_guarded(line);
      // Has to follow the handling, which reads the line through a view.
      sys::drop_long_line(line);
    }
  }

  // Keeps an exception in one line from ending the session. The id may not have been read by then,
  // so the answer has a null one.
  void handle_line_guarded(std::string_view line) {
    try {
      handle_line(line);
    } catch (...) {
      send_error(Json(nullptr), error(kInternalError, "Internal error"));
    }
  }

  void handle_line(std::string_view line) {
    if (is_blank_line(line)) return;
    // What a line may cost is bounded by its length: members outside the
    // message's own are checked and skipped, and arrays or objects that would
    // go over the budget are elided (refused where they are read).
    json::ReadOptions options;
    options.budget = json::budget_for(line.size());
    options.root_keys = kMessageKeys;
    auto parsed = json::parse(line, options);
    if (!parsed) {
      send_error(Json(nullptr), error(kParseError, "Parse error: " + parsed.error().text()));
      return;
    }
    // Kept in a member so call_tool can copy it into its job; the next line read may overwrite it
    // while the job still runs.
    long_line_ = line.size() >= sys::kLongLine;
    json::Value& msg = *parsed;
    // Tested before the object check, so a message over the budget is told that it is too large
    // and not that it has the wrong type.
    if (msg.elided) {
      send_error(Json(nullptr),
                 error(kInvalidRequest, "Invalid Request: " + json::too_large(msg).text()));
      return;
    }
    if (!msg.is_object()) {
      send_error(Json(nullptr), error(kInvalidRequest, "Invalid Request: a message is an object"));
      return;
    }
    const json::Value* method = msg.find("method");
    const json::Value* id = msg.find("id");
    if (method == nullptr) {
      if (id != nullptr && (msg.find("result") != nullptr || msg.find("error") != nullptr)) {
        return;  // a response to a request we never make: nothing to do
      }
      // The sender's id is returned if it is usable. For {"id":7} the error carries 7; for
      // {"id":[7]} or no id it carries null.
      Json rid = (id != nullptr && valid_id(*id)) ? json::to_nlohmann(*id) : Json(nullptr);
      send_error(rid, error(kInvalidRequest, "Invalid Request: the message has no method"));
      return;
    }
    // This comes before the version and type checks, so even a malformed notification, such as
    // {"method":5}, gets no answer.
    if (id == nullptr) return;  // a notification: the program acts on none
    if (!valid_id(*id)) {
      send_error(Json(nullptr),
                 error(kInvalidRequest, "Invalid Request: the id is a string or a number"));
      return;
    }
    // From here on the id is known to be valid, and the errors below carry it so the client can
    // match them to its request.
    Json rid = json::to_nlohmann(*id);
    const json::Value* version = msg.find("jsonrpc");
    if (version == nullptr || !version->is_string() || version->text != "2.0") {
      send_error(rid, error(kInvalidRequest, "Invalid Request: jsonrpc must be \"2.0\""));
      return;
    }
    if (!method->is_string()) {
      send_error(rid, error(kInvalidRequest, "Invalid Request: the method is a string"));
      return;
    }
    json::Value* params = msg.find("params");
    // "params": null is treated as if the member were absent.
    if (params != nullptr && params->is_null()) params = nullptr;
    if (params != nullptr && !params->is_object()) {
      send_error(rid, error(kInvalidParams, "Invalid params: params must be an object"));
      return;
    }
    handle_request(rid, method->text, params);
  }

  // `params` lies in the message read, which is ours to take from.
  void handle_request(const Json& id, const std::string& method, json::Value* params) {
    if (method == "initialize") return initialize(id, params);
    bool initialized = initialized_.load();
    if (method == "server/discover" && !initialized) return send_result(id, discover());
    if (method == "ping" && !initialized) return send_result(id, Json::object());
    if (!initialized) {
      send_error(id,
                 error(kInvalidRequest,
                       "Invalid Request: the session isn't initialized; send initialize first"));
      return;
    }
    if (auto refused = check_meta_version(params)) return send_error(id, *refused);
    if (method == "ping") return send_result(id, Json::object());
    if (method == "server/discover") return send_result(id, discover());
    if (method == "tools/list") return send_result(id, handler_.list_tools());
    if (method == "resources/templates/list") {
      return send_result(id, handler_.list_resource_templates());
    }
    // These features have nothing to offer, but an empty list is an ordinary answer, where falling
    // through would give a method-not-found error.
    if (method == "resources/list") return send_result(id, {{"resources", Json::array()}});
    if (method == "prompts/list") return send_result(id, {{"prompts", Json::array()}});
    if (method == "completion/complete") {
      return send_result(id, {{"completion", {{"values", Json::array()}}}});
    }
    if (method == "tools/call") return call_tool(id, params);
    if (method == "resources/read") return read_resource(id, params);
    send_error(id, error(kMethodNotFound, method));
  }

  // Runs on the reading thread, so no other request is handled meanwhile. Params that don't decode
  // leave the session uninitialized, and the client may try again.
  void initialize(const Json& id, const json::Value* params) {
    if (initialized_.load()) {
      send_error(id, error(kInvalidRequest, "Invalid Request: the session is already initialized"));
      return;
    }
    auto p = json::decode_record(params, initialize_spec());
    if (!p) return send_error(id, invalid_params(p.error()));
    {
      // Pool threads read this string in send_error, hence the lock.
      std::lock_guard lock(mu_);
      requested_version_ = p->protocol_version;
    }
    Json result = handler_.info();
    result["protocolVersion"] = negotiate_version(
        p->protocol_version, handler_.supported_versions(), handler_.default_version());
    send_result(id, std::move(result));
    // Set last: if building the result throws, the session still counts as uninitialized and
    // another initialize is accepted.
    initialized_.store(true);
  }

  Json discover() const {
    Json result = handler_.info();
    result["supportedVersions"] = handler_.supported_versions();
    return result;
  }

  // Refuses a request only when its _meta names a version as a string and that version isn't
  // supported. A missing _meta, a missing version or one of another type passes. The error's data
  // gives the version asked for and the supported ones, so the client can choose again.
  std::optional<RpcError> check_meta_version(const json::Value* params) const {
    if (params == nullptr) return std::nullopt;
    const json::Value* meta = params->find("_meta");
    if (meta == nullptr || !meta->is_object()) return std::nullopt;
    const json::Value* version = meta->find(kProtocolVersionMetaKey);
    if (version == nullptr || !version->is_string()) return std::nullopt;
    auto supported = handler_.supported_versions();
    if (std::find(supported.begin(), supported.end(), version->text) != supported.end()) {
      return std::nullopt;
    }
    RpcError e = error(kUnsupportedProtocolVersion, kUnsupportedVersionText);
    e.data =
        std::make_shared<const Json>(Json{{"requested", version->text}, {"supported", supported}});
    return e;
  }

  void call_tool(const Json& id, json::Value* params) {
    // The starting value holds an empty object, so a call whose arguments are absent or null
    // reaches the handler with {}.
    auto p = json::decode_record(params, call_tool_spec(), CallToolParams{{}, empty_object()});
    if (!p) return send_error(id, invalid_params(p.error()));
    // The arguments lie in `params`, which is ours (the decoder only reads).
    if (p->arguments_at) p->arguments = std::move(*const_cast<json::Value*>(p->arguments_at));
    // The job outlives the message, so the address must not travel with it.
    p->arguments_at = nullptr;
    // The job owns its id and params. An exception from the handler becomes an internal error, so
    // the request still gets its answer.
    tools_.submit([this, id, p = std::move(*p), long_line = long_line_]() mutable {
      RpcResult<Json> r;
      try {
        r = handler_.call_tool(p.name, p.arguments);
      } catch (...) {
        r = tl::unexpected(error(kInternalError, "Internal error"));
      }
      send(id, r);
      if (long_line) {
        // The arguments are dropped before the release is asked for, since memory they still held
        // couldn't be given back. This comes after send(), so the client doesn't wait for it.
        p.arguments = json::Value{};
        sys::release_freed_memory_soon();
      }
    });
  }

  void read_resource(const Json& id, const json::Value* params) {
    auto p = json::decode_record(params, read_resource_spec());
    if (!p) return send_error(id, invalid_params(p.error()));
    // A pool of its own keeps reads from queueing behind slow tool calls.
    resources_.submit([this, id, uri = std::move(p->uri)] {
      RpcResult<Json> r;
      try {
        r = handler_.read_resource(uri);
      } catch (...) {
        r = tl::unexpected(error(kInternalError, "Internal error"));
      }
      send(id, r);
    });
  }

  void send(const Json& id, const RpcResult<Json>& r) {
    if (r) {
      send_result(id, *r);
    } else {
      send_error(id, r.error());
    }
  }

  void send_result(const Json& id, Json result) {
    Json m{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
    std::string line;
    try {
      line = json::to_compact(m);
    } catch (...) {
      // A result that can't be written still gets an answer, so the client
      // isn't left waiting for one.
      return send_error(id, error(kInternalError, "Internal error: the result can't be written"));
    }
    out_.send(std::move(line));
  }

  void send_error(const Json& id, const RpcError& e) {
    int code = e.code;
    // Clients that asked for a later protocol expect a missing resource as invalid params.
    // Translating here lets handlers use one code for all of them.
    if (code == kResourceNotFound && asked_for_later_protocol()) code = kInvalidParams;
    Json err{{"code", code}, {"message", e.message}};
    if (e.data) err["data"] = *e.data;
    Json m{{"jsonrpc", "2.0"}, {"id", id}, {"error", std::move(err)}};
    out_.send(json::to_compact(m));
  }

  // Goes by the version the client requested, not the one negotiated. Before initialize it is
  // empty and the answer is false. The comparison is plain text order, which is also time order
  // for versions written as year-month-day.
  bool asked_for_later_protocol() const {
    std::lock_guard lock(mu_);
    return !requested_version_.empty() &&
           requested_version_ >= std::string_view(kResourceErrorAsInvalidParamsFrom);
  }

  // Called from the reading thread and from several workers at once, so the handler has to allow
  // concurrent calls. It also has to outlive the session.
  Handler& handler_;
  ServeOptions options_;
  std::atomic<bool> initialized_{false};
  bool long_line_ = false;  // the line being handled is a long one (reading thread only)
  mutable std::mutex mu_;
  std::string requested_version_;  // as the client sent it at initialize
  // Destroyed in reverse order: the pools (whose jobs write) before the writer.
  sys::QueueWriter out_;
  sys::WorkPool tools_;
  sys::WorkPool resources_;
};

}  // namespace

// An exact match is needed: asking for "C" when "A" and "B" are supported gives the fallback, even
// if "C" is newer. The fallback itself isn't checked against the list.
std::string negotiate_version(const std::string& requested,
                              const std::vector<std::string>& supported,
                              const std::string& fallback) {
  if (std::find(supported.begin(), supported.end(), requested) != supported.end()) {
    return requested;
  }
  return fallback;
}

tl::expected<ServeOutcome, std::string> serve(Handler& handler, const ServeOptions& options) {
  auto session = std::make_unique<Session>(handler, options);
  auto outcome = session->run();
  // An error outcome means initialize never succeeded. No job can have been submitted then, so
  // destroying the session is fine in that case.
  if (outcome && !outcome->drained) {
    // Work still runs on detached threads that use the session; it must
    // outlive them, and the caller ends the process right away.
    (void)session.release();
  }
  return outcome;
}

}  // namespace korvat::mcp
