#include "core/files/atomic.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <string>

#include "core/sys/fd.h"
#include "core/sys/io.h"

namespace korvat::files {
namespace {

namespace fs = std::filesystem;
using sys::IoError;
using sys::IoKind;

std::atomic<uint64_t> g_temp_counter{0};

// Taken temporary names skipped before a write gives up.
constexpr int kTempNameTries = 8;

// mkdir -p with 0777 before the mask; an existing folder is fine.
sys::IoResult<void> create_folders(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return tl::unexpected(IoError::from_errno(ec.value()));
  return {};
}

sys::IoResult<void> sync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return tl::unexpected(IoError::last());
  }
  return {};
}

bool has_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// Steps 4 to 7: the temporary file from creation to its rename.
sys::IoResult<void> write_and_rename(int dir_fd, const std::string& tmp, const std::string& target,
                                     std::string_view bytes, uint32_t mode, bool* created) {
  sys::UniqueFd fd(::openat(dir_fd, tmp.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777));
  if (!fd) return tl::unexpected(IoError::last());
  *created = true;
  if (auto r = sys::write_all(fd.get(), bytes); !r) return r;
  if (auto r = sync_fd(fd.get()); !r) return r;
  if (::close(fd.release()) != 0 && errno != EINTR) return tl::unexpected(IoError::last());
  if (::renameat(dir_fd, tmp.c_str(), dir_fd, target.c_str()) != 0) {
    return tl::unexpected(IoError::last());
  }
  return {};
}

}  // namespace

std::string temp_name(std::string_view name) {
  uint64_t counter = g_temp_counter.fetch_add(1);
  std::string tail = "." + std::to_string(::getpid()) + "." + std::to_string(counter) + ".tmp";
  size_t room = NAME_MAX - 1 - tail.size();
  if (name.size() > room) {
    // Never cut a UTF-8 character in two.
    while (room > 0 && (static_cast<unsigned char>(name[room]) & 0xC0) == 0x80) --room;
    name = name.substr(0, room);
  }
  return "." + std::string(name) + tail;
}

sys::IoResult<void> write_atomic_at(int dir_fd, std::string_view name, std::string_view bytes,
                                    std::optional<uint32_t> mode) {
  if (!has_file_name(name)) {
    return tl::unexpected(IoError::custom(IoKind::InvalidInput, "path has no file name"));
  }
  std::string target(name);
  for (int attempt = 1;; ++attempt) {
    std::string tmp = temp_name(name);
    bool created = false;
    auto r = write_and_rename(dir_fd, tmp, target, bytes, mode.value_or(0644), &created);
    if (r) break;
    // Only a file this call created is ours to remove: a name that already
    // existed belongs to someone else (a writer of an earlier process with
    // this pid that was killed mid-write), and the next counter value is
    // tried instead.
    if (created) ::unlinkat(dir_fd, tmp.c_str(), 0);
    if (created || r.error().errnum != EEXIST || attempt == kTempNameTries) return r;
  }
  sys::UniqueFd dfd(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd) (void)::fsync(dfd.get());
  return {};
}

sys::IoResult<void> write_atomic(const fs::path& path, std::string_view bytes,
                                 std::optional<uint32_t> mode) {
  fs::path dir = path.has_relative_path() ? path.parent_path() : fs::path();
  if (dir.empty()) dir = ".";
  if (auto r = create_folders(dir); !r) return r;

  std::string name = path.filename().string();
  if (!has_file_name(name)) {
    return tl::unexpected(IoError::custom(IoKind::InvalidInput, "path has no file name"));
  }
  sys::UniqueFd dfd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dfd) return tl::unexpected(IoError::last());
  return write_atomic_at(dfd.get(), name, bytes, mode);
}

}  // namespace korvat::files
