// Stream sockets: Unix-domain connect and listen, whole sends that never
// raise SIGPIPE, and the peer's user. Every descriptor is close-on-exec.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/sys/error.h"
#include "core/sys/fd.h"

namespace korvat::sys {

// Longest Unix socket path that fits the socket address with its final NUL.
inline constexpr size_t kMaxSocketPath = 107;

inline constexpr std::string_view kSocketPathTooLong = "path must be shorter than SUN_LEN";
inline constexpr std::string_view kConnectTimedOut = "connection timed out";

// Connects a stream socket of `family` to `addr`. With a time-out, every
// receive and send on the socket waits at most that long, and so does the
// connect itself (a full Unix listener queue or a silent peer).
IoResult<UniqueFd> connect_stream(int family, const sockaddr* addr, socklen_t len,
                                  std::optional<std::chrono::nanoseconds> timeout = std::nullopt);

IoResult<UniqueFd> connect_unix(const std::string& path,
                                std::optional<std::chrono::nanoseconds> timeout = std::nullopt);

// Binds and listens at `path` under a 077 file-creation mask, then sets the
// file's mode to 0600.
IoResult<UniqueFd> listen_unix(const std::string& path);

// Writes every byte to a socket without raising SIGPIPE; EINTR retried.
IoResult<void> send_all(int fd, std::string_view bytes);

// A close-on-exec duplicate.
IoResult<UniqueFd> dup_fd(int fd);

// The user id of the process at the other end of a Unix-domain socket.
IoResult<uid_t> peer_uid(int fd);

}  // namespace korvat::sys
