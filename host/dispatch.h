// The method table: each request's method picks its handler by exact name.
// Handlers get the raw params (nullptr when absent) and read their record
// with rpc::read_params, which gives the "Bad parameters: " refusal.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <unordered_map>

#include "core/json/value.h"
#include "host/rpc.h"

namespace korvat::daemon {
class Daemon;
}

namespace korvat::dispatch {

struct CallContext {
  daemon::Daemon& daemon;
  uint64_t client_id;
};

using Outcome = rpc::Outcome;  // result value (may be null) or error
using Handler = std::function<Outcome(const CallContext&, const json::Value* params)>;

class Table {
 public:
  void add(std::string method, Handler h);
  // nullptr when the method is not in the table.
  const Handler* find(std::string_view method) const;

 private:
  std::unordered_map<std::string, Handler> handlers_;
};

inline constexpr std::string_view kUnknownMethod = "Unknown method ";

// The full table of this daemon: host.hello, the terminal, file and MCP
// methods (and whatever else registers itself here).
Table build_table();

// Runs one request. Called without the daemon lock.
Outcome dispatch_request(const Table& table, const CallContext& ctx, std::string_view method,
                         const json::Value* params);

// True for the methods that run on the connection's reading thread, in
// arrival order: "host.hello" and every name whose first four bytes are "pty.".
bool runs_on_reading_thread(std::string_view method);

}  // namespace korvat::dispatch
