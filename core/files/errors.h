// The refusals of the path check and the failures of the file operations,
// with the texts the user sees.
#pragma once

#include <string>
#include <string_view>

#include "core/sys/error.h"

namespace korvat::files {

inline constexpr std::string_view kOutsideText = "that path is outside the folder";
inline constexpr std::string_view kLookAlikeText =
    "that path uses look-alike or encoded characters";
inline constexpr std::string_view kMissingFolderText = "the folder doesn't exist";
inline constexpr std::string_view kPathIoPrefix = "couldn't read that path: ";

inline constexpr std::string_view kNotFoundText = "That file or folder doesn't exist";
inline constexpr std::string_view kChangedText = "File changed on disk";
inline constexpr std::string_view kExistsSuffix = " already exists";
inline constexpr std::string_view kTooLargeText =
    "This file is larger than 5 MB, so it's read-only";
inline constexpr std::string_view kNoPermissionText =
    "You don't have permission to change this file";
inline constexpr std::string_view kFilesIoPrefix = "couldn't use that path: ";

// Why a path is refused.
struct PathError {
  enum class Kind { Outside, LookAlike, MissingFolder, Io };
  Kind kind = Kind::Outside;
  std::string io_text;  // Io only: the short description of the error's kind

  static PathError outside() { return {Kind::Outside, {}}; }
  static PathError look_alike() { return {Kind::LookAlike, {}}; }
  static PathError missing_folder() { return {Kind::MissingFolder, {}}; }
  static PathError io(std::string text) { return {Kind::Io, std::move(text)}; }

  std::string display() const;
  friend bool operator==(const PathError&, const PathError&) = default;
};

enum class ReadOnlyReason { TooLarge, NoPermission };
std::string_view read_only_text(ReadOnlyReason r);

// The failure of a file operation.
struct FilesError {
  enum class Kind { NotFound, Changed, Exists, ReadOnly, Invalid, Path, Io };
  Kind kind = Kind::Io;
  std::string text;  // Exists: the name; Invalid: the message
  ReadOnlyReason reason = ReadOnlyReason::NoPermission;
  PathError path;
  sys::IoError io;

  static FilesError make(Kind k) {
    FilesError e;
    e.kind = k;
    return e;
  }
  static FilesError not_found() { return make(Kind::NotFound); }
  static FilesError changed() { return make(Kind::Changed); }
  static FilesError exists(std::string name) {
    FilesError e = make(Kind::Exists);
    e.text = std::move(name);
    return e;
  }
  static FilesError read_only(ReadOnlyReason r) {
    FilesError e = make(Kind::ReadOnly);
    e.reason = r;
    return e;
  }
  static FilesError invalid(std::string text) {
    FilesError e = make(Kind::Invalid);
    e.text = std::move(text);
    return e;
  }
  static FilesError from_path(PathError p) {
    FilesError e = make(Kind::Path);
    e.path = std::move(p);
    return e;
  }
  static FilesError from_io(sys::IoError io) {
    FilesError e = make(Kind::Io);
    e.io = std::move(io);
    return e;
  }
  static FilesError last_os_error();  // from errno

  std::string display() const;
};

// The short description of the kind of an I/O error ("entity not found",
// "permission denied", ...).
std::string io_kind_text(const sys::IoError& e);
bool is_not_found(const sys::IoError& e);
bool is_permission_denied(const sys::IoError& e);

}  // namespace korvat::files
