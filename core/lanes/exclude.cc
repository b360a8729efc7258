#include "core/lanes/exclude.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "core/sys/fd.h"
#include "core/sys/io.h"
#include "core/text/utf8.h"

namespace korvat::lanes {
namespace {

// An ignore list is a few lines; anything this big is not one.
constexpr off_t kMaxExcludeBytes = 16 * 1024 * 1024;

// Git data is shared with other programs: a link or a pipe put where the
// file belongs must neither redirect the write nor hold the call.
constexpr int kOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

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

// The file's bytes; a missing file reads as empty.
sys::IoResult<std::string> read_exclude(const std::string& path) {
  sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | kOpenFlags));
  if (!fd) {
    if (errno == ENOENT) return std::string();
    return tl::unexpected(sys::IoError::last());
  }
  if (auto ok = check_regular(fd.get()); !ok) return tl::unexpected(ok.error());
  return sys::read_to_end(fd.get());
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
  const std::string info = common_git_dir + "/info";
  const std::string path = info + "/exclude";
  auto content = read_exclude(path);
  if (!content) return tl::unexpected(content.error());
  if (has_exclude_line(*content, line)) return false;

  std::error_code ec;
  std::filesystem::create_directories(info, ec);
  if (ec) return tl::unexpected(sys::IoError::from_errno(ec.value()));

  sys::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | kOpenFlags, 0666));
  if (!fd) return tl::unexpected(sys::IoError::last());
  if (auto ok = check_regular(fd.get()); !ok) return tl::unexpected(ok.error());
  std::string add;
  if (!content->empty() && content->back() != '\n') add += '\n';
  add.append(line);
  add += '\n';
  if (auto w = sys::write_all(fd.get(), add); !w) return tl::unexpected(w.error());
  if (auto s = sync(fd.get()); !s) return tl::unexpected(s.error());
  return true;
}

}  // namespace korvat::lanes
