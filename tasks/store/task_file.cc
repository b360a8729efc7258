#include "tasks/store/task_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/files/atomic.h"
#include "core/sys/io.h"

namespace korvat::store {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kFileMode = 0600;
constexpr const char* kNotRegular = ": not a regular file";
constexpr const char* kTooLarge = ": larger than 64 MiB";

StoreError io_from(int err) { return StoreError::io_error(sys::IoError::from_errno(err)); }

// Anything but a regular file or a folder: a pipe, a device, a socket.
bool is_other_kind(mode_t mode) { return !S_ISREG(mode) && !S_ISDIR(mode); }

StoreResult<void> make_folders(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return tl::unexpected(io_from(ec.value()));
  return {};
}

}  // namespace

TaskFile::TaskFile(const fs::path& path)
    : base(path.has_relative_path() ? path.parent_path() : fs::path()),
      name(path.filename().string()) {}

fs::path TaskFile::folder() const {
  fs::path dir = base.empty() ? fs::path(".") : base;
  return sub.empty() ? dir : dir / sub;
}

fs::path TaskFile::path() const { return (base.empty() ? fs::path() : base) / sub / name; }

StoreError not_regular(std::string_view name) {
  return StoreError::corrupt(std::string(name) + kNotRegular);
}

StoreResult<sys::UniqueFd> open_folder(const TaskFile& file, bool create) {
  const fs::path base = file.base.empty() ? fs::path(".") : file.base;
  // Folders are made only when they are missing: making one that exists
  // still takes its parent's lock in the kernel, which every writer of the
  // folder would queue on.
  sys::UniqueFd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir && errno == ENOENT && create) {
    if (auto r = make_folders(base); !r) return tl::unexpected(r.error());
    dir.reset(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  if (!dir) return tl::unexpected(io_from(errno));
  if (file.sub.empty()) return dir;
  int err = 0;
  auto open_sub = [&] {
    sys::UniqueFd fd(
        ::openat(dir.get(), file.sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    err = errno;
    return fd;
  };
  sys::UniqueFd sub = open_sub();
  if (!sub && err == ENOENT && create) {
    if (::mkdirat(dir.get(), file.sub.c_str(), 0777) != 0 && errno != EEXIST) {
      return tl::unexpected(io_from(errno));
    }
    sub = open_sub();
  }
  // A link in the folder's place is ELOOP, a file ENOTDIR: never followed.
  if (!sub) return tl::unexpected(io_from(err));
  return sub;
}

StoreResult<sys::UniqueFd> open_regular(int dir_fd, const std::string& name, int flags, mode_t mode,
                                        Links links) {
  int nofollow = O_NOFOLLOW;
  if (links == Links::FollowToRegular) {
    // What lies at the link's end is looked at before it is opened: opening
    // a device may act on it, and only a regular file is ever opened here.
    // The open below is checked again, for a file swapped in between.
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, 0) != 0) return tl::unexpected(io_from(errno));
    if (S_ISDIR(st.st_mode)) return tl::unexpected(io_from(EISDIR));
    if (is_other_kind(st.st_mode)) return tl::unexpected(not_regular(name));
    nofollow = 0;
  }
  sys::UniqueFd fd(
      ::openat(dir_fd, name.c_str(), flags | nofollow | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
  if (!fd) {
    // ENXIO: a pipe without a reader opened for writing, or a socket. A link
    // is ELOOP, the system's error, as a link loop always was.
    if (errno == ENXIO) return tl::unexpected(not_regular(name));
    return tl::unexpected(io_from(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return tl::unexpected(io_from(errno));
  if (S_ISDIR(st.st_mode)) return tl::unexpected(io_from(EISDIR));
  if (is_other_kind(st.st_mode)) return tl::unexpected(not_regular(name));
  return fd;
}

bool file_exists(const TaskFile& file, Links links) {
  auto dir = open_folder(file);
  if (!dir) return !(dir.error().kind == StoreErrorKind::Io && dir.error().io.errnum == ENOENT);
  struct stat st {};
  int flags = links == Links::FollowToRegular ? 0 : AT_SYMLINK_NOFOLLOW;
  return ::fstatat(dir->get(), file.name.c_str(), &st, flags) == 0 || errno != ENOENT;
}

StoreResult<std::string> read_whole(int dir_fd, const std::string& name, Links links) {
  auto fd = open_regular(dir_fd, name, O_RDONLY, 0, links);
  if (!fd) return tl::unexpected(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return tl::unexpected(io_from(errno));
  if (static_cast<uint64_t>(st.st_size) > kMaxFileBytes) {
    return tl::unexpected(StoreError::corrupt(name + kTooLarge));
  }
  // One buffer sized from the file's length (and a byte more, to see the end
  // without a second buffer); the file may grow while it is read, so it grows
  // too, but never past the cap.
  std::string out(static_cast<size_t>(st.st_size) + 1, '\0');
  size_t len = 0;
  for (;;) {
    if (len == out.size()) {
      if (out.size() > kMaxFileBytes) return tl::unexpected(StoreError::corrupt(name + kTooLarge));
      out.resize(std::min<size_t>(out.size() * 2, kMaxFileBytes + 1));
    }
    ssize_t n = ::read(fd->get(), out.data() + len, out.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(io_from(errno));
    }
    if (n == 0) break;
    len += static_cast<size_t>(n);
  }
  if (len > kMaxFileBytes) return tl::unexpected(StoreError::corrupt(name + kTooLarge));
  out.resize(len);
  return out;
}

StoreResult<std::string> read_whole(const TaskFile& file, Links links) {
  auto dir = open_folder(file);
  if (!dir) return tl::unexpected(dir.error());
  return read_whole(dir->get(), file.name, links);
}

StoreResult<void> write_whole(const TaskFile& file, std::string_view bytes) {
  auto dir = open_folder(file, true);
  if (!dir) return tl::unexpected(dir.error());
  auto w = files::write_atomic_at(dir->get(), file.name, bytes, kFileMode);
  if (!w) return tl::unexpected(StoreError::io_error(w.error()));
  return {};
}

}  // namespace korvat::store
