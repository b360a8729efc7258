#include "tasks/store/lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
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

StoreResult<LockFile> lock_file(const TaskFile& file, std::chrono::milliseconds timeout) {
  auto dir = open_folder(file, true);
  if (!dir) return tl::unexpected(dir.error());
  // Never truncated, never followed; a pipe in its place is refused before
  // anything could wait on it.
  auto opened = open_regular(dir->get(), file.name, O_WRONLY | O_CREAT, 0666);
  if (!opened) return tl::unexpected(opened.error());
  sys::UniqueFd fd = std::move(*opened);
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
