// A workspace root held open, and paths resolved beneath it. A path that
// passed the check can still be raced: a folder on it swapped for a link
// between the check and the use would carry the use elsewhere. Resolving
// the path again from a descriptor of the root, refusing every step that
// leaves it, and acting through the descriptors that resolution gives
// (the *at calls) closes that gap.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>

#include "core/files/errors.h"
#include "core/sys/fd.h"

namespace korvat::files {

// An entry named by the folder that holds it (an O_PATH descriptor) and its
// name inside that folder.
struct EntryAt {
  sys::UniqueFd dir;
  std::string name;
};

template <class T>
using FilesResult = tl::expected<T, FilesError>;

// What a root may be: a folder, or anything a workspace path can name (a
// file given as the root answers for itself, and nothing lies beneath it).
enum class RootKind { Folder, Any };

class RootDir {
 public:
  // `root` is an absolute, canonical path, of a folder unless `kind` is
  // Any. A failure to open it is NotFound when it is missing, Io otherwise.
  static FilesResult<RootDir> open(const std::string& root, RootKind kind = RootKind::Folder);

  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }

  // The part of `path` (absolute, lying under the root) after the root, as
  // normal names joined with "/"; "" for the root itself. The bytes are
  // kept as they are.
  std::string relative(std::string_view path) const;
  // The root joined with `rel`.
  std::string absolute(std::string_view rel) const;

  // Opens `rel` ("" for the root) with `flags` (never O_CREAT; O_CLOEXEC is
  // added). Links met on the way, the last name included, are followed
  // while they stay beneath the root; one that would leave it is refused
  // as a path outside the folder (FilesError::Kind::Path). Other failures
  // are Io with the system's error. A root that is no folder opens as
  // itself for "" (ENOTDIR when `flags` ask for a folder), and every other
  // `rel` fails with ENOTDIR.
  FilesResult<sys::UniqueFd> open(std::string_view rel, int flags) const;

  // The folder holding the last name of `rel`, opened beneath the root,
  // and that name (never followed). `rel` must end in a normal name.
  FilesResult<EntryAt> parent(std::string_view rel) const;

  // Creates the folder `rel` and every missing folder on the way to it
  // (mode 0777 before the mask), each beneath the root; existing folders
  // are fine.
  FilesResult<void> make_folders(std::string_view rel) const;

 private:
  RootDir(std::string path, sys::UniqueFd fd, bool folder)
      : path_(std::move(path)), fd_(std::move(fd)), folder_(folder) {}

  FilesResult<sys::UniqueFd> reopen_self(int flags) const;

  std::string path_;
  sys::UniqueFd fd_;
  bool folder_ = true;
};

// The whole file system as a root, for callers that hold a plain path (one
// already checked, or one of the program's own): "/" for an absolute path,
// the current folder otherwise, with `path` relative to it.
FilesResult<std::pair<RootDir, std::string>> system_root(const std::string& path);

namespace detail {
// The resolution without openat2: one name at a time, each opened without
// following links, each link read and resolved by hand under the same rule.
// Used where the system lacks openat2 and for links openat2 refuses that
// stay inside (absolute ones). Exposed for tests. Errors: errno values,
// EXDEV for a step that would leave the root.
sys::IoResult<sys::UniqueFd> open_by_walk(int root_fd, std::string_view root_path,
                                          std::string_view rel, int flags);
}  // namespace detail

}  // namespace korvat::files
