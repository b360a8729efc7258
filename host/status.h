// The status endpoint: agents post status reports over a Unix socket and the
// daemon forwards them to the client that owns the reporting terminal.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/sys/fd.h"

namespace korvat::daemon {
class Daemon;
}

namespace korvat::status {

inline constexpr std::string_view kAccepted =
    "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kRefused =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

inline constexpr size_t kMaxBody = 4096;
inline constexpr size_t kMaxLine = 8192;       // request line or one header line
inline constexpr size_t kMaxHead = 64 * 1024;  // request line and headers together

struct Limits {
  std::chrono::milliseconds read_timeout{2000};  // each wait for data
  std::chrono::milliseconds deadline{10000};     // the whole request
};

struct StatusRequest {
  std::string body;
  std::optional<std::string> signature;
};

// Reads one request from a connection; nullopt for anything to refuse.
std::optional<StatusRequest> read_request(int fd, const Limits& limits = {});

// The pane id a report claims: an object's string `pane_id` (a second
// `pane_id` refused) or an array of exactly one string.
std::optional<std::string> claim_pane_id(std::string_view body);

// Queues status.event for the client owning the terminal named by the body.
void forward_status(daemon::Daemon& d, const std::string& body,
                    const std::optional<std::string>& signature);

// Reads, forwards and answers one connection, then closes it.
void handle_connection(daemon::Daemon& d, sys::UniqueFd conn, const Limits& limits = {});

// Body of the "status" thread: accepts on `listener` until the process ends.
void serve_endpoint(daemon::Daemon& d, sys::UniqueFd listener);

}  // namespace korvat::status
