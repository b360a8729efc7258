/*
 * Opens a pseudo-terminal pair and moves bytes through its master end. open_pty makes the master
 * non-blocking, and the loops below depend on that: they read or write until EAGAIN and wait in
 * poll instead. write_input alternates write_input_now with wait_input_room, looking at the stop
 * flag before each attempt.
 */
#include "core/sys/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace korvat::sys {
namespace {

IoError openpty_error(int err) {
  return IoError::custom(kind_of_errno(err), "failed to openpty: " + os_error_text(err));
}

// False covers a timeout and a failed poll alike, with revents set to 0 in both cases.
bool wait_ready(int fd, short events, int timeout_ms, short& revents) {
  pollfd p{fd, events, 0};
  int r = ::poll(&p, 1, timeout_ms);
  revents = r > 0 ? p.revents : 0;
  return r > 0;
}

}  // namespace

IoResult<PtyPair> open_pty(uint16_t rows, uint16_t cols) {
  PtyPair pair;
  // O_NOCTTY keeps the terminal from becoming the caller's own controlling terminal.
  pair.master.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!pair.master) return tl::unexpected(openpty_error(errno));
  // The slave can't be opened while it is locked, so this comes before the open below.
  if (::grantpt(pair.master.get()) < 0 || ::unlockpt(pair.master.get()) < 0) {
    return tl::unexpected(openpty_error(errno));
  }
  char name[128];
  // ptsname_r returns its error number, while the calls around it leave theirs in errno.
  if (int err = ::ptsname_r(pair.master.get(), name, sizeof name)) {
    return tl::unexpected(openpty_error(err));
  }
  pair.slave.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!pair.slave) return tl::unexpected(openpty_error(errno));
  winsize ws{rows, cols, 0, 0};
  if (::ioctl(pair.master.get(), TIOCSWINSZ, &ws) < 0) return tl::unexpected(openpty_error(errno));
  int flags = ::fcntl(pair.master.get(), F_GETFL);
  if (flags < 0 || ::fcntl(pair.master.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    return tl::unexpected(openpty_error(errno));
  }
  return pair;
}

IoResult<void> set_window_size(int master, uint16_t rows, uint16_t cols) {
  winsize ws{rows, cols, 0, 0};
  if (::ioctl(master, TIOCSWINSZ, &ws) < 0) return tl::unexpected(IoError::last());
  return {};
}

// A max of 0 returns 0 at once, which looks the same as the end of output.
IoResult<size_t> read_output(int master, char* into, size_t max, int wake) {
  size_t got = 0;
  while (got < max) {
    ssize_t n = ::read(master, into + got, max - got);
    if (n > 0) {
      // The terminal hands its output over a few KiB at a time; what it has
      // ready already is taken too, so a fast writer's output comes in large
      // chunks while a slow one's still comes at once.
      got += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Nothing more now, the end or a failure: what was read goes first, and
    // the next call meets the end or the failure again.
    if (got > 0 || n == 0) break;
    if (errno == EIO) break;
    if (errno != EAGAIN) return tl::unexpected(IoError::last());
    // Nothing has been read at this point, so leaving on a readable wake returns 0. An interrupted
    // poll goes back to the read.
    pollfd p[2] = {{master, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(p, wake >= 0 ? 2 : 1, -1) > 0 && wake >= 0 && (p[1].revents & POLLIN)) break;
  }
  return got;
}

IoResult<std::string> read_output(int master, size_t max) {
  std::string buf(max, '\0');
  auto n = read_output(master, buf.data(), max);
  if (!n) return tl::unexpected(n.error());
  buf.resize(*n);
  return buf;
}

IoResult<size_t> write_input_now(int master, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(master, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    // A write of 0 bytes sets no errno, so it gets an error of its own before the errno checks.
    if (n == 0) return tl::unexpected(IoError::from_errno(EPIPE));
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return tl::unexpected(IoError::last());
    break;
  }
  return done;
}

// True means "try again", not "there is room": a timeout gives true as well. A hang-up counts only
// without POLLOUT; with both set, the next write finds out.
bool wait_input_room(int master, int poll_ms) {
  short revents = 0;
  return !(wait_ready(master, POLLOUT, poll_ms, revents) && (revents & (POLLHUP | POLLERR)) &&
           !(revents & POLLOUT));
}

IoResult<void> write_input(int master, std::string_view bytes, const std::atomic<bool>& stop,
                           int poll_ms) {
  while (!bytes.empty()) {
    // Checked before the first write too, so a stop already set sends nothing.
    if (stop.load()) return tl::unexpected(IoError::from_errno(EPIPE));
    auto n = write_input_now(master, bytes);
    if (!n) return tl::unexpected(n.error());
    // If 4 of 10 bytes were taken, the next pass offers the remaining 6; if none were, the view
    // stays as it is.
    bytes.remove_prefix(*n);
    if (bytes.empty()) break;
    // A hang-up noticed while waiting gives EIO, where a stop gives EPIPE.
    if (!wait_input_room(master, poll_ms)) return tl::unexpected(IoError::from_errno(EIO));
  }
  return {};
}

}  // namespace korvat::sys
