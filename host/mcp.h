// The MCP channel relay: the application opens and owns a channel, the helper
// process `korvat-host mcp --channel <id>` attaches as its server side, and
// lines travel between them as notifications. Also the helper itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "core/json/decode.h"
#include "core/json/value.h"

namespace korvat::dispatch {
class Table;
}
namespace korvat::daemon {
struct DaemonState;
}

namespace korvat::mcp {

inline constexpr size_t kMaxChannelsPerClient = 64;
inline constexpr size_t kMaxPendingLines = 256;
// A detached channel also keeps at most this many bytes of pending lines.
inline constexpr size_t kMaxPendingBytes = 64u * 1024 * 1024;

inline constexpr std::string_view kNotAChannelId = "That isn't a channel id";
inline constexpr std::string_view kTooManyChannels =
    "Too many MCP channels are open on this connection";
inline constexpr std::string_view kAlreadyOpen = "That channel is already open";
inline constexpr std::string_view kNoSuchChannel =
    "No such channel: Pelmora didn't open it, or it closed";
inline constexpr std::string_view kHasServer = "That channel already has its server";

// The params of mcp.in, mcp.line and mcp.out.
struct McpLine {
  std::string channel;
  std::string line;
};

// An object {channel, line} (other members ignored) or an array of exactly
// those two; nullptr reads as null and is refused.
json::Decoded<McpLine> read_mcp_line(const json::Value* params);

// 32 to 64 lower-case hexadecimal characters.
bool is_channel_id(std::string_view id);

// Adds mcp.open, mcp.close and mcp.attach.
void register_methods(dispatch::Table& table);

// A notification `method` from `client` carrying `line` (lock held):
// mcp.in from the owner goes to the helper, mcp.line from the helper to the
// owner or to the pending queue, or is held in the helper's record while the
// owner's budget is spent; everything else is dropped.
void relay_notification(daemon::DaemonState& s, uint64_t client, std::string_view method,
                        McpLine line);

// The channel steps of closing a client (lock held).
void on_client_closed(daemon::DaemonState& s, uint64_t client);

// `korvat-host mcp ...`: `args` are the words after "mcp". Returns the exit
// status (usage and error lines printed).
int helper_main(const std::vector<std::string>& args);

}  // namespace korvat::mcp
