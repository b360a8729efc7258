/*
 * Builds the table that maps method names to handlers, and answers requests from it. Each host
 * module adds its own methods to one Table, which then tells a caller which thread a request
 * belongs on and finds the handler to run. Names that aren't declared still get a thread and an
 * error outcome, so a client hears back about them.
 */
#include "host/dispatch.h"

#include <unistd.h>

#include <algorithm>

#include "core/text/utf8.h"
#include "host/daemon.h"
#include "host/engines.h"
#include "host/fsops.h"
#include "host/gitops_handlers.h"
#include "host/lanes.h"
#include "host/mcp.h"
#include "host/paths.h"
#include "host/terminals.h"
#include "host/watches.h"

namespace korvat::dispatch {
namespace {

constexpr uint32_t kProtocol = 1;

Result<rpc::HelloReply> hello(const CallContext& ctx, const rpc::Hello& p) {
  // Only an exact match passes: a client speaking protocol 2 is refused just like one speaking 0.
  if (p.protocol != kProtocol) {
    return tl::unexpected(rpc::RpcError::handler(
        rpc::RpcErrorKind::Unsupported, "This host speaks protocol " + std::to_string(kProtocol) +
                                            ", not " + std::to_string(p.protocol)));
  }
  rpc::HelloReply r;
  r.arch = "x86_64";
  r.daemon_pid = static_cast<uint32_t>(::getpid());
  // The home path may hold bytes that aren't UTF-8, which JSON text can't carry.
  r.home = text::decode_lossy(ctx.daemon.home());
  r.host_version = paths::version();
  r.os = "linux";
  r.protocol = kProtocol;
  return r;
}

}  // namespace

void Table::add_notification(std::string method, Notify handler) {
  // Registering a name again replaces its earlier handler.
  notifications_[std::move(method)] = std::move(handler);
}

const Table::Method* Table::find(std::string_view method) const {
  auto it = methods_.find(std::string(method));
  return it == methods_.end() ? nullptr : &it->second;
}

const Table::Notify* Table::find_notification(std::string_view method) const {
  auto it = notifications_.find(std::string(method));
  return it == notifications_.end() ? nullptr : &it->second;
}

Runs Table::runs(std::string_view method) const {
  if (const Method* m = find(method)) return m->runs;
  // An undeclared "pty.x" goes to the reading thread, while "pty" is too short to match the prefix
  // and gets a call thread.
  return method.substr(0, 4) == "pty." ? Runs::ReadingThread : Runs::CallThread;
}

std::vector<std::string> Table::method_names() const {
  std::vector<std::string> names;
  names.reserve(methods_.size());
  for (const auto& [name, m] : methods_) names.push_back(name);
  // The map's iteration order is unspecified, so sorting makes the list stable.
  std::sort(names.begin(), names.end());
  return names;
}

Table build_table() {
  Table t;
  t.add<rpc::Hello>("host.hello", Runs::ReadingThread, hello);
  terminals::register_methods(t);
  fsops::register_methods(t);
  gitops::register_methods(t);
  mcp::register_methods(t);
  watches::register_methods(t);
  engines::register_methods(t);
  lanes::register_methods(t);
  return t;
}

Outcome dispatch_request(const Table& table, const CallContext& ctx, std::string_view method,
                         const json::Value* params) {
  const Table::Method* m = table.find(method);
  if (!m) {
    return tl::unexpected(
        rpc::RpcError::protocol(std::string(kUnknownMethod) + std::string(method)));
  }
  return m->call(ctx, params);
}

}  // namespace korvat::dispatch
