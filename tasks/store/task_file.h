// Files of the task folder, which other processes (and perhaps other users)
// share. Each is reached through a descriptor of the folder that holds it
// and opened without following a final link and without blocking, and only
// a regular file is ever read or written through, so a call never hangs on
// what it finds, never reads without end and never writes elsewhere. A pipe,
// a device or a socket in a file's place is a damaged file (Corrupt); a link
// or a folder there is the system's error (Io: ELOOP, EISDIR), as a link
// loop or a folder always was. The same holds for the `issues` and `locks`
// folders: a link or a file in their place is never gone through. The one
// file the store reads but never writes, connections.json, may be a link to
// a regular file (Links below).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/sys/fd.h"
#include "tasks/store/error.h"

namespace korvat::store {

// The largest whole JSON file the store reads, and the longest log line.
inline constexpr uint64_t kMaxFileBytes = uint64_t{64} << 20;

// Where a file lies. `base` is opened as given (links followed: it is the
// folder the caller named); `sub`, when not empty, is a folder inside it
// that must be a real folder, never a link; `name` is never followed.
struct TaskFile {
  std::filesystem::path base;
  std::string sub;
  std::string name;

  TaskFile(std::filesystem::path base_folder, std::string sub_folder, std::string file_name)
      : base(std::move(base_folder)), sub(std::move(sub_folder)), name(std::move(file_name)) {}
  // A plain path: the folder it names, as given, and its last name.
  TaskFile(const std::filesystem::path& path);  // NOLINT(google-explicit-constructor)
  TaskFile(const std::string& path) : TaskFile(std::filesystem::path(path)) {}  // NOLINT
  TaskFile(const char* path) : TaskFile(std::filesystem::path(path)) {}         // NOLINT

  std::filesystem::path path() const;
  std::filesystem::path folder() const;
};

// The folder that holds the file. With `create`, missing folders are made
// first (mode 0777 before the mask). A `sub` that is a link or a file is Io
// (ELOOP, ENOTDIR), like every other failure.
StoreResult<sys::UniqueFd> open_folder(const TaskFile& file, bool create = false);

// How a link in a file's place is met. Every file the store writes, and
// every file it reads of its own, is never reached through a link. A file
// that another program keeps and the store only reads (connections.json)
// may be a link, which is followed when it ends at a regular file; a pipe,
// a device or a socket at its end is still refused before any open.
enum class Links { Refuse, FollowToRegular };

// Opens `name` in the folder with `flags` and O_NONBLOCK | O_NOCTTY |
// O_CLOEXEC (and O_NOFOLLOW unless `links` says otherwise; `mode` when
// creating) and checks that it is a regular file.
StoreResult<sys::UniqueFd> open_regular(int dir_fd, const std::string& name, int flags,
                                        mode_t mode = 0, Links links = Links::Refuse);

// Whether anything is at the file (at the link's end when links are
// followed). Only a clear "no such entry" answers false; anything else
// answers true, and the read that follows reports what is wrong.
bool file_exists(const TaskFile& file, Links links = Links::Refuse);

// The whole content of a file of at most kMaxFileBytes; a larger one is
// Corrupt and is not read.
StoreResult<std::string> read_whole(int dir_fd, const std::string& name,
                                    Links links = Links::Refuse);
StoreResult<std::string> read_whole(const TaskFile& file, Links links = Links::Refuse);

// Replaces the file atomically (permission bits 0600) in its folder.
StoreResult<void> write_whole(const TaskFile& file, std::string_view bytes);

// "<name>: not a regular file"
StoreError not_regular(std::string_view name);

}  // namespace korvat::store
