// Lock files: exclusion and failures.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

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

TEST_F(StoreLocks, LockFailuresOtherThanBusyAreIo) {
  ::mkdir(at("locks/dir.lock").c_str(), 0700);
  auto r = lock_file(lock_path(store(), "dir"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StoreErrorKind::Io);
  EXPECT_EQ(lock_path(store(), "ISSUE-3").path().string(), at("locks/ISSUE-3.lock"));
}

}  // namespace
}  // namespace korvat::store::test
