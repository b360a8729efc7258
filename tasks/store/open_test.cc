// Opening a task folder: its layout, modes and the default meta.json.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tasks/store/store_test_support.h"

namespace korvat::store::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

using StoreOpen = StoreTest;

TEST_F(StoreOpen, OpenWritesTheDefaultFolder) {
  std::string meta = slurp(at("meta.json"));
  EXPECT_EQ(meta, kDefaultMeta);
  EXPECT_EQ(meta.size(), 348u);
  EXPECT_EQ(std::count(meta.begin(), meta.end(), '\n'), 26);
  EXPECT_EQ(mode_of(at("meta.json")), 0600u);
  EXPECT_TRUE(exists(at("issues")));
  EXPECT_TRUE(exists(at("locks/meta.lock")));
  for (const char* absent :
       {"claims.json", "connections.json", "idempotency.jsonl", "locks/idempotency.lock"}) {
    EXPECT_FALSE(exists(at(absent))) << absent;
  }
  auto m = store().read_meta();
  ASSERT_TRUE(m);
  // The default value and the default text must stay in step: reading the file gives
  // new_default(), and writing that value gives the same bytes.
  EXPECT_EQ(*m, Meta::new_default());
  EXPECT_EQ(meta_file_text(*m), kDefaultMeta);
}

TEST_F(StoreOpen, OpenKeepsExistingMetaAndReplacesOnlyAMissingOne) {
  spit(at("meta.json"), "garbage");
  // Opening doesn't check the content: garbage stays as it is, and the damage shows only when the
  // file is read.
  ASSERT_TRUE(Store::open(folder(), clock_));
  EXPECT_EQ(slurp(at("meta.json")), "garbage");
  auto m = store().read_meta();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind, StoreErrorKind::Corrupt);
  EXPECT_THAT(m.error().message, StartsWith("meta.json: "));
  EXPECT_THAT(m.error().message, HasSubstr(" at line 1 column "));

  // A dangling link is a missing file: it becomes the default.
  ::unlink(at("meta.json").c_str());
  ASSERT_EQ(::symlink("nowhere.json", at("meta.json").c_str()), 0);
  ASSERT_TRUE(Store::open(folder(), clock_));
  EXPECT_EQ(slurp(at("meta.json")), kDefaultMeta);

  // A file that exists but can't be examined is reported, never overwritten.
  ::unlink(at("meta.json").c_str());
  ASSERT_EQ(::symlink("meta.json", at("meta.json").c_str()), 0);  // a loop
  // Following the link leads back to itself, so it fails with ELOOP, which is a different answer
  // from "no such file". Only the latter may lead to a default.
  auto s = Store::open(folder(), clock_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, StoreErrorKind::Io);
  char buf[64] = {};
  // readlink succeeds only on a symbolic link, so a positive length shows that the loop is still
  // in place.
  EXPECT_GT(::readlink(at("meta.json").c_str(), buf, sizeof buf - 1), 0);
}

TEST_F(StoreOpen, FolderAndLockFileModes) {
  // With a umask of 0 the modes asked for show unmasked: 0777 and 0666 are left for the umask to
  // narrow, while meta.json is 0600 even so. The umask belongs to the whole process, so it is put
  // back before an assertion can leave the test.
  mode_t old = ::umask(0);
  korvat::testing::TempDir tmp;
  auto s = Store::open(tmp.path() + "/t", clock_);
  ::umask(old);
  ASSERT_TRUE(s);
  EXPECT_EQ(mode_of(tmp.path() + "/t/issues"), 0777u);
  EXPECT_EQ(mode_of(tmp.path() + "/t/locks"), 0777u);
  EXPECT_EQ(mode_of(tmp.path() + "/t/locks/meta.lock"), 0666u);
  EXPECT_EQ(mode_of(tmp.path() + "/t/meta.json"), 0600u);
}

TEST(StoreOpening, FolderThatCantBeMadeIsIo) {
  korvat::testing::TempDir tmp;
  spit(tmp.path() + "/file", "x");
  auto s = Store::open(tmp.path() + "/file/tasks");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, StoreErrorKind::Io);
  ASSERT_EQ(::mkdir((tmp.path() + "/t").c_str(), 0777), 0);
  spit(tmp.path() + "/t/issues", "not a folder");
  auto t = Store::open(tmp.path() + "/t");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind, StoreErrorKind::Io);
  // Opening stops at the bad `issues` before it writes meta.json, so the failure leaves no default
  // behind.
  EXPECT_FALSE(exists(tmp.path() + "/t/meta.json"));
}

}  // namespace
}  // namespace korvat::store::test
