#include "core/files/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <filesystem>
#include <vector>

#include "core/files/paths.h"

namespace korvat::files {
namespace {

using sys::IoError;
using sys::UniqueFd;

// The kernel's own limit on links followed in one lookup.
constexpr int kMaxLinks = 40;

// Set once openat2 turned out to be missing, so later calls go straight to
// the walk.
std::atomic<bool> g_no_openat2{false};

tl::unexpected<IoError> os_fail(int errnum) { return tl::unexpected(IoError::from_errno(errnum)); }

sys::IoResult<UniqueFd> by_openat2(int root_fd, const std::string& rel, int flags) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // EAGAIN: a rename elsewhere kept the kernel from proving that a ".."
  // stayed beneath; it asks to be retried.
  for (int attempt = 0; attempt < 4; ++attempt) {
    long fd = ::syscall(SYS_openat2, root_fd, rel.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    if (errno != EAGAIN && errno != EINTR) break;
  }
  return tl::unexpected(IoError::last());
}

sys::IoResult<std::string> read_link(int link_fd) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(link_fd, "", buf.data(), buf.size());
    if (n < 0) return tl::unexpected(IoError::last());
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

// Puts the components of `path`, from the `skip`-th on, in front of `todo`
// in their order. ".." stays as a step; "." is dropped.
void push_front(std::deque<std::string>& todo, std::string_view path, size_t skip) {
  auto comps = components(path);
  for (size_t i = comps.size(); i > skip; --i) {
    const Component& c = comps[i - 1];
    if (c.kind == Component::Kind::Normal) todo.emplace_front(c.name);
    if (c.kind == Component::Kind::ParentDir) todo.emplace_front("..");
  }
}

FilesError as_files_error(const IoError& e) {
  if (e.errnum == EXDEV) return FilesError::from_path(PathError::outside());
  return FilesError::from_io(e);
}

}  // namespace

namespace detail {

sys::IoResult<UniqueFd> open_by_walk(int root_fd, std::string_view root_path, std::string_view rel,
                                     int flags) {
  if (!rel.empty() && rel[0] == '/') return os_fail(EXDEV);
  std::deque<std::string> todo;
  push_front(todo, rel, 0);
  // The folders resolved so far below the root: ".." steps back through
  // them, so it applies to the path as resolved, and never above the root.
  std::vector<UniqueFd> stack;
  auto top = [&] { return stack.empty() ? root_fd : stack.back().get(); };
  int links = 0;
  while (!todo.empty()) {
    std::string name = std::move(todo.front());
    todo.pop_front();
    if (name == "..") {
      if (!stack.empty()) {
        stack.pop_back();
      } else if (root_path != "/") {
        return os_fail(EXDEV);
      }
      continue;
    }
    UniqueFd fd(::openat(top(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return tl::unexpected(IoError::last());
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return tl::unexpected(IoError::last());
    if (S_ISLNK(st.st_mode) && todo.empty() && (flags & O_NOFOLLOW)) {
      // A last name not to be followed, as open(2) treats it.
      if (!(flags & O_PATH)) return os_fail(ELOOP);
      if (flags & O_DIRECTORY) return os_fail(ENOTDIR);
      return fd;
    }
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return os_fail(ELOOP);
      auto target = read_link(fd.get());
      if (!target) return tl::unexpected(target.error());
      if (target->empty()) return os_fail(ENOENT);
      if ((*target)[0] != '/') {
        push_front(todo, *target, 0);
        continue;
      }
      // An absolute link counts only when it names a place under the root.
      if (!lies_under(*target, root_path)) return os_fail(EXDEV);
      stack.clear();
      push_front(todo, *target, components(root_path).size());
      continue;
    }
    if (!todo.empty()) {
      if (!S_ISDIR(st.st_mode)) return os_fail(ENOTDIR);
      stack.push_back(std::move(fd));
      continue;
    }
    if (flags & O_PATH) {
      if ((flags & O_DIRECTORY) && !S_ISDIR(st.st_mode)) return os_fail(ENOTDIR);
      return fd;
    }
    UniqueFd out(::openat(top(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
    if (out) return out;
    // A link put in its place since the look above: resolve it again.
    if (errno != ELOOP) return tl::unexpected(IoError::last());
    if (++links > kMaxLinks) return os_fail(ELOOP);
    todo.push_front(std::move(name));
  }
  UniqueFd out(::openat(top(), ".", flags | O_CLOEXEC));
  if (!out) return tl::unexpected(IoError::last());
  return out;
}

}  // namespace detail

FilesResult<RootDir> RootDir::open(const std::string& root, RootKind kind) {
  const int flags = O_PATH | O_CLOEXEC | (kind == RootKind::Folder ? O_DIRECTORY : 0);
  UniqueFd fd(::open(root.c_str(), flags));
  if (!fd) {
    if (errno == ENOENT) return tl::unexpected(FilesError::not_found());
    return tl::unexpected(FilesError::last_os_error());
  }
  bool folder = true;
  if (kind == RootKind::Any) {
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return tl::unexpected(FilesError::last_os_error());
    folder = S_ISDIR(st.st_mode);
  }
  return RootDir(root, std::move(fd), folder);
}

FilesResult<UniqueFd> RootDir::reopen_self(int flags) const {
  if (flags & O_DIRECTORY) return tl::unexpected(FilesError::from_io(IoError::from_errno(ENOTDIR)));
  if (flags & O_PATH) {
    UniqueFd dup(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
    if (!dup) return tl::unexpected(FilesError::last_os_error());
    return dup;
  }
  // The held descriptor only names the file; its entry under /proc opens
  // that very file (not whatever its path names now) with real access.
  const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
  UniqueFd out(::open(self.c_str(), (flags & ~O_NOFOLLOW) | O_CLOEXEC));
  if (!out) return tl::unexpected(FilesError::last_os_error());
  return out;
}

std::string RootDir::relative(std::string_view path) const {
  auto p = components(path);
  size_t skip = components(path_).size();
  std::string out;
  for (size_t i = skip; i < p.size(); ++i) {
    if (p[i].kind != Component::Kind::Normal) continue;
    if (!out.empty()) out += '/';
    out += p[i].name;
  }
  return out;
}

std::string RootDir::absolute(std::string_view rel) const {
  return rel.empty() ? path_ : join(path_, rel);
}

FilesResult<UniqueFd> RootDir::open(std::string_view rel, int flags) const {
  if (rel.find('\0') != std::string_view::npos) {
    return tl::unexpected(FilesError::from_io(IoError::from_errno(EINVAL)));
  }
  if (!folder_) {
    for (const Component& c : components(rel)) {
      if (c.kind != Component::Kind::CurDir) {
        return tl::unexpected(FilesError::from_io(IoError::from_errno(ENOTDIR)));
      }
    }
    return reopen_self(flags);
  }
  std::string name = rel.empty() ? std::string(".") : std::string(rel);
  if (!g_no_openat2.load(std::memory_order_relaxed)) {
    auto r = by_openat2(fd_.get(), name, flags);
    if (r) return std::move(*r);
    int e = r.error().errnum;
    if (e == ENOSYS) {
      g_no_openat2.store(true, std::memory_order_relaxed);
    } else if (e != EXDEV && e != EAGAIN) {
      return tl::unexpected(FilesError::from_io(r.error()));
    }
    // EXDEV: a link leaving the root, or an absolute one that openat2
    // refuses even when it stays inside; the walk tells them apart.
  }
  auto w = detail::open_by_walk(fd_.get(), path_, rel, flags);
  if (!w) return tl::unexpected(as_files_error(w.error()));
  return std::move(*w);
}

FilesResult<EntryAt> RootDir::parent(std::string_view rel) const {
  auto comps = components(rel);
  if (comps.empty() || comps.back().kind != Component::Kind::Normal) {
    return tl::unexpected(
        FilesError::from_io(IoError::custom(sys::IoKind::InvalidInput, "path has no file name")));
  }
  std::string_view name = comps.back().name;
  auto dir =
      open(rel.substr(0, static_cast<size_t>(name.data() - rel.data())), O_PATH | O_DIRECTORY);
  if (!dir) return tl::unexpected(dir.error());
  return EntryAt{std::move(*dir), std::string(name)};
}

FilesResult<void> RootDir::make_folders(std::string_view rel) const {
  UniqueFd cur;
  std::string prefix;
  for (const Component& c : components(rel)) {
    if (c.kind != Component::Kind::Normal) continue;
    if (::mkdirat(cur ? cur.get() : fd_.get(), std::string(c.name).c_str(), 0777) != 0 &&
        errno != EEXIST) {
      return tl::unexpected(FilesError::last_os_error());
    }
    prefix = prefix.empty() ? std::string(c.name) : join(prefix, c.name);
    auto next = open(prefix, O_PATH | O_DIRECTORY);
    if (!next) return tl::unexpected(next.error());
    cur = std::move(*next);
  }
  return {};
}

FilesResult<std::pair<RootDir, std::string>> system_root(const std::string& path) {
  std::string abs = path;
  if (abs.empty() || abs[0] != '/') {
    std::error_code ec;
    abs = std::filesystem::absolute(path, ec).string();
    if (ec) return tl::unexpected(FilesError::from_io(IoError::from_errno(ec.value())));
  }
  auto root = RootDir::open("/");
  if (!root) return tl::unexpected(root.error());
  size_t start = abs.find_first_not_of('/');
  return std::pair<RootDir, std::string>(std::move(*root),
                                         start == std::string::npos ? "" : abs.substr(start));
}

}  // namespace korvat::files
