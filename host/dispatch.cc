#include "host/dispatch.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/text/utf8.h"
#include "host/daemon.h"
#include "host/fsops.h"
#include "host/mcp.h"
#include "host/paths.h"
#include "host/rpc_params.h"
#include "host/rpc_results.h"
#include "host/terminals.h"

namespace korvat::dispatch {
namespace {

constexpr uint32_t kProtocol = 1;

Outcome hello(const CallContext& ctx, const json::Value* params) {
  auto p = rpc::read_params<rpc::Hello>(params);
  if (!p) return tl::unexpected(p.error());
  if (p->protocol != kProtocol) {
    return tl::unexpected(rpc::RpcError::handler(
        rpc::RpcErrorKind::Unsupported, "This host speaks protocol " + std::to_string(kProtocol) +
                                            ", not " + std::to_string(p->protocol)));
  }
  rpc::HelloReply r;
  r.arch = "x86_64";
  r.daemon_pid = static_cast<uint32_t>(::getpid());
  r.home = text::decode_lossy(ctx.daemon.home());
  r.host_version = paths::version();
  r.os = "linux";
  r.protocol = kProtocol;
  return rpc::write_result(r);
}

}  // namespace

void Table::add(std::string method, Handler h) { handlers_[std::move(method)] = std::move(h); }

const Handler* Table::find(std::string_view method) const {
  auto it = handlers_.find(std::string(method));
  return it == handlers_.end() ? nullptr : &it->second;
}

Table build_table() {
  Table t;
  t.add("host.hello", hello);
  terminals::register_methods(t);
  fsops::register_methods(t);
  mcp::register_methods(t);
  return t;
}

Outcome dispatch_request(const Table& table, const CallContext& ctx, std::string_view method,
                         const json::Value* params) {
  const Handler* h = table.find(method);
  if (!h)
    return tl::unexpected(
        rpc::RpcError::protocol(std::string(kUnknownMethod) + std::string(method)));
  return (*h)(ctx, params);
}

bool runs_on_reading_thread(std::string_view method) {
  return method == "host.hello" || method.substr(0, 4) == "pty.";
}

}  // namespace korvat::dispatch
