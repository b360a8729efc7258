/*
 * Runs the read handlers (status, branches, diff) against real git repositories in temporary
 * folders and compares the parsed answers with the history each test built. The handlers are
 * called directly, without the dispatch table. GitWithRemote prepares a branch that has diverged
 * from its upstream. HostileRepository plants programs that leave a marker file when started; its
 * test first shows with plain git that the markers work, clears them, and then expects none after
 * the handlers have run.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/sys/io.h"
#include "host/gitops.h"
#include "host/gitops_handlers.h"
#include "host/gitops_parse.h"
#include "host/gitops_test_repo.h"

namespace korvat::gitops {
namespace {

using rpc::ChangeKind;
using testing::Repo;

// Flattens a status list into one string, so a single comparison checks kinds, paths, old names,
// order and that nothing extra is listed. A rename of old.txt to new.txt becomes
// "renamed:new.txt<old.txt;".
std::string paths_of(const std::vector<rpc::StatusEntry>& list) {
  std::string out;
  for (const auto& e : list) {
    out += std::string(rpc::change_kind_name(e.change)) + ":" + e.path;
    if (e.old_path) out += "<" + *e.old_path;
    out += ";";
  }
  return out;
}

TEST(GitStatus, RealRepository) {
  Repo r;
  auto unborn = handle_git_status(r.top);
  ASSERT_TRUE(unborn && *unborn);
  EXPECT_EQ((*unborn)->top, r.top);
  EXPECT_TRUE((*unborn)->status.no_commits);
  EXPECT_EQ((*unborn)->status.branch, "main");

  r.write("old.txt", "a\nb\nc\n");
  r.write("caf\xC3\xA9 au lait.txt", "x\n");
  r.commit_all("init");
  r.git({"mv", "old.txt", "new.txt"});
  r.write("staged.txt", "1\n");
  r.git({"add", "staged.txt"});
  // Rewritten after being staged, so index and work tree differ and the file must show up in both
  // lists.
  r.write("staged.txt", "2\n");
  r.write("caf\xC3\xA9 au lait.txt", "y\n");
  r.write("fresh/deep/a b.txt", "n\n");
  auto s = handle_git_status(r.top + "/fresh/../");
  ASSERT_TRUE(s && *s) << (s ? "" : s.error().message);
  EXPECT_EQ((*s)->top, r.top);
  EXPECT_FALSE((*s)->status.no_commits);
  EXPECT_EQ(paths_of((*s)->status.staged), "renamed:new.txt<old.txt;added:staged.txt;");
  EXPECT_EQ(paths_of((*s)->status.unstaged),
            "modified:caf\xC3\xA9 au lait.txt;modified:staged.txt;untracked:fresh/deep/a b.txt;");

  r.git({"checkout", "-q", "--detach", "HEAD"});
  EXPECT_EQ((*handle_git_status(r.top))->status.branch, std::nullopt);
}

TEST(GitStatus, OutsideARepositoryAndMissingFolders) {
  testing::GitHome home;
  home.scratch.dir("plain");
  // For status, no repository is a successful answer holding nullopt. Branches and diff go through
  // require_repo, which turns the same finding into an error.
  auto none = handle_git_status(home / "plain");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
  auto missing = handle_git_status(home / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "The remote folder doesn't exist");
  EXPECT_EQ(missing.error().kind, rpc::RpcErrorKind::NotFound);
  for (auto err : {handle_git_branches(home / "plain").error(),
                   handle_git_diff(home / "plain", "a", false).error()}) {
    EXPECT_EQ(err.message, "Not a git repository");
    EXPECT_EQ(err.kind, rpc::RpcErrorKind::Invalid);
  }
}

// A clone of a bare remote with main ahead 1 and behind 1, a local branch
// without upstream and a branch only the remote has.
class GitWithRemote : public ::testing::Test {
 protected:
  void SetUp() override {
    r.add_bare_origin();
    r.git({"push", "-q", "-u", "origin", "main"});
    r.git({"push", "-q", "origin", "main:feature"});
    // Creates refs/remotes/origin/HEAD, which for-each-ref lists too and the branch list must
    // leave out.
    r.git({"remote", "set-head", "origin", "main"});
    r.git({"branch", "topic"});
    r.write("c.txt", "theirs\n");
    r.commit_all("theirs");
    r.git({"push", "-q"});
    // Takes the pushed commit off local main while origin/main keeps it: that is the 1 behind. The
    // commit that follows on the old base is the 1 ahead.
    r.git({"reset", "-q", "--hard", "HEAD~1"});
    r.write("d.txt", "ours\n");
    r.commit_all("ours");
  }
  Repo r;
};

TEST_F(GitWithRemote, StatusCountsAndBranchList) {
  auto s = handle_git_status(r.top);
  ASSERT_TRUE(s && *s);
  EXPECT_EQ((*s)->status.upstream, "origin/main");
  EXPECT_EQ((*s)->status.ahead, 1u);
  EXPECT_EQ((*s)->status.behind, 1u);

  auto b = handle_git_branches(r.top);
  ASSERT_TRUE(b) << b.error().message;
  // The refs are main, topic, origin/HEAD, origin/feature and origin/main. The list leaves out
  // origin/HEAD and origin/main, the upstream of main, so three remain.
  ASSERT_EQ(b->size(), 3u);
  EXPECT_EQ((*b)[0].name, "main");
  EXPECT_TRUE((*b)[0].current);
  EXPECT_EQ((*b)[0].upstream, "origin/main");
  EXPECT_EQ((*b)[0].ahead, 1u);
  EXPECT_EQ((*b)[0].behind, 1u);
  EXPECT_EQ((*b)[1].name, "topic");
  EXPECT_FALSE((*b)[1].remote);
  EXPECT_EQ((*b)[2].name, "origin/feature");
  EXPECT_TRUE((*b)[2].remote);
}

TEST(GitDiff, EveryKindOfFile) {
  Repo r;
  r.write("same.txt", "same\n");
  r.write("old.txt", "1\n2\n3\n4\n");
  // The length is given because the text starts with a NUL byte and would otherwise end there.
  // That byte is also what makes git treat the file as binary.
  r.write("bin.dat", std::string("\0\1\2", 3));
  r.write("big.txt", "");
  r.commit_all("init");
  r.git({"mv", "old.txt", "new.txt"});
  r.write("new.txt", "1\n2\n3\n4\n5\n");
  r.git({"add", "new.txt"});
  r.write("bin.dat", std::string("\0\3\4", 3));
  std::string big;
  while (big.size() < 600 * 1024) big += std::string(99, 'b') + "\n";
  r.write("big.txt", big);
  r.write("dir/untracked.txt", "u1\nu2\nu3\n");

  // git diff --no-index exits with 1 when the files differ, so this also checks that such an exit
  // counts as success.
  auto untracked = handle_git_diff(r.top, "dir/untracked.txt", false);
  ASSERT_TRUE(untracked) << untracked.error().message;
  EXPECT_EQ(untracked->change, ChangeKind::Untracked);
  EXPECT_EQ(untracked->additions, 3u);
  EXPECT_NE(untracked->patch.find("+u3"), std::string::npos);

  // An unchanged file has no status entry; the answer is then an empty patch marked Modified, not
  // an error.
  auto same = handle_git_diff(r.top, "same.txt", false);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->change, ChangeKind::Modified);
  EXPECT_EQ(same->patch, "");
  EXPECT_EQ(same->additions + same->deletions, 0u);

  // Four of the five lines are old. A diff given new.txt alone would count 5 additions; 1 shows
  // that old.txt was passed too.
  auto renamed = handle_git_diff(r.top, "new.txt", true);
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->change, ChangeKind::Renamed);
  EXPECT_EQ(renamed->old_path, "old.txt");
  EXPECT_EQ(renamed->additions, 1u);
  EXPECT_EQ(renamed->deletions, 0u);
  EXPECT_NE(renamed->patch.find("rename from old.txt"), std::string::npos);

  auto binary = handle_git_diff(r.top, "bin.dat", false);
  ASSERT_TRUE(binary);
  EXPECT_TRUE(binary->binary);
  EXPECT_EQ(binary->patch, "");
  EXPECT_EQ(binary->additions + binary->deletions, 0u);

  auto large = handle_git_diff(r.top, "big.txt", false);
  ASSERT_TRUE(large);
  EXPECT_TRUE(large->truncated);
  EXPECT_EQ(large->patch.size(), kPatchCap);
  // Lines of 100 bytes up to 600 * 1024 = 614400 bytes make 6144 lines. A count below that proves
  // that git's output was cut short, and one above 5000, at 101 bytes a line with its "+", that
  // over 505000 bytes were still counted.
  EXPECT_GT(large->additions, 5000u);
  EXPECT_LT(large->additions, 600u * 1024 / 100);

  // is_repo_path refuses these before a git process starts. "a/../../b" begins inside the
  // repository but climbs out of it.
  for (std::string bad : {"", "-p", "/etc/passwd", "../x", "a/../../b"}) {
    auto e = handle_git_diff(r.top, bad, false);
    ASSERT_FALSE(e) << bad;
    EXPECT_EQ(e.error().message, "That file isn't in this repository");
    EXPECT_EQ(e.error().kind, rpc::RpcErrorKind::PathEscape);
  }
}

// A repository whose own configuration names programs in every place a
// read could start one. Each writes a marker file when it runs.
class HostileRepository : public ::testing::Test {
 protected:
  void SetUp() override {
    r.home.scratch.dir("marks");
    r.write("a.dat", "a\n");
    r.write("b.inc", "b\n");
    r.write("c.eq", "c\n");
    r.write("d.txt", "d\n");
    r.commit_all("init");
    // A commit that looks signed, so showing signatures would start gpg.
    std::string commit = r.git({"cat-file", "commit", "HEAD"});
    // The blank line ends the commit's headers. Inserting at body + 1, after the last header's
    // line feed, makes gpgsig one more header; its continuation lines start with a space.
    size_t body = commit.find("\n\n");
    commit.insert(body + 1,
                  "gpgsig -----BEGIN PGP SIGNATURE-----\n \n -----END PGP SIGNATURE-----\n");
    std::string id = r.git({"hash-object", "-t", "commit", "-w", "--stdin"}, commit);
    r.git({"update-ref", "HEAD", id.substr(0, id.size() - 1)});

    r.write(".gitattributes",
            "*.dat filter=evil\n*.inc filter=inc\n*.eq filter=a=b\n*.txt diff=conv\n");
    // The inc driver exists only in an included file, so a search of .git/config that doesn't
    // follow includes would miss it. The relative include.path is resolved from .git.
    r.write(".git/extra.config", "[filter \"inc\"]\n\tclean = " + marker("include") + "\n");
    const std::vector<std::pair<std::string, std::string>> config = {
        {"filter.evil.clean", marker("filter")},
        {"filter.evil.smudge", marker("filter")},
        {"filter.a=b.clean", marker("equals")},
        {"include.path", "extra.config"},
        {"core.fsmonitor", marker("fsmonitor")},
        {"diff.external", marker("external")},
        {"diff.conv.textconv", marker("textconv")},
        {"log.showSignature", "true"},
        {"gpg.program", marker("gpg")},
        {"core.pager", marker("pager")},
    };
    for (const auto& [k, v] : config) r.git({"config", k, v});
    for (auto hook :
         {"pre-commit", "post-index-change", "post-checkout", "reference-transaction"}) {
      std::string path = r.top + "/.git/hooks/" + hook;
      r.home.scratch.file(path.substr(r.home.scratch.path().size() + 1),
                          "#!/bin/sh\ntouch '" + r.home / "marks" + "/hook-" + hook + "'\n");
      ::chmod(path.c_str(), 0755);
    }
    for (auto f : {"a.dat", "b.inc", "c.eq", "d.txt"}) r.write(f, std::string(f) + " changed\n");
  }

  // A program that leaves the marker `name` and passes its input through.
  std::string marker(const std::string& name) {
    std::string path = r.home / ("bin/" + name);
    r.home.scratch.file("bin/" + name,
                        "#!/bin/sh\ntouch '" + r.home / "marks" + "/" + name + "'\nexec cat\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }

  std::vector<std::string> marks() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(r.home / "marks")) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Recreates the folder too: without it the programs' touch would fail and marks() would throw.
  void clear_marks() const {
    std::filesystem::remove_all(r.home / "marks");
    r.home.scratch.dir("marks");
  }

  Repo r;
};

TEST_F(HostileRepository, ReadsStartNoneOfItsPrograms) {
  // The same reads run plainly do start them: the repository is hostile.
  clear_marks();
  testing::git_run(r.top, {"diff"});
  testing::git_run(r.top, {"log", "-1"});
  // git -c splits at the first "=", so this sets filter.a and leaves the driver a=b active. Its
  // "equals" marker shows that such a name can't be blanked with -c.
  testing::git_run(r.top, {"-c", "filter.a=b.clean=", "add", "-A", "--dry-run"});
  auto plain = marks();
  for (auto m : {"equals", "external", "filter", "fsmonitor", "gpg", "include"}) {
    EXPECT_NE(std::find(plain.begin(), plain.end(), m), plain.end()) << m;
  }

  clear_marks();
  auto s = handle_git_status(r.top);
  ASSERT_TRUE(s && *s) << (s ? "" : s.error().message);
  EXPECT_EQ(paths_of((*s)->status.unstaged),
            "modified:a.dat;modified:b.inc;modified:c.eq;modified:d.txt;untracked:.gitattributes;");
  EXPECT_TRUE(handle_git_branches(r.top));
  for (auto f : {"a.dat", "b.inc", "c.eq", "d.txt"}) {
    auto d = handle_git_diff(r.top, f, false);
    ASSERT_TRUE(d) << f << ": " << d.error().message;
    EXPECT_EQ(d->additions, 1u) << f;
  }
  EXPECT_TRUE(git_command(r.top, {"log", "-1"}));
  EXPECT_TRUE(git_command(r.top, {"show", "HEAD"}));
  EXPECT_EQ(marks(), std::vector<std::string>{});
}

}  // namespace
}  // namespace korvat::gitops
