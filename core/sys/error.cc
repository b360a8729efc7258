/*
 * Turns errno values into IoError values and readable text. from_errno and last keep the number
 * and derive the kind from it, while custom stores 0, which tells text() to use the stored
 * message.
 */
#include "core/sys/error.h"

#include <cerrno>
#include <cstring>

namespace korvat::sys {

std::string os_error_text(int errnum) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* s = ::strerror_r(errnum, buf, sizeof buf);
  return std::string(s) + " (os error " + std::to_string(errnum) + ")";
}

IoKind kind_of_errno(int e) {
  switch (e) {
    case ENOENT:
      return IoKind::NotFound;
    case EACCES:
    case EPERM:
      return IoKind::PermissionDenied;
    case EEXIST:
      return IoKind::AlreadyExists;
    case EINVAL:
      return IoKind::InvalidInput;
    case ETIMEDOUT:
    // A non-blocking call with nothing ready therefore also reports TimedOut.
    case EAGAIN:
      return IoKind::TimedOut;
    case EINTR:
      return IoKind::Interrupted;
    case EPIPE:
      return IoKind::BrokenPipe;
    case EISDIR:
      return IoKind::IsADirectory;
    case ENOTDIR:
      return IoKind::NotADirectory;
    default:
      return IoKind::Other;
  }
}

std::string IoError::text() const { return errnum != 0 ? os_error_text(errnum) : message; }

IoError IoError::from_errno(int e) { return IoError{e, kind_of_errno(e), {}}; }

// Call it straight after the failing call, before anything else can change errno.
IoError IoError::last() { return from_errno(errno); }

IoError IoError::custom(IoKind kind, std::string message) {
  return IoError{0, kind, std::move(message)};
}

}  // namespace korvat::sys
