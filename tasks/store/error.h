// The one error type of the task store. Every operation returns a value or a
// StoreError; the MCP layer maps the kinds to tool errors.
#pragma once

#include <cstdint>
#include <string>
#include <tl/expected.hpp>

#include "core/sys/error.h"

namespace korvat::store {

enum class StoreErrorKind : uint8_t {
  NotFound,           // message: what is missing ("KOR-9")
  Invalid,            // message: the user-facing text
  ConnectionRevoked,  // no payload
  Unavailable,        // message
  Io,                 // io: the system error
  Corrupt,            // message: what is damaged ("meta.json: ... at line 1 column 2")
  RevisionConflict,   // id, current_revision
};

struct StoreError {
  StoreErrorKind kind = StoreErrorKind::Invalid;
  std::string message;
  sys::IoError io;                // Io only
  std::string id;                 // RevisionConflict only
  uint64_t current_revision = 0;  // RevisionConflict only

  // The Display text shown to users.
  std::string text() const;
  // The structural form: "Invalid(\"...\")", "ConnectionRevoked",
  // "RevisionConflict { id: \"KOR-1\", current_revision: 2 }".
  std::string debug() const;
  // The cause (the I/O error's text) for Io, empty otherwise.
  std::string cause() const;

  static StoreError not_found(std::string what);
  static StoreError invalid(std::string message);
  static StoreError connection_revoked();
  static StoreError unavailable(std::string message);
  static StoreError io_error(sys::IoError error);
  static StoreError corrupt(std::string text);
  static StoreError revision_conflict(std::string id, uint64_t current_revision);
};

template <class T>
using StoreResult = tl::expected<T, StoreError>;

// Texts the store sends, byte for byte.
inline constexpr const char* kBusyText = "the task files are busy; try again in a moment";
inline constexpr const char* kRevokedText =
    "this connection was revoked; the session's task access has ended";

}  // namespace korvat::store
