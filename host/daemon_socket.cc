#include "host/daemon_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

namespace korvat::daemon {
namespace {

sys::IoResult<sockaddr_un> address(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof(a.sun_path)) {
    return tl::unexpected(
        sys::IoError::custom(sys::IoKind::InvalidInput, "path must be shorter than SUN_LEN"));
  }
  std::memcpy(a.sun_path, path.data(), path.size());
  return a;
}

sys::IoResult<sys::UniqueFd> new_socket() {
  sys::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return tl::unexpected(sys::IoError::last());
  return fd;
}

}  // namespace

sys::IoResult<sys::UniqueFd> connect_unix(const std::string& path) {
  auto a = address(path);
  if (!a) return tl::unexpected(a.error());
  auto fd = new_socket();
  if (!fd) return fd;
  int rc;
  do {
    rc = ::connect(fd->get(), reinterpret_cast<const sockaddr*>(&*a), sizeof(*a));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return tl::unexpected(sys::IoError::last());
  return fd;
}

sys::IoResult<sys::UniqueFd> listen_unix(const std::string& path) {
  auto a = address(path);
  if (!a) return tl::unexpected(a.error());
  auto fd = new_socket();
  if (!fd) return fd;
  mode_t old = ::umask(077);
  int rc = ::bind(fd->get(), reinterpret_cast<const sockaddr*>(&*a), sizeof(*a));
  int err = errno;
  ::umask(old);
  if (rc != 0) return tl::unexpected(sys::IoError::from_errno(err));
  if (::listen(fd->get(), 128) != 0) return tl::unexpected(sys::IoError::last());
  if (::chmod(path.c_str(), 0600) != 0) return tl::unexpected(sys::IoError::last());
  return fd;
}

sys::IoResult<void> send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected(sys::IoError::last());
    if (n == 0)
      return tl::unexpected(
          sys::IoError::custom(sys::IoKind::WriteZero, "failed to write whole buffer"));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace korvat::daemon
