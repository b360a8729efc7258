#include "host/gitops.h"

#include <gtest/gtest.h>

#include "core/files/test_fixture.h"
#include "core/sys/io.h"

namespace korvat::gitops {
namespace {

using files::testing::Scratch;

void git(const std::string& dir, const std::string& args) {
  std::string cmd = "git -C '" + dir + "' " + args + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

class ExcludeKorvatDir : public ::testing::Test {
 protected:
  void SetUp() override {
    git(s.path(), "init -q repo");
    repo = s / "repo";
    exclude = repo + "/.git/info/exclude";
  }
  std::string content() const { return sys::read_file(exclude).value_or("<missing>"); }

  Scratch s;
  std::string repo, exclude;
};

TEST_F(ExcludeKorvatDir, AppendsOnceKeepingTheUsersLines) {
  s.file("repo/.git/info/exclude", "# mine\n*.bak");
  exclude_korvat_dir(repo + "/");
  EXPECT_EQ(content(), "# mine\n*.bak\n.korvat/\n");
  exclude_korvat_dir(repo);
  EXPECT_EQ(content(), "# mine\n*.bak\n.korvat/\n");
}

TEST_F(ExcludeKorvatDir, PatternsThatAreNotUtf8AreKept) {
  s.file("repo/.git/info/exclude", "caf\xE9/\n");
  exclude_korvat_dir(repo);
  EXPECT_EQ(content(), "caf\xE9/\n.korvat/\n");
}

TEST_F(ExcludeKorvatDir, LineEndingInCarriageReturnCounts) {
  s.file("repo/.git/info/exclude", ".korvat/\r\n");
  exclude_korvat_dir(repo);
  EXPECT_EQ(content(), ".korvat/\r\n");
}

TEST_F(ExcludeKorvatDir, MissingInfoFolderAndFileAreCreated) {
  std::filesystem::remove_all(repo + "/.git/info");
  s.dir("repo/sub");
  exclude_korvat_dir(repo + "/sub");
  EXPECT_EQ(content(), ".korvat/\n");
}

TEST_F(ExcludeKorvatDir, UnreadableExcludeFileIsLeftAlone) {
  std::filesystem::remove(exclude);
  s.file("repo/.git/info/exclude/inside", "x");  // a folder where the file should be
  exclude_korvat_dir(repo);
  EXPECT_EQ(sys::read_file(exclude + "/inside").value_or(""), "x");
  EXPECT_FALSE(sys::read_file(exclude).has_value());
}

TEST_F(ExcludeKorvatDir, LinkedWorktreeWritesTheMainRepositorysFile) {
  git(repo, "-c user.name=t -c user.email=t@t commit -q --allow-empty -m init");
  git(repo, "worktree add -q ../wt");
  std::filesystem::remove(exclude);
  exclude_korvat_dir(s / "wt");
  EXPECT_EQ(content(), ".korvat/\n");
}

TEST_F(ExcludeKorvatDir, OutsideARepositoryNothingHappens) {
  s.dir("plain");
  exclude_korvat_dir(s / "plain");
  exclude_korvat_dir(s / "missing");
  EXPECT_FALSE(std::filesystem::exists(s / "plain/.git"));
}

TEST(RepoToplevel, FoldersInsideAndOutside) {
  Scratch s;
  git(s.path(), "init -q r");
  s.dir("r/a/b");
  s.dir("plain");
  EXPECT_EQ(repo_toplevel(s / "r/a/b").value(), s / "r");
  EXPECT_EQ(repo_toplevel(s / "plain").value(), std::nullopt);
  auto missing = repo_toplevel(s / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "The remote folder doesn't exist");
  EXPECT_EQ(missing.error().kind, rpc::RpcErrorKind::NotFound);
}

}  // namespace
}  // namespace korvat::gitops
