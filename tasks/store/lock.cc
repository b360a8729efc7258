#include "tasks/store/lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <thread>

#include "core/clock/clock.h"

namespace korvat::store {
namespace {

constexpr int64_t kLongestWaitMs = 25;

// The real-time signal that ends a blocked flock at its deadline.
int wake_signal() { return SIGRTMAX - 4; }

void on_wake_signal(int) {}

// Installs the no-op handler once, without SA_RESTART, so the signal makes a
// blocked flock return EINTR. A handler that something else put there first
// is left alone, and waits then sleep in steps.
bool wake_signal_ready() {
  static const bool ready = [] {
    struct sigaction old {};
    if (::sigaction(wake_signal(), nullptr, &old) != 0) return false;
    if (old.sa_handler == on_wake_signal) return true;
    if ((old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL) return false;
    struct sigaction sa {};
    sa.sa_handler = on_wake_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    return ::sigaction(wake_signal(), &sa, nullptr) == 0;
  }();
  return ready;
}

enum class Wait { Taken, Busy, Unsupported };

// Waits for the lock in the kernel, which hands it over the moment its holder
// lets go, as a plain blocking flock does. A timer aimed at this thread
// interrupts the wait at the deadline, and every 25 ms after it, so no
// signal that goes astray can make it wait for ever. The signal is unblocked
// in this thread only for the wait, and any expiry still on its way is
// delivered (to the no-op handler) before the old mask comes back.
StoreResult<Wait> wait_in_kernel(int fd, int64_t deadline_ms) {
  if (!wake_signal_ready()) return Wait::Unsupported;
  sigset_t only, old;
  sigemptyset(&only);
  sigaddset(&only, wake_signal());
  if (::pthread_sigmask(SIG_UNBLOCK, &only, &old) != 0) return Wait::Unsupported;
  struct sigevent ev {};
  ev.sigev_notify = SIGEV_THREAD_ID;
  ev.sigev_signo = wake_signal();
  ev._sigev_un._tid = static_cast<pid_t>(::gettid());  // sigev_notify_thread_id
  timer_t timer{};
  if (::timer_create(CLOCK_MONOTONIC, &ev, &timer) != 0) {
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return Wait::Unsupported;
  }
  const int64_t first = std::max<int64_t>(deadline_ms - clock::monotonic_millis(), 1);
  struct itimerspec when {};
  when.it_value.tv_sec = first / 1000;
  when.it_value.tv_nsec = (first % 1000) * 1'000'000;
  when.it_interval.tv_nsec = kLongestWaitMs * 1'000'000;
  StoreResult<Wait> result = Wait::Busy;
  if (::timer_settime(timer, 0, &when, nullptr) != 0) {
    result = Wait::Unsupported;
  } else {
    for (;;) {
      if (::flock(fd, LOCK_EX) == 0) {
        result = Wait::Taken;
        break;
      }
      if (errno != EINTR) {
        result = tl::unexpected(StoreError::io_error(sys::IoError::last()));
        break;
      }
      if (clock::monotonic_millis() >= deadline_ms) break;
    }
  }
  ::timer_delete(timer);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return result;
}

// The lock file opened for writing, created (mode 0666 before the mask) only
// when it isn't there yet: creating takes the folder's own lock in the kernel,
// which every writer of the folder would otherwise queue on for each take.
StoreResult<sys::UniqueFd> open_lock_file(const TaskFile& file) {
  auto dir = open_folder(file, true);
  if (!dir) return tl::unexpected(dir.error());
  // Never truncated, never followed; a pipe in its place is refused before
  // anything could wait on it.
  auto opened = open_regular(dir->get(), file.name, O_WRONLY);
  if (opened || opened.error().kind != StoreErrorKind::Io || opened.error().io.errnum != ENOENT) {
    return opened;
  }
  return open_regular(dir->get(), file.name, O_WRONLY | O_CREAT, 0666);
}

// One try: true when taken, false when busy, or the system's error.
StoreResult<bool> try_lock(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  if (errno != EWOULDBLOCK) return tl::unexpected(StoreError::io_error(sys::IoError::last()));
  return false;
}

}  // namespace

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
  auto opened = open_lock_file(file);
  if (!opened) return tl::unexpected(opened.error());
  sys::UniqueFd fd = std::move(*opened);
  const int64_t start = clock::monotonic_millis();
  const int64_t deadline = start + timeout.count();
  int64_t wait_ms = 1;
  for (;;) {
    auto taken = try_lock(fd.get());
    if (!taken) return tl::unexpected(taken.error());
    if (*taken) return LockFile(std::move(fd));
    if (clock::monotonic_millis() >= deadline) {
      return tl::unexpected(StoreError::unavailable(kBusyText));
    }
    auto waited = wait_in_kernel(fd.get(), deadline);
    if (!waited) return tl::unexpected(waited.error());
    if (*waited == Wait::Taken) return LockFile(std::move(fd));
    if (*waited == Wait::Busy) return tl::unexpected(StoreError::unavailable(kBusyText));
    // No timer to be had: sleep in growing steps between tries instead.
    std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    wait_ms = std::min<int64_t>(wait_ms * 2, kLongestWaitMs);
  }
}

}  // namespace korvat::store
