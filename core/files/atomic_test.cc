/*
 * Exercises write_atomic and temp_name on the real file system, each test in a new folder under
 * /tmp. The tests write, read the target back and often list the folder, where a leftover
 * temporary would show as an extra name. They share the process-wide counter behind the temporary
 * names, so no test can rely on its exact value.
 */
#include "core/files/atomic.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "core/sys/io.h"

namespace korvat::files {
namespace {

namespace fs = std::filesystem;

class AtomicWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the template must be a writable array.
    char tmpl[] = "/tmp/kvt-atomic.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string read(const fs::path& p) { return sys::read_file(p).value(); }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path dir_;
};

TEST_F(AtomicWrite, CreatesFoldersReplacesAndLeavesNoTemporary) {
  fs::path target = dir_ / "a/b/notes.md";
  ASSERT_TRUE(write_atomic(target, "one"));
  EXPECT_EQ(read(target), "one");
  ASSERT_TRUE(write_atomic(target, "two, longer"));
  EXPECT_EQ(read(target), "two, longer");
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()),
            1);
}

TEST_F(AtomicWrite, ModeIsGivenOrDefault) {
  // Fixing the mask keeps the caller's out of the result: 0644 less 022 is still 0644.
  mode_t old = ::umask(022);
  ASSERT_TRUE(write_atomic(dir_ / "default", "x"));
  ASSERT_TRUE(write_atomic(dir_ / "private", "x", 0600));
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "default").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat((dir_ / "private").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(AtomicWrite, PathWithoutAFileNameIsRefused) {
  // The last parts are "..", empty and empty. The name is checked after the folders are made, so
  // the second path still creates "sub".
  for (fs::path p : {dir_ / "..", dir_ / "sub/", fs::path("/")}) {
    auto r = write_atomic(p, "x");
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().text(), "path has no file name");
    EXPECT_EQ(r.error().kind, sys::IoKind::InvalidInput);
  }
}

TEST_F(AtomicWrite, FailedRenameRemovesItsTemporaryAndKeepsTheTarget) {
  // A folder in the target's place makes the rename fail.
  fs::create_directory(dir_ / "target");
  fs::create_directory(dir_ / "target/inside");
  // The temporary exists by the time the rename fails, so this call unlinks it and returns the
  // error without another try.
  auto r = write_atomic(dir_ / "target", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(names(), std::vector<std::string>{"target"});
}

TEST_F(AtomicWrite, NeverRemovesATemporaryNameItDidNotCreate) {
  // Occupy every name the next few calls could pick; the calls fail, and the
  // files that were already there survive.
  std::vector<fs::path> planted;
  for (int i = 0; i < 4096; ++i) {
    fs::path p = dir_ / (".t." + std::to_string(::getpid()) + "." + std::to_string(i) + ".tmp");
    std::ofstream(p) << "someone else's";
    planted.push_back(p);
  }
  int failures = 0;
  // Each call gives up after eight taken names, so these four use up 32 counter values.
  for (int i = 0; i < 4; ++i) {
    if (!write_atomic(dir_ / "t", "mine")) ++failures;
  }
  // The counter is process-wide; the tests of this file move it far less
  // than the planted range, so every call hits a planted name.
  EXPECT_EQ(failures, 4);
  EXPECT_FALSE(fs::exists(dir_ / "t"));
  for (const auto& p : planted) {
    ASSERT_TRUE(fs::exists(p)) << p;
  }
}

TEST_F(AtomicWrite, ConcurrentWritersNeverShareATemporaryName) {
  fs::path target = dir_ / "shared";
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    // t is copied because the loop changes it while the threads run. Each writer has its own
    // letter and length: t = 3 writes 1003 times 'd'.
    threads.emplace_back([&, t] {
      std::string body(1000 + t, static_cast<char>('a' + t));
      for (int i = 0; i < 50; ++i) {
        if (!write_atomic(target, body)) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  std::string final = read(target);
  ASSERT_GE(final.size(), 1000u);
  EXPECT_EQ(final, std::string(final.size(), final[0]));  // one writer's whole bytes
  EXPECT_EQ(names(), std::vector<std::string>{"shared"});
}

TEST_F(AtomicWrite, TheLongestNameGetsATemporaryNameThatFits) {
  // 253 bytes of two-byte characters and two of ASCII: 255 in all.
  std::string name;
  // 126 two-byte characters make 252 bytes, and "abc" brings the name to 255.
  for (int i = 0; i < 126; ++i) name += "\xC3\xA9";
  name += "abc";
  ASSERT_EQ(name.size(), 255u);
  ASSERT_TRUE(write_atomic(dir_ / name, "long"));
  EXPECT_EQ(read(dir_ / name), "long");
  EXPECT_EQ(names(), std::vector<std::string>{name});

  std::string a = temp_name(name);
  std::string b = temp_name(name);
  EXPECT_NE(a, b);
  for (const std::string& t : {a, b}) {
    EXPECT_LE(t.size(), 255u);
    EXPECT_EQ(t[0], '.');
    EXPECT_EQ(t.substr(t.size() - 4), ".tmp");
    // Cut between characters, never inside one.
    size_t body = t.find('.', 1);
    // body - 1 is the length of the kept name. With a four-digit pid and a three-digit counter the
    // tail takes 13 bytes and leaves room for 241; byte 241 is the second half of a character, so
    // the cut moves back to 240.
    EXPECT_EQ((body - 1) % 2, 0u) << t;
  }
  EXPECT_EQ(temp_name("notes.md").rfind(".notes.md." + std::to_string(::getpid()) + ".", 0), 0u);
}

}  // namespace
}  // namespace korvat::files
