// `pelmora run [--] <command>`: asks the application, through the pane's
// endpoint, to run a command for the pane, and relays the output and status.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/sys/error.h"
#include "engines/client.h"

namespace korvat::hook {

inline constexpr std::string_view kRunUsage = "usage: pelmora run [--] <command>\n";
inline constexpr std::string_view kRunArgsNotUtf8 = "pelmora: arguments must be UTF-8 text\n";
inline constexpr std::string_view kRunNotInPane =
    "pelmora: pelmora run works in agent panes in Pelmora\n";
inline constexpr std::string_view kRunUnreachable =
    "pelmora: Pelmora isn't running, or this pane can't reach it\n";
inline constexpr std::string_view kRunExpired =
    "pelmora: this pane's link to Pelmora has expired. Restart the agent\n";
inline constexpr std::string_view kRunCutMarker = "[\u2026 earlier output cut]\n";

inline constexpr std::chrono::seconds kRunTimeout{2700};
inline constexpr size_t kRunReplyCap = 196608;

struct RunRequest {
  std::string pane_id;
  std::string cwd;
  std::vector<std::string> argv;
  int64_t ts = 0;
  std::string nonce;
};

struct RunReply {
  bool cut = false;
  std::string output;
  std::optional<int32_t> exit_code;
  std::optional<std::string> error;
};

// What the pane command writes and the status it ends with.
struct Outcome {
  std::string out;
  std::string err;
  int status = 0;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

std::string run_body(const RunRequest& request);
std::string run_request(const RunRequest& request, std::string_view secret);

// nullopt when the body isn't a RunReply.
std::optional<RunReply> decode_run_reply(std::string_view body);

// The command words after "run" (and one "--"), or the outcome that refuses
// the command line.
std::variant<std::vector<std::string>, Outcome> parse_run_args(
    const std::vector<std::string_view>& args);

// The process status for a reply's exit code: its low eight bits, except that
// a failure whose low bits happen to be 0 (256, -256) stays a failure.
int exit_status_for(int32_t exit_code);

// What the pane command does with the result of its post.
Outcome reply_outcome(const sys::IoResult<Reply>& reply);

// The whole pane command; returns the exit status.
int run_command(int argc, char** argv);

}  // namespace korvat::hook
