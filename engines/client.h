// A tiny blocking HTTP client: one prepared request to a Unix-domain socket or
// a loopback TCP address, one reply read up to a cap, its status code.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/sys/error.h"
#include "core/sys/socket.h"

namespace korvat::hook {

inline constexpr std::string_view kBadUrl = "status url";
inline constexpr std::string_view kNotLoopback = "status url must be loopback";
inline constexpr std::string_view kNoStatusLine = "no status line";

using sys::kMaxSocketPath;

struct UnixTarget {
  std::string path;
};
struct TcpTarget {
  sockaddr_storage addr{};
  socklen_t len = 0;
};
using Target = std::variant<UnixTarget, TcpTarget>;

// "unix://<path>" or "http://<loopback address>:<port>[/...]".
sys::IoResult<Target> parse_url(std::string_view url);

// Where the reply's head ends: just past the first "\r\n\r\n", or the size
// of the reply when it holds none.
size_t find_head_end(std::string_view reply);

// The second white-space separated word of the head, as a 16-bit status.
sys::IoResult<uint16_t> parse_status(std::string_view head);

struct Reply {
  uint16_t status = 0;
  std::string body;
};

// Sends `request` whole, reads at most `cap` reply bytes until the peer
// closes, and splits off the status. Every step waits at most `timeout`.
sys::IoResult<Reply> post(std::string_view url, std::string_view request,
                          std::chrono::nanoseconds timeout, size_t cap);

}  // namespace korvat::hook
