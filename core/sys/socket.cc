/*
 * Wraps the socket system calls, reporting failures as IoError values and holding new descriptors
 * in UniqueFd. connect_unix and listen_unix build the address first, so a path that is too long
 * fails before a socket is opened. connect_unix then goes through connect_stream, which sets the
 * time-outs before it connects. Nothing is kept between calls, but listen_unix changes the
 * process-wide umask for a moment.
 */
#include "core/sys/socket.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace korvat::sys {
namespace {

// Splits whole microseconds into seconds and the rest: 1.5 s gives {1, 500000}, while 500 ns
// truncates to 0 and is raised to 1 microsecond.
timeval to_timeval(std::chrono::nanoseconds timeout) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  // A zero time-out would mean "wait for ever" to the socket layer.
  if (us <= 0) us = 1;
  return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

IoResult<void> set_timeouts(int fd, std::chrono::nanoseconds timeout) {
  timeval tv = to_timeval(timeout);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    return tl::unexpected(IoError::last());
  }
  return {};
}

struct UnixAddress {
  sockaddr_un addr{};
  socklen_t len = 0;
};

// The address counts the path's final NUL; an empty path leaves the address
// without a name, which the system refuses as it should.
IoResult<UnixAddress> unix_address(const std::string& path) {
  UnixAddress a;
  a.addr.sun_family = AF_UNIX;
  if (path.size() > kMaxSocketPath) {
    return tl::unexpected(IoError::custom(IoKind::InvalidInput, std::string(kSocketPathTooLong)));
  }
  std::memcpy(a.addr.sun_path, path.data(), path.size());
  // The structure starts zeroed, so the byte after the copied path is already the NUL counted
  // here: a 10-byte path gives the offset of sun_path plus 11.
  a.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() +
                                 (path.empty() ? 0 : 1));
  return a;
}

IoResult<UniqueFd> new_socket(int family) {
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return tl::unexpected(IoError::last());
  return fd;
}

}  // namespace

IoResult<UniqueFd> connect_stream(int family, const sockaddr* addr, socklen_t len,
                                  std::optional<std::chrono::nanoseconds> timeout) {
  auto fd = new_socket(family);
  if (!fd) return fd;
  // Set before connecting because the send time-out also bounds a blocking connect.
  if (timeout) {
    if (auto r = set_timeouts(fd->get(), *timeout); !r) return tl::unexpected(r.error());
  }
  int rc;
  do {
    rc = ::connect(fd->get(), addr, len);
  } while (rc != 0 && errno == EINTR && !timeout);
  if (rc != 0) {
    int e = errno;
    // A connect that runs out of time shows up as EINPROGRESS for TCP and as EAGAIN for a Unix
    // socket.
    if (timeout && (e == EINPROGRESS || e == EAGAIN)) {
      return tl::unexpected(IoError::custom(IoKind::TimedOut, std::string(kConnectTimedOut)));
    }
    return tl::unexpected(IoError::from_errno(e));
  }
  return fd;
}

IoResult<UniqueFd> connect_unix(const std::string& path,
                                std::optional<std::chrono::nanoseconds> timeout) {
  auto a = unix_address(path);
  if (!a) return tl::unexpected(a.error());
  return connect_stream(AF_UNIX, reinterpret_cast<const sockaddr*>(&a->addr), a->len, timeout);
}

IoResult<UniqueFd> listen_unix(const std::string& path) {
  auto a = unix_address(path);
  if (!a) return tl::unexpected(a.error());
  auto fd = new_socket(AF_UNIX);
  if (!fd) return fd;
  // bind creates the socket file, so the mask must be in place before it. The mask belongs to the
  // whole process: files other threads create before it is restored get it too.
  mode_t old = ::umask(077);
  int rc = ::bind(fd->get(), reinterpret_cast<const sockaddr*>(&a->addr), a->len);
  // Saved at once, before later calls can change errno.
  int err = errno;
  ::umask(old);
  if (rc != 0) return tl::unexpected(IoError::from_errno(err));
  if (::listen(fd->get(), 128) != 0) return tl::unexpected(IoError::last());
  if (::chmod(path.c_str(), 0600) != 0) return tl::unexpected(IoError::last());
  return fd;
}

IoResult<void> send_all(int fd, std::string_view bytes) {
  // A send may take only part of the bytes, so the loop goes on with the rest. Empty input
  // succeeds without a send; after an error, earlier parts may already have gone out.
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected(IoError::last());
    if (n == 0) {
      return tl::unexpected(IoError::custom(IoKind::WriteZero, "failed to write whole buffer"));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

IoResult<UniqueFd> dup_fd(int fd) {
  UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!copy) return tl::unexpected(IoError::last());
  return copy;
}

IoResult<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return tl::unexpected(IoError::last());
  }
  return cred.uid;
}

}  // namespace korvat::sys
