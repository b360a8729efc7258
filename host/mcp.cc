#include "host/mcp.h"

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/sys/line_queue.h"
#include "host/daemon.h"
#include "host/dispatch.h"
#include "host/rpc.h"
#include "host/rpc_params.h"

namespace korvat::mcp {
namespace {

using daemon::DaemonState;
using daemon::McpChannelState;
using rpc::RpcError;
using rpc::RpcErrorKind;

const json::RecordSpec<McpLine>& line_spec() {
  static const json::RecordSpec<McpLine> spec{
      "McpLine",
      {
          json::field<McpLine>("channel", json::Presence::Required, &McpLine::channel,
                               json::read_string),
          json::field<McpLine>("line", json::Presence::Required, &McpLine::line, json::read_string),
      },
  };
  return spec;
}

using Result = dispatch::Result<void>;

Result refuse(std::string_view message) {
  return tl::unexpected(RpcError::handler(RpcErrorKind::Invalid, std::string(message)));
}

std::string line_note(std::string_view method, const std::string& channel,
                      const std::string& line) {
  return rpc::notification_line(method, nlohmann::json{{"channel", channel}, {"line", line}});
}

size_t channels_owned_by(const DaemonState& s, uint64_t client) {
  size_t n = 0;
  for (const auto& [id, ch] : s.mcp_channels) n += ch.owner == client ? 1 : 0;
  return n;
}

Result open(DaemonState& s, uint64_t caller, const rpc::McpChannel& p) {
  const std::string& channel = p.channel;
  auto it = s.mcp_channels.find(channel);
  if (it == s.mcp_channels.end()) {
    if (channels_owned_by(s, caller) >= kMaxChannelsPerClient) return refuse(kTooManyChannels);
    s.mcp_channels[channel] = McpChannelState{caller, std::nullopt, std::nullopt, 0, p.keep};
    return {};
  }
  McpChannelState& ch = it->second;
  if (!p.keep || !ch.keep || !ch.pending || ch.handing_over) return refuse(kAlreadyOpen);
  // Take-over: the queued lines reach the new owner before its reply does,
  // handed over by hand_over() within the owner's budget.
  ch.owner = caller;
  ch.handing_over = true;
  ch.helper_left = false;
  return {};
}

// The waiting lines of a channel `caller` took over go to it while its budget
// allows, the rest wait here for it to drain, so that however many channels
// it takes over at once its queue never fills with their lines. Ends once
// every line is handed over, or when the channel changed hands or the caller
// went: the lines not handed over stay queued in the channel.
void hand_over(daemon::Daemon& d, uint64_t caller, const std::string& channel) {
  constexpr auto kRecheck = std::chrono::milliseconds(200);
  for (;;) {
    std::shared_ptr<sys::LineTally> spent;
    {
      auto l = d.lock();
      DaemonState& s = d.state();
      auto it = s.mcp_channels.find(channel);
      if (it == s.mcp_channels.end() || it->second.owner != caller || !it->second.handing_over) {
        return;
      }
      McpChannelState& ch = it->second;
      while (!ch.pending->empty() && !(spent = daemon::spent_budget(s, caller))) {
        // Within the budget, so only a caller that is closing refuses it.
        if (daemon::send_within_budget(s, caller,
                                       line_note("mcp.out", channel, ch.pending->front())) !=
            daemon::Budgeted::Queued) {
          ch.handing_over = false;  // the channel is detached again
          return;
        }
        ch.pending_bytes -= ch.pending->front().size();
        ch.pending->pop_front();
      }
      if (ch.pending->empty()) {
        ch.pending.reset();
        ch.pending_bytes = 0;
        ch.handing_over = false;
        if (std::exchange(ch.helper_left, false)) {
          daemon::send_to_client(
              s, caller,
              rpc::notification_line("mcp.closed", nlohmann::json{{"channel", channel}}));
        }
        return;
      }
    }
    spent->wait_while_over(daemon::kClientBudget, std::chrono::steady_clock::now() + kRecheck);
  }
}

Result attach(DaemonState& s, uint64_t caller, const rpc::McpChannel& p) {
  auto it = s.mcp_channels.find(p.channel);
  if (it == s.mcp_channels.end()) return refuse(kNoSuchChannel);
  if (it->second.helper || it->second.owner == caller) return refuse(kHasServer);
  it->second.helper = caller;
  return {};
}

Result close(DaemonState& s, uint64_t caller, const rpc::McpChannel& p) {
  auto it = s.mcp_channels.find(p.channel);
  if (it == s.mcp_channels.end() || it->second.owner != caller) return {};
  std::optional<uint64_t> helper = it->second.helper;
  s.mcp_channels.erase(it);
  if (helper) daemon::remove_client(s, *helper);
  return {};
}

// Runs one channel step under the daemon lock for a caller still connected.
template <Result (*Step)(DaemonState&, uint64_t, const rpc::McpChannel&)>
Result on_channels(const dispatch::CallContext& ctx, const rpc::McpChannel& p) {
  if (!is_channel_id(p.channel)) return refuse(kNotAChannelId);
  auto l = ctx.daemon.lock();
  DaemonState& s = ctx.daemon.state();
  // The caller went away (or is going) while this call waited: its answer is
  // dropped, and a channel naming it as owner or helper could never be
  // closed or reused.
  auto caller = s.clients.find(ctx.client_id);
  if (caller == s.clients.end() || caller->second.closing) return {};
  return Step(s, ctx.client_id, p);
}

Result on_open(const dispatch::CallContext& ctx, const rpc::McpChannel& p) {
  Result r = on_channels<open>(ctx, p);
  if (r) hand_over(ctx.daemon, ctx.client_id, p.channel);
  return r;
}

// mcp.in and mcp.line from a client: unreadable ones are dropped.
void relay(const dispatch::CallContext& ctx, std::string_view method, const json::Value* params) {
  auto line = read_mcp_line(params);
  if (!line) return;
  auto l = ctx.daemon.lock();
  relay_notification(ctx.daemon.state(), ctx.client_id, method, std::move(*line));
}

// A helper's line for an owner whose budget is spent waits in the helper's
// record, and the helper's reading thread reads nothing more until it has
// gone (daemon::HeldLine): the helper's socket fills and holds the agent.
// Asked before the line is queued, so that however many helpers an owner
// has, at most one of their lines passes its budget.
bool hold_back(DaemonState& s, uint64_t helper, uint64_t owner, McpLine& line) {
  auto spent = daemon::spent_budget(s, owner);
  auto h = s.clients.find(helper);
  if (!spent || h == s.clients.end()) return false;
  h->second.held =
      daemon::HeldLine{std::move(spent), [helper, line = std::move(line)](DaemonState& st) mutable {
                         relay_notification(st, helper, "mcp.line", std::move(line));
                       }};
  return true;
}

void queue_pending(McpChannelState& ch, std::string line) {
  auto& q = *ch.pending;
  // Oldest lines go first, both to stay within the line count and the bytes.
  while (!q.empty() &&
         (q.size() >= kMaxPendingLines || ch.pending_bytes + line.size() > kMaxPendingBytes)) {
    ch.pending_bytes -= q.front().size();
    q.pop_front();
  }
  ch.pending_bytes += line.size();
  q.push_back(std::move(line));
}

std::vector<std::string> ids_where(const DaemonState& s,
                                   const std::function<bool(const McpChannelState&)>& pred) {
  std::vector<std::string> ids;
  for (const auto& [id, ch] : s.mcp_channels) {
    if (pred(ch)) ids.push_back(id);
  }
  return ids;
}

}  // namespace

json::Decoded<McpLine> read_mcp_line(const json::Value* params) {
  return json::decode_record(params, line_spec());
}

bool is_channel_id(std::string_view id) {
  if (id.size() < 32 || id.size() > 64) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

void register_methods(dispatch::Table& table) {
  using dispatch::Runs;
  table.add<rpc::McpChannel>("mcp.open", Runs::CallThread, on_open);
  table.add<rpc::McpChannel>("mcp.close", Runs::CallThread, on_channels<close>);
  table.add<rpc::McpChannel>("mcp.attach", Runs::CallThread, on_channels<attach>);
  for (std::string_view m : {"mcp.in", "mcp.line"}) {
    table.add_notification(std::string(m),
                           [m](const dispatch::CallContext& ctx, const json::Value* params) {
                             relay(ctx, m, params);
                           });
  }
}

void relay_notification(DaemonState& s, uint64_t client, std::string_view method, McpLine line) {
  auto it = s.mcp_channels.find(line.channel);
  if (it == s.mcp_channels.end()) return;
  McpChannelState& ch = it->second;
  if (method == "mcp.in") {
    if (ch.owner != client || !ch.helper) return;
    daemon::send_to_client(s, *ch.helper, line_note("mcp.line", line.channel, line.line));
  } else if (method == "mcp.line") {
    if (!ch.helper || *ch.helper != client) return;
    if (ch.pending && !ch.handing_over) {
      queue_pending(ch, std::move(line.line));
    } else if (hold_back(s, client, ch.owner, line)) {
      return;
    } else if (ch.handing_over) {
      // Behind the lines being handed over, none dropped.
      ch.pending_bytes += line.line.size();
      ch.pending->push_back(std::move(line.line));
    } else {
      daemon::send_within_budget(s, ch.owner, line_note("mcp.out", line.channel, line.line));
    }
  }
}

void on_client_closed(DaemonState& s, uint64_t client) {
  // Each id is looked up again: sending below may close other clients, which
  // changes the table.
  for (const auto& id : ids_where(s, [&](const auto& ch) { return ch.owner == client; })) {
    auto it = s.mcp_channels.find(id);
    if (it == s.mcp_channels.end() || it->second.owner != client) continue;
    if (it->second.keep) {
      if (!it->second.pending) it->second.pending.emplace();  // lines queued meanwhile stay
      it->second.handing_over = false;
      continue;
    }
    std::optional<uint64_t> helper = it->second.helper;
    s.mcp_channels.erase(it);
    if (helper) daemon::remove_client(s, *helper);
  }
  for (const auto& id : ids_where(s, [&](const auto& ch) {
         return ch.helper == client && ch.pending && !ch.handing_over;
       })) {
    s.mcp_channels.erase(id);
  }
  for (const auto& id : ids_where(s, [&](const auto& ch) { return ch.helper == client; })) {
    auto it = s.mcp_channels.find(id);
    if (it == s.mcp_channels.end() || it->second.helper != client) continue;
    it->second.helper.reset();
    if (it->second.handing_over) {
      it->second.helper_left = true;  // told once its last lines are handed over
      continue;
    }
    uint64_t owner = it->second.owner;
    daemon::send_to_client(s, owner,
                           rpc::notification_line("mcp.closed", nlohmann::json{{"channel", id}}));
  }
}

}  // namespace korvat::mcp
