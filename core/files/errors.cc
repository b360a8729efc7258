/*
 * Turns file errors into the sentences a user reads and sorts I/O errors into groups. A FilesError
 * is shown by its kind, and one that wraps a PathError leaves the whole wording to it. The three
 * functions at the end share one rule: a nonzero errnum decides alone, and the kind field counts
 * only when errnum is zero. The wordings for numbers and for kinds are kept in two separate
 * switches, so a text they share has to be changed in both.
 */
#include "core/files/errors.h"

#include <cerrno>

namespace korvat::files {
namespace {

// EPERM and EACCES share a text, as do ENOSYS and ENOTSUP. The views point at string literals, so
// they outlive the call.
std::string_view errno_kind_text(int e) {
  switch (e) {
    case ENOENT:
      return "entity not found";
    case EPERM:
    case EACCES:
      return "permission denied";
    case EEXIST:
      return "entity already exists";
    case ENOTDIR:
      return "not a directory";
    case EISDIR:
      return "is a directory";
    case ENOTEMPTY:
      return "directory not empty";
    case ELOOP:
      return "filesystem loop or indirection limit (e.g. symlink loop)";
    case ENAMETOOLONG:
      return "invalid filename";
    case EROFS:
      return "read-only filesystem or storage medium";
    case ENOSPC:
      return "no storage space";
    case EDQUOT:
      return "quota exceeded";
    case EFBIG:
      return "file too large";
    case EXDEV:
      return "cross-device link or rename";
    case EMLINK:
      return "too many links";
    case EBUSY:
      return "resource busy";
    case ETXTBSY:
      return "executable file busy";
    case ESTALE:
      return "stale network file handle";
    case EINVAL:
      return "invalid input parameter";
    case EINTR:
      return "operation interrupted";
    case ENOMEM:
      return "out of memory";
    case EAGAIN:
      return "operation would block";
    case ENOSYS:
    case ENOTSUP:
      return "unsupported";
    case ECONNREFUSED:
      return "connection refused";
    case ECONNRESET:
      return "connection reset";
    case EPIPE:
      return "broken pipe";
    case ETIMEDOUT:
      return "timed out";
    default:
      return "uncategorized error";
  }
}

// Errors made by the program itself carry a kind but no number.
std::string_view custom_kind_text(sys::IoKind k) {
  using sys::IoKind;
  switch (k) {
    case IoKind::NotFound:
      return "entity not found";
    case IoKind::PermissionDenied:
      return "permission denied";
    case IoKind::AlreadyExists:
      return "entity already exists";
    case IoKind::InvalidInput:
      return "invalid input parameter";
    case IoKind::InvalidData:
      return "invalid data";
    case IoKind::WriteZero:
      return "write zero";
    case IoKind::UnexpectedEof:
      return "unexpected end of file";
    case IoKind::TimedOut:
      return "timed out";
    case IoKind::Interrupted:
      return "operation interrupted";
    case IoKind::BrokenPipe:
      return "broken pipe";
    case IoKind::IsADirectory:
      return "is a directory";
    case IoKind::NotADirectory:
      return "not a directory";
    case IoKind::Other:
      return "other error";
  }
  // The switch has no default, so a compiler can warn about an enumerator without a case; this
  // line serves a value outside the cases.
  return "other error";
}

}  // namespace

// Io joins prefix and detail: "permission denied" in io_text gives "couldn't read that path:
// permission denied".
std::string PathError::display() const {
  switch (kind) {
    case Kind::Outside:
      return std::string(kOutsideText);
    case Kind::LookAlike:
      return std::string(kLookAlikeText);
    case Kind::MissingFolder:
      return std::string(kMissingFolderText);
    case Kind::Io:
      return std::string(kPathIoPrefix) + io_text;
  }
  return {};
}

std::string_view read_only_text(ReadOnlyReason r) {
  return r == ReadOnlyReason::TooLarge ? kTooLargeText : kNoPermissionText;
}

// Call it right after the failing system call, before anything else can overwrite errno.
FilesError FilesError::last_os_error() { return from_io(sys::IoError::last()); }

// Reads only the field that belongs to kind: exists("a.txt") shows "a.txt already exists".
std::string FilesError::display() const {
  switch (kind) {
    case Kind::NotFound:
      return std::string(kNotFoundText);
    case Kind::Changed:
      return std::string(kChangedText);
    case Kind::Exists:
      return text + std::string(kExistsSuffix);
    case Kind::ReadOnly:
      return std::string(read_only_text(reason));
    case Kind::Invalid:
      return text;
    case Kind::Path:
      return path.display();
    case Kind::Io:
      return std::string(kFilesIoPrefix) + io.text();
  }
  return {};
}

std::string io_kind_text(const sys::IoError& e) {
  if (e.errnum != 0) return std::string(errno_kind_text(e.errnum));
  return std::string(custom_kind_text(e.kind));
}

// ENOTDIR does not count, though a path that leads through a plain file gives it.
bool is_not_found(const sys::IoError& e) {
  return e.errnum != 0 ? e.errnum == ENOENT : e.kind == sys::IoKind::NotFound;
}

// Takes the same two numbers that errno_kind_text calls "permission denied".
bool is_permission_denied(const sys::IoError& e) {
  return e.errnum != 0 ? (e.errnum == EACCES || e.errnum == EPERM)
                       : e.kind == sys::IoKind::PermissionDenied;
}

}  // namespace korvat::files
