#include "core/lanes/exclude.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "core/files/beneath.h"
#include "core/sys/fd.h"
#include "core/sys/io.h"
#include "core/text/utf8.h"

namespace korvat::lanes {
namespace {

// An ignore list is a few lines; anything this big is not one.
constexpr off_t kMaxExcludeBytes = 16 * 1024 * 1024;

// Git data is shared with other programs: a pipe put where the file belongs
// must not hold the call, and the file is only ever created itself, never
// through a link.
constexpr int kOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

sys::IoError io_error(const files::FilesError& e) {
  if (e.kind == files::FilesError::Kind::Path) {
    return sys::IoError::custom(sys::IoKind::InvalidInput, std::string(kLeavesGitFolder));
  }
  if (e.kind == files::FilesError::Kind::NotFound) return sys::IoError::from_errno(ENOENT);
  return e.io;
}

sys::IoResult<void> check_regular(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return tl::unexpected(sys::IoError::last());
  if (!S_ISREG(st.st_mode)) {
    return tl::unexpected(
        sys::IoError::custom(sys::IoKind::InvalidInput, "The exclude file isn't a regular file"));
  }
  if (st.st_size > kMaxExcludeBytes) {
    return tl::unexpected(
        sys::IoError::custom(sys::IoKind::InvalidData, "The exclude file is too large"));
  }
  return {};
}

constexpr std::string_view kExcludeRel = "info/exclude";

// The git folder held open, so the file is found beneath it: a link in its
// place may lead elsewhere in the git folder (a common way to keep the list
// in another file there), never out of it.
sys::IoResult<files::RootDir> open_git_dir(const std::string& common_git_dir) {
  char* resolved = ::realpath(common_git_dir.c_str(), nullptr);
  if (!resolved) return tl::unexpected(sys::IoError::last());
  std::string real(resolved);
  std::free(resolved);
  auto root = files::RootDir::open(real);
  if (!root) return tl::unexpected(io_error(root.error()));
  return std::move(*root);
}

// The file's bytes; a missing file reads as empty.
sys::IoResult<std::string> read_exclude(const files::RootDir& git_dir) {
  auto fd = git_dir.open(kExcludeRel, O_RDONLY | O_NONBLOCK);
  if (!fd) {
    sys::IoError e = io_error(fd.error());
    if (e.errnum == ENOENT) return std::string();
    return tl::unexpected(std::move(e));
  }
  if (auto ok = check_regular(fd->get()); !ok) return tl::unexpected(ok.error());
  return sys::read_to_end(fd->get());
}

// The file opened for appending; created (never through a link) when
// missing.
sys::IoResult<sys::UniqueFd> open_for_append(const files::RootDir& git_dir) {
  auto fd = git_dir.open(kExcludeRel, O_WRONLY | O_APPEND | O_NONBLOCK);
  if (fd) return std::move(*fd);
  sys::IoError e = io_error(fd.error());
  if (e.errnum != ENOENT) return tl::unexpected(std::move(e));
  auto at = git_dir.parent(kExcludeRel);
  if (!at) return tl::unexpected(io_error(at.error()));
  sys::UniqueFd created(
      ::openat(at->dir.get(), at->name.c_str(), O_WRONLY | O_APPEND | O_CREAT | kOpenFlags, 0666));
  if (!created) return tl::unexpected(sys::IoError::last());
  return created;
}

sys::IoResult<void> sync(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return tl::unexpected(sys::IoError::last());
  }
  return {};
}

}  // namespace

bool has_exclude_line(std::string_view content, std::string_view line) {
  const std::string text = text::decode_lossy(content);
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view l = rest.substr(0, nl);
    while (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (l == line) return true;
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return false;
}

sys::IoResult<bool> ensure_excluded(const std::string& common_git_dir, std::string_view line) {
  auto git_dir = open_git_dir(common_git_dir);
  if (!git_dir) return tl::unexpected(git_dir.error());
  auto content = read_exclude(*git_dir);
  if (!content) return tl::unexpected(content.error());
  if (has_exclude_line(*content, line)) return false;

  if (auto made = git_dir->make_folders("info"); !made) {
    return tl::unexpected(io_error(made.error()));
  }
  auto fd = open_for_append(*git_dir);
  if (!fd) return tl::unexpected(fd.error());
  if (auto ok = check_regular(fd->get()); !ok) return tl::unexpected(ok.error());
  std::string add;
  if (!content->empty() && content->back() != '\n') add += '\n';
  add.append(line);
  add += '\n';
  if (auto w = sys::write_all(fd->get(), add); !w) return tl::unexpected(w.error());
  if (auto s = sync(fd->get()); !s) return tl::unexpected(s.error());
  return true;
}

}  // namespace korvat::lanes
