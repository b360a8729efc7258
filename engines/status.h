// The status event a pane's hook reports, and the signed HTTP requests that
// carry it (and the pane command's run request) to the pane's endpoint.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvat::hook {

enum class StatusKind : uint8_t { Working, Waiting, Done, Idle, Failed, Title, Session };
enum class WaitReason : uint8_t { Approval, Question, Input };

std::string_view kind_name(StatusKind kind);
std::string_view reason_name(WaitReason reason);

// Members are written in this order, and only when set.
struct StatusPayload {
  std::optional<std::string> tool;
  std::optional<std::string> session_id;
  std::optional<std::string> title;
  std::optional<WaitReason> reason;
  std::optional<std::string> transcript_path;
  std::vector<std::string> paths;
  bool prompt = false;

  friend bool operator==(const StatusPayload&, const StatusPayload&) = default;
};

struct StatusEvent {
  uint32_t v = 1;
  std::string pane_id;
  StatusKind event = StatusKind::Working;
  int64_t ts = 0;
  StatusPayload payload;

  friend bool operator==(const StatusEvent&, const StatusEvent&) = default;
};

inline constexpr std::string_view kStatusPath = "/v1/status";
inline constexpr std::string_view kRunPath = "/v1/run";
inline constexpr std::string_view kSignatureHeader = "x-korvat-signature";

// Appends `text` (valid UTF-8) as a JSON string literal: quote and backslash
// escaped, U+0000..U+001F as \b \t \n \f \r or \u00xx, everything else as is.
void append_json_string(std::string& out, std::string_view text);
// Appends the member "ts":<ts> (no separator before it).
void write_ts_field(std::string& out, int64_t ts);

// The compact JSON body of a status request.
std::string status_body(const StatusEvent& event);

// "sha256=" + the lower-case hex HMAC-SHA256 of `body` keyed by `secret`.
std::string sign(std::string_view secret, std::string_view body);

// A whole POST request to `path` carrying `body`, signed with `secret`.
std::string signed_request(std::string_view path, std::string_view secret, std::string_view body);

// The whole status request for `event`.
std::string status_request(const StatusEvent& event, std::string_view secret);

}  // namespace korvat::hook
