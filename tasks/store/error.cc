/*
 * Turns a store failure into text and builds the StoreError values that carry it. A factory sets
 * the kind together with the fields that kind uses and leaves the rest empty or zero; text(),
 * debug() and cause() later go by the kind to pick which fields to read. Setting a kind by hand
 * without its fields therefore yields a sentence with gaps.
 */
#include "tasks/store/error.h"

#include <utility>

namespace korvat::store {
namespace {

// Only quotes and backslashes are escaped, so a"b comes out as "a\"b"; a line feed passes through
// as it is.
std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string StoreError::text() const {
  switch (kind) {
    case StoreErrorKind::NotFound:
      return message + " doesn't exist";
    case StoreErrorKind::Invalid:
    case StoreErrorKind::Unavailable:
      return message;
    case StoreErrorKind::ConnectionRevoked:
      return kRevokedText;
    case StoreErrorKind::Io:
      return "couldn't read or write the task files: " + io.text();
    case StoreErrorKind::Corrupt:
      return "a task file is damaged: " + message;
    case StoreErrorKind::RevisionConflict:
      return id + " changed since you read it (now at revision " +
             std::to_string(current_revision) + "); read it again and retry";
  }
  // The switch has no default, so a compiler with switch warnings on can point out a kind added
  // without a text; this line serves only values outside the enum.
  return message;
}

std::string StoreError::debug() const {
  switch (kind) {
    case StoreErrorKind::NotFound:
      return "NotFound(" + debug_quote(message) + ")";
    case StoreErrorKind::Invalid:
      return "Invalid(" + debug_quote(message) + ")";
    case StoreErrorKind::ConnectionRevoked:
      return "ConnectionRevoked";
    case StoreErrorKind::Unavailable:
      return "Unavailable(" + debug_quote(message) + ")";
    case StoreErrorKind::Io:
      return "Io(" + debug_quote(io.text()) + ")";
    case StoreErrorKind::Corrupt:
      return "Corrupt(" + debug_quote(message) + ")";
    case StoreErrorKind::RevisionConflict:
      return "RevisionConflict { id: " + debug_quote(id) +
             ", current_revision: " + std::to_string(current_revision) + " }";
  }
  return "";
}

std::string StoreError::cause() const {
  return kind == StoreErrorKind::Io ? io.text() : std::string();
}

StoreError StoreError::not_found(std::string what) {
  // The braces fill the members by position: kind, message, io, id, current_revision. Reordering
  // them in the struct means changing each factory here.
  return StoreError{StoreErrorKind::NotFound, std::move(what), {}, {}, 0};
}
StoreError StoreError::invalid(std::string message) {
  return StoreError{StoreErrorKind::Invalid, std::move(message), {}, {}, 0};
}
StoreError StoreError::connection_revoked() {
  return StoreError{StoreErrorKind::ConnectionRevoked, {}, {}, {}, 0};
}
StoreError StoreError::unavailable(std::string message) {
  return StoreError{StoreErrorKind::Unavailable, std::move(message), {}, {}, 0};
}
StoreError StoreError::io_error(sys::IoError error) {
  return StoreError{StoreErrorKind::Io, {}, std::move(error), {}, 0};
}
StoreError StoreError::corrupt(std::string text) {
  return StoreError{StoreErrorKind::Corrupt, std::move(text), {}, {}, 0};
}
StoreError StoreError::revision_conflict(std::string id, uint64_t current_revision) {
  return StoreError{StoreErrorKind::RevisionConflict, {}, {}, std::move(id), current_revision};
}

}  // namespace korvat::store
