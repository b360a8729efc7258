#include "tasks/store/lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "core/clock/clock.h"

namespace korvat::store {

LockFile& LockFile::operator=(LockFile&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = std::move(o.fd_);
  }
  return *this;
}

LockFile::~LockFile() { release(); }

void LockFile::release() {
  if (!fd_) return;
  ::flock(fd_.get(), LOCK_UN);  // failure ignored: closing drops it anyway
  fd_.reset();
}

StoreResult<LockFile> lock_file(const std::filesystem::path& path,
                                std::chrono::milliseconds timeout) {
  std::error_code ec;
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return tl::unexpected(StoreError::io_error(sys::IoError::from_errno(ec.value())));
  }
  sys::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) return tl::unexpected(StoreError::io_error(sys::IoError::last()));
  const int64_t start = clock::monotonic_millis();
  int64_t wait_ms = 1;
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return LockFile(std::move(fd));
    if (errno != EWOULDBLOCK) return tl::unexpected(StoreError::io_error(sys::IoError::last()));
    if (clock::monotonic_millis() - start >= timeout.count()) {
      return tl::unexpected(StoreError::unavailable(kBusyText));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    wait_ms = std::min<int64_t>(wait_ms * 2, 25);
  }
}

}  // namespace korvat::store
