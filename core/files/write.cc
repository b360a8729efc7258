#include "core/files/write.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "core/files/atomic.h"
#include "core/files/paths.h"
#include "core/files/read.h"
#include "core/sys/fd.h"
#include "core/sys/io.h"

namespace korvat::files {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

tl::unexpected<FilesError> os_error() { return tl::unexpected(FilesError::last_os_error()); }

// What a save keeps from the file it replaces.
struct Kept {
  bool exists = false;
  uint32_t mode = 0;
  bool crlf = false;
  bool bom = false;
};

// Opens a regular file without blocking; a pipe, socket or device is refused.
tl::expected<sys::UniqueFd, FilesError> open_regular(const std::string& path, int flags) {
  sys::UniqueFd fd(::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return os_error();
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return os_error();
  if (!S_ISREG(st.st_mode)) {
    return tl::unexpected(FilesError::invalid(std::string(kNotRegularText)));
  }
  return fd;
}

tl::expected<Kept, FilesError> check_existing(const std::string& target,
                                              const std::optional<std::string>& expected) {
  struct stat st;
  if (::stat(target.c_str(), &st) != 0) return os_error();
  if (S_ISDIR(st.st_mode)) return tl::unexpected(FilesError::invalid(std::string(kIsFolderText)));
  if (!S_ISREG(st.st_mode)) {
    return tl::unexpected(FilesError::invalid(std::string(kNotRegularText)));
  }
  if (static_cast<uint64_t>(st.st_size) > kFiveMiB) {
    return tl::unexpected(FilesError::read_only(ReadOnlyReason::TooLarge));
  }
  auto fd = open_regular(target, O_RDONLY);
  if (!fd) return tl::unexpected(fd.error());
  auto current = sys::read_to_end(fd->get());
  if (!current) return tl::unexpected(FilesError::from_io(current.error()));
  if (!expected) return tl::unexpected(FilesError::exists(display_name(target)));
  if (sha256_hex(*current) != *expected) return tl::unexpected(FilesError::changed());
  return Kept{true, static_cast<uint32_t>(st.st_mode) & 07777, count_crlf(*current),
              std::string_view(*current).substr(0, 3) == kBom};
}

tl::expected<std::string, FilesError> new_target(const std::string& path, const sys::IoError& why,
                                                 const std::optional<std::string>& expected) {
  if (!is_not_found(why)) return tl::unexpected(FilesError::from_io(why));
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return tl::unexpected(FilesError::not_found());
  auto comps = components(path);
  if (comps.size() < 2 || comps.back().kind != Component::Kind::Normal) {
    return tl::unexpected(FilesError::not_found());
  }
  std::string_view name = comps.back().name;
  std::string parent = path.substr(0, static_cast<size_t>(name.data() - path.data()));
  auto cparent = canonicalize(parent);
  if (!cparent) return tl::unexpected(FilesError::from_io(cparent.error()));
  if (expected) return tl::unexpected(FilesError::changed());
  return join(*cparent, name);
}

std::string build_bytes(std::string_view text, const Kept& kept) {
  std::string out;
  if (kept.bom) out += kBom;
  if (!kept.crlf) {
    out += text;
    return out;
  }
  out.reserve(out.size() + text.size() + text.size() / 16);
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;  // CRLF -> LF first
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The temporary file of the atomic write is created under the process's
// file-creation mask; put the old file's bits back exactly.
void restore_mode(const std::string& target, uint32_t mode) {
  sys::UniqueFd fd(::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if ((static_cast<uint32_t>(st.st_mode) & 07777) != mode) (void)::fchmod(fd.get(), mode);
}

tl::expected<void, FilesError> write_in_place(const std::string& target, std::string_view bytes) {
  auto fd = open_regular(target, O_WRONLY | O_TRUNC);
  if (!fd) return tl::unexpected(fd.error());
  if (auto r = sys::write_all(fd->get(), bytes); !r) {
    return tl::unexpected(FilesError::from_io(r.error()));
  }
  while (::fsync(fd->get()) != 0) {
    if (errno != EINTR) return os_error();
  }
  return {};
}

// Removes the folder `name` inside the open folder `dfd` and everything in
// it. Every step goes through descriptors opened without following links,
// so a link (even one swapped in meanwhile) is removed as a link and the
// removal never leaves the folder it started in.
tl::expected<void, FilesError> remove_tree_at(int dfd, const std::string& name) {
  sys::UniqueFd fd(::openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOTDIR || errno == ELOOP) {
      if (::unlinkat(dfd, name.c_str(), 0) != 0) return os_error();
      return {};
    }
    return os_error();
  }
  std::vector<std::pair<std::string, bool>> children;
  {
    int dup = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return os_error();
    DIR* d = ::fdopendir(dup);
    if (d == nullptr) {
      FilesError err = FilesError::last_os_error();
      ::close(dup);
      return tl::unexpected(std::move(err));
    }
    // readdir tells its end from a failure only through errno, and the
    // lookup below may set errno for an entry that vanished meanwhile.
    for (;;) {
      errno = 0;
      struct dirent* e = ::readdir(d);
      if (e == nullptr) break;
      std::string child = e->d_name;
      if (child == "." || child == "..") continue;
      bool is_dir = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st;
        is_dir = ::fstatat(fd.get(), child.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                 S_ISDIR(st.st_mode);
      }
      children.emplace_back(std::move(child), is_dir);
    }
    int read_errno = errno;
    ::closedir(d);
    if (read_errno != 0)
      return tl::unexpected(FilesError::from_io(sys::IoError::from_errno(read_errno)));
  }
  for (const auto& [child, is_dir] : children) {
    if (is_dir) {
      if (auto r = remove_tree_at(fd.get(), child); !r) return r;
    } else if (::unlinkat(fd.get(), child.c_str(), 0) != 0 && errno != ENOENT) {
      return os_error();
    }
  }
  if (::unlinkat(dfd, name.c_str(), AT_REMOVEDIR) != 0) return os_error();
  return {};
}

}  // namespace

bool count_crlf(std::string_view bytes) {
  size_t pairs = 0;
  size_t feeds = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != '\n') continue;
    ++feeds;
    if (i > 0 && bytes[i - 1] == '\r') ++pairs;
  }
  return pairs > 0 && 2 * pairs >= feeds;
}

tl::expected<TextWritten, FilesError> write_text(const std::string& path, std::string_view text,
                                                 const std::optional<std::string>& expected) {
  Kept kept;
  std::string target;
  if (auto canon = canonicalize(path)) {
    target = std::move(*canon);
    auto k = check_existing(target, expected);
    if (!k) return tl::unexpected(k.error());
    kept = *k;
  } else {
    auto t = new_target(path, canon.error(), expected);
    if (!t) return tl::unexpected(t.error());
    target = std::move(*t);
  }
  std::string bytes = build_bytes(text, kept);
  if (kept.exists && !can_append(target)) {
    return tl::unexpected(FilesError::read_only(ReadOnlyReason::NoPermission));
  }
  auto w =
      write_atomic(target, bytes, kept.exists ? std::optional<uint32_t>(kept.mode) : std::nullopt);
  if (!w) {
    if (!kept.exists || !is_permission_denied(w.error())) {
      return tl::unexpected(FilesError::from_io(w.error()));
    }
    if (auto r = write_in_place(target, bytes); !r) return tl::unexpected(r.error());
  } else if (kept.exists) {
    restore_mode(target, kept.mode);
  }
  struct stat st;
  if (::stat(target.c_str(), &st) != 0) return os_error();
  return TextWritten{sha256_hex(bytes), target, mtime_millis(st)};
}

tl::expected<void, FilesError> create_entry(const std::string& path, EntryKind kind) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0)
    return tl::unexpected(FilesError::exists(display_name(path)));
  if (kind == EntryKind::Dir) {
    if (::mkdir(path.c_str(), 0777) != 0) return os_error();
    return {};
  }
  sys::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd) return os_error();
  return {};
}

tl::expected<void, FilesError> delete_entry(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return tl::unexpected(FilesError::not_found());
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0) return os_error();
    return {};
  }
  auto comps = components(path);
  if (comps.empty() || comps.back().kind != Component::Kind::Normal) {
    return tl::unexpected(FilesError::from_io(sys::IoError::from_errno(EINVAL)));
  }
  std::string name(comps.back().name);
  std::string parent = path.substr(0, static_cast<size_t>(comps.back().name.data() - path.data()));
  sys::UniqueFd dfd(
      ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dfd) return os_error();
  return remove_tree_at(dfd.get(), name);
}

tl::expected<void, FilesError> rename_entry(const std::string& from, const std::string& to) {
  struct stat st;
  if (::lstat(from.c_str(), &st) != 0) return tl::unexpected(FilesError::not_found());
  if (::lstat(to.c_str(), &st) == 0) return tl::unexpected(FilesError::exists(display_name(to)));
  // No-replace closes the gap between the test above and the rename, so an
  // entry created meanwhile is never overwritten.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno == EEXIST) return tl::unexpected(FilesError::exists(display_name(to)));
  if (errno != EINVAL && errno != ENOSYS) return os_error();
  if (::rename(from.c_str(), to.c_str()) != 0) return os_error();
  return {};
}

}  // namespace korvat::files
