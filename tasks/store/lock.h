// Lock files: an exclusive flock on locks/<name>.lock serialises writers,
// between threads (each take opens the file anew) and between processes.
#pragma once

#include <chrono>

#include "core/sys/fd.h"
#include "tasks/store/error.h"
#include "tasks/store/task_file.h"

namespace korvat::store {

inline constexpr std::chrono::milliseconds kLockTimeout{5000};

// Holds the lock until destroyed (unlock, then close; the file stays).
class LockFile {
 public:
  LockFile() = default;
  explicit LockFile(sys::UniqueFd fd) : fd_(std::move(fd)) {}
  LockFile(LockFile&&) noexcept = default;
  LockFile& operator=(LockFile&& o) noexcept;
  ~LockFile();
  bool held() const { return fd_.valid(); }
  void release();

 private:
  sys::UniqueFd fd_;
};

// Takes the lock, waiting at most `timeout`. A busy lock is waited for in the
// kernel, which hands it over as soon as its holder lets go; a timer aimed at
// the waiting thread (the real-time signal SIGRTMAX - 4, whose no-op handler
// is installed on first use) ends the wait at the deadline. Where that signal
// already has a handler, or no timer can be made, the wait sleeps between
// tries after 1, 2, 4, 8, 16, 25, 25, ... ms instead. Unavailable when still
// busy at the deadline; Corrupt when something other than a regular file (a
// pipe, a link) is in its place; Io otherwise.
StoreResult<LockFile> lock_file(const TaskFile& file,
                                std::chrono::milliseconds timeout = kLockTimeout);

}  // namespace korvat::store
