// I/O errors as values. The text of an operating-system error is the
// system's description, " (os error N)".
#pragma once

#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace korvat::sys {

// "No such file or directory (os error 2)"
std::string os_error_text(int errnum);

enum class IoKind {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  InvalidInput,
  InvalidData,
  WriteZero,
  UnexpectedEof,
  TimedOut,
  Interrupted,
  BrokenPipe,
  IsADirectory,
  NotADirectory,
  Other,
};

IoKind kind_of_errno(int errnum);

struct IoError {
  int errnum = 0;  // 0 for an error made with its own message
  IoKind kind = IoKind::Other;
  std::string message;  // used when errnum == 0

  std::string text() const;  // os_error_text(errnum), or message

  static IoError from_errno(int errnum);
  static IoError last();  // from the current errno
  static IoError custom(IoKind kind, std::string message);
};

template <class T>
using IoResult = tl::expected<T, IoError>;

}  // namespace korvat::sys
