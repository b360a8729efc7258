/*
 * Wraps read and write so that interrupted calls are retried and other failures come back as
 * IoError. write_all loops until the whole buffer is out and read_to_end until end of file, while
 * read_some returns after one successful read, possibly with fewer bytes than asked for.
 */
#include "core/sys/io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/sys/fd.h"

namespace korvat::sys {

IoResult<void> write_all(int fd, std::string_view bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(IoError::last());
    }
    // No progress and no errno to report, so trying again could loop forever.
    if (n == 0)
      return tl::unexpected(IoError::custom(IoKind::WriteZero, "failed to write whole buffer"));
    off += static_cast<size_t>(n);
  }
  return {};
}

IoResult<size_t> read_some(int fd, char* into, size_t max) {
  for (;;) {
    ssize_t n = ::read(fd, into, max);
    // Zero is a result, not an error: it is what read gives at end of file.
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return tl::unexpected(IoError::last());
  }
}

IoResult<std::string> read_some(int fd, size_t max) {
  std::string buf(max, '\0');
  auto n = read_some(fd, buf.data(), max);
  if (!n) return tl::unexpected(n.error());
  // Drops the unread zero bytes, so the size is the count read.
  buf.resize(*n);
  return buf;
}

IoResult<std::string> read_to_end(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(IoError::last());
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

IoResult<std::string> read_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return tl::unexpected(IoError::last());
  return read_to_end(fd.get());
}

}  // namespace korvat::sys
