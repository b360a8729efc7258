// Lock files: exclusion and failures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "tasks/store/internal.h"
#include "tasks/store/store_test_support.h"

namespace korvat::store::test {
namespace {

using StoreLocks = StoreTest;

TEST(Locks, TwoTakesInOneProcessExcludeEachOther) {
  korvat::testing::TempDir tmp;
  auto path = std::filesystem::path(tmp.path()) / "locks" / "meta.lock";
  auto first = lock_file(path);
  ASSERT_TRUE(first) << first.error().text();
  auto second = lock_file(path, std::chrono::milliseconds(30));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, StoreErrorKind::Unavailable);
  EXPECT_EQ(second.error().text(), "the task files are busy; try again in a moment");
  first->release();
  EXPECT_TRUE(lock_file(path, std::chrono::milliseconds(30)));
  EXPECT_TRUE(exists(path.string()));
}

// Whether the thread is blocked in flock (the first field of its syscall file
// is the number of the call it is in).
bool blocked_in_flock(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long nr = -1;
  in >> nr;
  return nr == SYS_flock;
}

// A waiter blocked on a lock gets it whichever way its holder lets go: an
// unlock and a close, an unlock alone with the file kept open (as another
// writer may do), or a close alone.
TEST(Locks, AWaiterGetsTheLockHoweverTheHolderLetsGo) {
  enum class LetGo { UnlockAndClose, UnlockOnly, CloseOnly };
  for (LetGo how : {LetGo::UnlockAndClose, LetGo::UnlockOnly, LetGo::CloseOnly}) {
    SCOPED_TRACE(static_cast<int>(how));
    korvat::testing::TempDir tmp;
    const std::string path = tmp.path() + "/meta.lock";
    sys::UniqueFd holder(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
    ASSERT_TRUE(holder.valid());
    ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
    std::atomic<pid_t> tid{0};
    auto waiter = std::async(std::launch::async, [&] {
      tid = static_cast<pid_t>(::gettid());
      return lock_file(path, std::chrono::seconds(5));
    });
    ASSERT_TRUE(korvat::testing::wait_until([&] { return tid != 0 && blocked_in_flock(tid); }));
    if (how != LetGo::CloseOnly) {
      ASSERT_EQ(::flock(holder.get(), LOCK_UN), 0);
    }
    if (how != LetGo::UnlockOnly) holder.reset();
    const bool ready = waiter.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    holder.reset();  // a stuck waiter still ends, within its own deadline
    ASSERT_TRUE(ready);
    auto got = waiter.get();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_TRUE(got->held());
  }
}

// The deadline ends a wait even in a thread that blocks every signal, the
// one that ends the wait included; the thread's mask is as it was after.
TEST(Locks, TheDeadlineHoldsInAThreadThatBlocksSignals) {
  korvat::testing::TempDir tmp;
  const std::string path = tmp.path() + "/meta.lock";
  auto first = lock_file(path);
  ASSERT_TRUE(first);
  auto waiter = std::async(std::launch::async, [&] {
    sigset_t all, after;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
    auto r = lock_file(path, std::chrono::milliseconds(100));
    ::pthread_sigmask(SIG_SETMASK, nullptr, &after);
    return std::make_pair(r ? StoreErrorKind::Io : r.error().kind,
                          sigismember(&after, SIGRTMAX - 4) == 1);
  });
  const bool ready = waiter.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  first->release();  // a stuck waiter still ends
  ASSERT_TRUE(ready);
  auto [kind, still_blocked] = waiter.get();
  EXPECT_EQ(kind, StoreErrorKind::Unavailable);
  EXPECT_TRUE(still_blocked);
}

TEST_F(StoreLocks, LockFailuresOtherThanBusyAreIo) {
  ::mkdir(at("locks/dir.lock").c_str(), 0700);
  auto r = lock_file(lock_path(store(), "dir"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StoreErrorKind::Io);
  EXPECT_EQ(lock_path(store(), "ISSUE-3").path().string(), at("locks/ISSUE-3.lock"));
}

}  // namespace
}  // namespace korvat::store::test
