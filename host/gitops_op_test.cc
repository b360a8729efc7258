/*
 * Drives handle_git_op against real temporary repositories and checks the outcome by asking git or
 * reading the work tree. An Op value describes a request; run_op sends it, and expect_ok or
 * expect_refused judges the answer, a refusal by its exact text and kind. Steps inside a test
 * build on the index, commits, remotes and current branch left by the steps before, so they can't
 * be reordered freely. Local operations come first, then push, publish and pull against a bare
 * remote, then the time limit for a remote that stays silent.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/sys/io.h"
#include "host/gitops.h"
#include "host/gitops_handlers.h"
#include "host/gitops_test_repo.h"

namespace korvat::gitops {
namespace {

using rpc::GitOpKind;
using rpc::RpcErrorKind;
using testing::EnvOverride;
using testing::Repo;

// The tests fill this by position, as in {kind, paths, message, branch}, with {} for a part left
// out. Message and branch have the same type, so swapping them here would still compile and send
// each text to the wrong field.
struct Op {
  GitOpKind kind;
  std::vector<std::string> paths = {};
  std::optional<std::string> message = {};
  std::optional<std::string> branch = {};
};

// Calls the handler in this process, with the root set to the repository's top folder. For a
// commit, the optional inside a successful result holds the new commit's id.
Result<std::optional<std::string>> run_op(const Repo& r, const Op& o) {
  rpc::GitOp op;
  op.root = r.top;
  op.op = o.kind;
  op.paths = o.paths;
  op.message = o.message;
  op.branch = o.branch;
  return handle_git_op(op);
}

void expect_ok(const Repo& r, const Op& o) {
  auto res = run_op(r, o);
  EXPECT_TRUE(res) << rpc::git_op_name(o.kind) << ": " << (res ? "" : res.error().message);
}

void expect_refused(const Repo& r, const Op& o, const std::string& message, RpcErrorKind kind) {
  auto res = run_op(r, o);
  // A fatal assertion here leaves only this helper, not the calling test. It is needed because the
  // lines below read the error, which a success doesn't have.
  ASSERT_FALSE(res) << rpc::git_op_name(o.kind);
  EXPECT_EQ(res.error().message, message) << rpc::git_op_name(o.kind);
  EXPECT_EQ(res.error().kind, kind) << rpc::git_op_name(o.kind);
  // Refusals are expected to share this code, so the message and the kind are what tell them
  // apart.
  EXPECT_EQ(res.error().code, -32000);
}

std::string status_line(const Repo& r) { return r.git({"status", "--porcelain"}); }

TEST(GitOpLocal, StageUnstageAndCommit) {
  Repo r;
  r.write("a.txt", "a\n");
  r.write("dir/b.txt", "b\n");
  expect_refused(r, {GitOpKind::Stage, {"../x"}}, "That file isn't in this repository",
                 RpcErrorKind::PathEscape);
  // Stage without paths takes everything, including files in subfolders.
  expect_ok(r, {GitOpKind::Stage});
  EXPECT_EQ(status_line(r), "A  a.txt\nA  dir/b.txt\n");
  // Without a HEAD there is no earlier version to put back in the index, so the entry is dropped
  // and a.txt turns untracked.
  expect_ok(r, {GitOpKind::Unstage, {"a.txt"}});  // no commits yet: the "rm" form
  EXPECT_EQ(status_line(r), "A  dir/b.txt\n?? a.txt\n");

  expect_refused(r, {GitOpKind::Commit, {}, " \n\t "}, "Write a commit message first",
                 RpcErrorKind::Invalid);
  // The explicit length keeps the NUL inside the string. Built from the literal alone, it would
  // end at "a", which is a usable message.
  expect_refused(r, {GitOpKind::Commit, {}, std::string("a\0b", 3)}, "Write a commit message first",
                 RpcErrorKind::Invalid);
  // The leading blank lines are dropped on the way, so the subject read back below is "first".
  // a.txt was unstaged above and stays out of this commit.
  auto id = run_op(r, {GitOpKind::Commit, {}, "\n\nfirst\n"});
  ASSERT_TRUE(id && *id) << (id ? "" : id.error().message);
  // Takes the 40 hex digits of the id and leaves off the newline git prints after them.
  EXPECT_EQ(**id, r.git({"rev-parse", "HEAD"}).substr(0, 40));
  EXPECT_EQ(r.git({"log", "-1", "--format=%s"}), "first\n");

  r.write("dir/b.txt", "b2\n");
  r.git({"add", "dir/b.txt"});
  expect_ok(r, {GitOpKind::Unstage, {"dir/b.txt"}});  // with commits: the "restore" form
  EXPECT_EQ(status_line(r), " M dir/b.txt\n?? a.txt\n");

  // Nothing staged: git says so on standard output only.
  r.git({"checkout", "--", "dir/b.txt"});
  // a.txt is still untracked, and that decides git's wording: in a clean work tree it would say
  // "nothing to commit" instead.
  auto empty = run_op(r, {GitOpKind::Commit, {}, "again"});
  ASSERT_FALSE(empty);
  EXPECT_NE(empty.error().message.find("nothing added to commit"), std::string::npos)
      << empty.error().message;
  // git's own text is passed on here as Io, unlike the blank messages above, which are refused as
  // Invalid.
  EXPECT_EQ(empty.error().kind, RpcErrorKind::Io);
}

TEST(GitOpLocal, CommitRunsTheRepositorysHookAndNeedsAnIdentity) {
  Repo r;
  r.write("a.txt", "a\n");
  r.git({"add", "a.txt"});
  // The marker is written outside the work tree, so it can't show up as an untracked file.
  r.write(".git/hooks/pre-commit", "#!/bin/sh\ntouch '" + r.home / "hook-ran" + "'\n");
  ::chmod((r.top + "/.git/hooks/pre-commit").c_str(), 0755);
  {
    // This hides the global identity, and user.useConfigOnly keeps git from making one up from the
    // user and host names. That setting stays in the repository after the block, so the later
    // commit has to find the identity in the global configuration again.
    EnvOverride no_global("GIT_CONFIG_GLOBAL", "/dev/null");
    r.git({"config", "user.useConfigOnly", "true"});
    expect_refused(r, {GitOpKind::Commit, {}, "m"},
                   "git on the host has no identity. Run git config --global user.name and "
                   "user.email there.",
                   RpcErrorKind::Invalid);
  }
  // Clears a marker the refused commit may have left, so that only the second commit can satisfy
  // the check below.
  std::filesystem::remove(r.home / "hook-ran");
  expect_ok(r, {GitOpKind::Commit, {}, "m"});
  EXPECT_TRUE(std::filesystem::exists(r.home / "hook-ran"));
}

TEST(GitOpLocal, Discard) {
  Repo r;
  r.write("tracked.txt", "t\n");
  r.write("staged.txt", "s\n");
  r.write("target.txt", "keep me\n");
  r.commit_all("init");
  r.write("tracked.txt", "changed\n");
  r.write("staged.txt", "s2\n");
  r.git({"add", "staged.txt"});
  r.write("new/deep/x.txt", "x\n");
  ::symlink("target.txt", (r.top + "/link").c_str());
  ::symlink("..", (r.top + "/up").c_str());

  // An empty list is accepted but doesn't mean everything, as it does for Stage: the link "up",
  // named in no call before the status check, is still untracked there.
  expect_ok(r, {GitOpKind::Discard});
  // A name starting with a dash is refused like a path that leaves the repository, and one such
  // entry refuses the whole list.
  expect_refused(r, {GitOpKind::Discard, {"tracked.txt", "-x"}},
                 "That file isn't in this repository", RpcErrorKind::PathEscape);
  // One call mixes the cases: a changed tracked file goes back, a staged one keeps its staged
  // content, an untracked file and a link are deleted, and a name that doesn't exist is passed
  // over.
  expect_ok(
      r, {GitOpKind::Discard, {"tracked.txt", "staged.txt", "new/deep/x.txt", "link", "absent"}});
  EXPECT_EQ(r.home.scratch.read("repo/tracked.txt"), "t\n");
  // The link pointed at this file; its content shows that the link was removed and not followed.
  EXPECT_EQ(r.home.scratch.read("repo/target.txt"), "keep me\n");
  EXPECT_FALSE(r.home.scratch.exists("repo/link"));
  EXPECT_FALSE(r.home.scratch.exists("repo/new/deep/x.txt"));
  // Discard leaves the index alone, so the staged change is still there.
  EXPECT_EQ(status_line(r), "M  staged.txt\n?? up\n");
  // An untracked link to a folder outside is removed as a link.
  expect_ok(r, {GitOpKind::Discard, {"up"}});
  EXPECT_FALSE(r.home.scratch.exists("repo/up"));
  EXPECT_TRUE(r.home.scratch.exists("repo/target.txt"));
  // x.txt is gone already, so neither of these calls finds anything to discard, and both count as
  // success.
  expect_ok(r, {GitOpKind::Discard, {"new"}});  // a folder is listed by its files only
  expect_ok(r, {GitOpKind::Discard, {"new/deep/x.txt"}});
}

TEST(GitOpLocal, DiscardRefusesAConflictedFile) {
  Repo r;
  r.write("c.txt", "base\n");
  r.write("d.txt", "d\n");
  r.commit_all("base");
  r.git({"switch", "-q", "-c", "other"});
  r.write("c.txt", "other\n");
  r.commit_all("other");
  r.git({"switch", "-q", "main"});
  r.write("c.txt", "main\n");
  r.commit_all("main");
  // Both branches changed the same line of c.txt, so this merge is meant to stop and leave that
  // file unmerged.
  testing::git_run(r.top, {"merge", "other"});
  r.write("d.txt", "changed\n");
  // The clean file comes first in the list on purpose: its content below shows that conflicts are
  // looked for before anything is discarded.
  expect_refused(r, {GitOpKind::Discard, {"d.txt", "c.txt"}}, "Resolve the conflict in c.txt first",
                 RpcErrorKind::Invalid);
  EXPECT_EQ(r.home.scratch.read("repo/d.txt"), "changed\n");
}

TEST(GitOpLocal, SwitchAndCreateBranch) {
  Repo r;
  // White space around the name is trimmed. With no commit there is nothing to branch from, so the
  // unborn branch itself gets the new name.
  expect_ok(r, {GitOpKind::CreateBranch, {}, {}, " first "});  // unborn: renamed
  // symbolic-ref reads the name from HEAD without needing a commit, which an unborn branch doesn't
  // have.
  EXPECT_EQ(r.git({"symbolic-ref", "--short", "HEAD"}), "first\n");
  r.write("a.txt", "a\n");
  r.write("b.txt", "b\n");
  r.commit_all("init");
  testing::git(r.home.scratch.path(), {"init", "-q", "--bare", "remote.git"});
  r.git({"remote", "add", "origin", r.home / "remote.git"});
  // Pushing first under another name gives a remote branch, origin/feature, that has no local
  // counterpart for the switch further down.
  r.git({"push", "-q", "origin", "first:feature"});
  r.git({"fetch", "-q"});

  // Blank input is empty once trimmed; the others break git's naming rules with a leading dash,
  // "..", a space and the ending ".lock".
  for (std::string bad : {"", "   ", "-x", "a..b", "bad name", "x.lock"}) {
    expect_refused(r, {GitOpKind::CreateBranch, {}, {}, bad}, "That isn't a valid branch name",
                   RpcErrorKind::Invalid);
  }
  expect_refused(r, {GitOpKind::CreateBranch, {}, {}, "first"},
                 "A branch named first already exists", RpcErrorKind::Invalid);
  expect_ok(r, {GitOpKind::CreateBranch, {}, {}, "topic"});
  EXPECT_EQ(r.git({"branch", "--show-current"}), "topic\n");

  expect_refused(r, {GitOpKind::Switch, {}, {}, "nope"}, "There's no branch named nope",
                 RpcErrorKind::Invalid);
  // Naming a remote branch creates the local one, without the "origin/" part, and sets its
  // upstream.
  expect_ok(r, {GitOpKind::Switch, {}, {}, "origin/feature"});
  EXPECT_EQ(r.git({"branch", "--show-current"}), "feature\n");
  EXPECT_EQ(r.git({"rev-parse", "--abbrev-ref", "feature@{upstream}"}), "origin/feature\n");

  // A branch named like an option stays a name.
  r.git({"update-ref", "refs/heads/--orphan=x", "HEAD"});
  expect_ok(r, {GitOpKind::Switch, {}, {}, "--orphan=x"});
  EXPECT_EQ(r.git({"branch", "--show-current"}), "--orphan=x\n");

  // Two changed files in the way of the switch.
  r.git({"switch", "-q", "topic"});
  r.write("a.txt", "topic a\n");
  r.write("b.txt", "topic b\n");
  r.commit_all("topic");
  r.write("a.txt", "dirty a\n");
  r.write("b.txt", "dirty b\n");
  // Both files differ between the branches and have uncommitted edits, so git has two paths to
  // report, while the expected answer stays one fixed sentence.
  expect_refused(r, {GitOpKind::Switch, {}, {}, "first"},
                 "Your changes would be overwritten by switching. Commit or stash them first.",
                 RpcErrorKind::Invalid);
}

// A clone of a bare remote, and a second clone that pushes behind its back.
class GitOpRemote : public ::testing::Test {
 protected:
  // Only the remote is set up; main has no upstream until a test publishes it.
  void SetUp() override { r.add_bare_origin(); }
  // Leaves one new commit on each side without fetching theirs. The other clone edits c.txt, so
  // passing "c.txt" as our_file gives a conflict when the two are merged, while "d.txt" merges
  // cleanly. The second commit uses -a, which picks up tracked files only, so c.txt must already
  // be in what was published.
  void publish_and_diverge(const std::string& theirs, const std::string& our_file) {
    expect_ok(r, {GitOpKind::Publish});
    testing::git(r.home.scratch.path(), {"clone", "-q", r.home / "remote.git", "other"});
    const std::string other = r.home / "other";
    r.home.scratch.file("other/c.txt", theirs);
    testing::git(other, {"commit", "-qam", "theirs"});
    testing::git(other, {"push", "-q"});
    r.write(our_file, "ours\n");
    r.commit_all("ours");
  }
  Repo r;
};

TEST_F(GitOpRemote, PushPublishAndTheirRefusals) {
  expect_refused(r, {GitOpKind::Push}, "This branch isn't published yet", RpcErrorKind::Invalid);
  expect_refused(r, {GitOpKind::Pull}, "This branch has no upstream to pull from",
                 RpcErrorKind::Invalid);
  // With a second remote present, the next publish has to choose, and the upstream it sets shows
  // that the name origin wins.
  testing::git(r.home.scratch.path(), {"init", "-q", "--bare", "backup.git"});
  r.git({"remote", "add", "backup", r.home / "backup.git"});
  expect_ok(r, {GitOpKind::Publish});  // to origin, of the two
  EXPECT_EQ(r.git({"rev-parse", "--abbrev-ref", "main@{upstream}"}), "origin/main\n");
  r.write("c.txt", "more\n");
  r.commit_all("more");
  expect_ok(r, {GitOpKind::Publish});  // with an upstream: a plain push
  // Comparing the remote's main with the local HEAD proves that the new commit arrived.
  EXPECT_EQ(testing::git(r.home / "remote.git", {"rev-parse", "main"}),
            r.git({"rev-parse", "HEAD"}));

  r.git({"switch", "-q", "-c", "side"});
  // After the rename there are two remotes and neither is called origin. Removing one below leaves
  // a single candidate, which is enough to publish again.
  r.git({"remote", "rename", "origin", "first"});
  expect_refused(r, {GitOpKind::Publish},
                 "This repository has several remotes; publish from a terminal on the host to "
                 "choose one",
                 RpcErrorKind::Invalid);
  r.git({"remote", "remove", "first"});
  expect_ok(r, {GitOpKind::Publish});  // the only remote
  r.git({"remote", "remove", "backup"});
  r.git({"switch", "-q", "-c", "lonely"});
  expect_refused(r, {GitOpKind::Publish}, "This repository has no remote to publish to",
                 RpcErrorKind::Invalid);
  // A detached HEAD names no branch, so there is nothing to push to.
  r.git({"checkout", "-q", "--detach"});
  expect_refused(r, {GitOpKind::Push}, "Switch to a branch before pushing", RpcErrorKind::Invalid);

  // A separate repository without commits, since r has had commits for a while.
  Repo empty("empty");
  expect_refused(empty, {GitOpKind::Push}, "Commit something before pushing",
                 RpcErrorKind::Invalid);
}

TEST_F(GitOpRemote, RejectedPushThenPulls) {
  publish_and_diverge("theirs\n", "c.txt");
  expect_refused(r, {GitOpKind::Push}, "The remote has commits you don't have. Pull first.",
                 RpcErrorKind::Invalid);
  {
    // Without a configured way to reconcile, git refuses a divergent pull.
    testing::git(r.home.scratch.path(), {"config", "--global", "--unset", "pull.rebase"});
    // This refusal comes before any merge begins, so the next pull starts from the same diverged
    // state.
    expect_refused(r, {GitOpKind::Pull},
                   "Your branch and the remote both have new commits. Pull from a terminal on "
                   "the host to choose merge or rebase.",
                   RpcErrorKind::Invalid);
    // The value false means merge, so the pull below gets as far as the conflict in c.txt.
    testing::git(r.home.scratch.path(), {"config", "--global", "pull.rebase", "false"});
  }
  expect_refused(r, {GitOpKind::Pull},
                 "Pulling hit conflicts. Resolve them in the changed files, then commit.",
                 RpcErrorKind::Invalid);
  // "UU" marks a file changed on both sides: the failed pull leaves the merge open to be resolved
  // instead of undoing it.
  EXPECT_NE(status_line(r).find("UU c.txt"), std::string::npos);
}

TEST_F(GitOpRemote, PullMergesWithoutAnEditor) {
  publish_and_diverge("theirs\n", "d.txt");
  // An editor that did start would leave a marker and also fail, so the pull itself would break
  // too.
  EnvOverride editor("GIT_EDITOR", "touch '" + r.top + "/.git/editor-ran'; false");
  expect_ok(r, {GitOpKind::Pull});
  // %p lists the parents separated by spaces, so a space means more than one parent.
  EXPECT_NE(r.git({"log", "-1", "--format=%p"}).find(' '), std::string::npos);  // a merge
  EXPECT_FALSE(std::filesystem::exists(r.top + "/.git/editor-ran"));
}

// A remote that never answers is given up after the remote limit (a second
// here, 120 s in use), with the SSH command git started.
TEST(GitOpRemoteLimit, ARemoteThatNeverAnswersIsStopped) {
  ASSERT_EQ(run_limits().remote, std::chrono::seconds(120));
  EXPECT_EQ(took_over("Pull", kRemoteLimit) + " Check the host can reach the remote.",
            "Pull took over 120 s and was stopped. Check the host can reach the remote.");
  // The limits outlive this test, so the ones in use are kept and put back once the pull has
  // returned.
  const RunLimits in_use = run_limits();
  RunLimits limits = in_use;
  limits.remote = std::chrono::seconds(1);
  set_run_limits(limits);
  Repo r;
  r.write("a.txt", "a\n");
  r.commit_all("init");
  // The script notes its own process id and then execs sleep, which keeps that id. The number in
  // the file is therefore the process that has to be gone at the end.
  r.home.scratch.file("ssh", "#!/bin/sh\necho $$ > '" + r.home / "ssh.pid" + "'\nexec sleep 600\n");
  ::chmod((r.home / "ssh").c_str(), 0755);
  r.git({"config", "core.sshCommand", r.home / "ssh"});
  r.git({"remote", "add", "origin", "ssh://nowhere.invalid/x.git"});
  // The upstream is written by hand because no fetch can succeed here; without it the pull would
  // be refused before contacting the remote.
  r.git({"config", "branch.main.remote", "origin"});
  r.git({"config", "branch.main.merge", "refs/heads/main"});
  auto start = std::chrono::steady_clock::now();
  expect_refused(r, {GitOpKind::Pull},
                 "Pull took over 1 s and was stopped. Check the host can reach the remote.",
                 RpcErrorKind::Io);
  // A lower bound shows that the pull waited for the limit and didn't fail early for some other
  // reason.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  set_run_limits(in_use);
  pid_t ssh = std::atoi(r.home.scratch.read("ssh.pid").c_str());
  // atoi gives 0 when the text holds no number, so this also proves that git started the script.
  ASSERT_GT(ssh, 0);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // A killed process can stay in /proc as a zombie until it is reaped. In the stat line the state
  // follows the command name in parentheses, so ") Z " counts as gone as well.
  auto gone = [&] {
    auto stat = sys::read_file("/proc/" + std::to_string(ssh) + "/stat");
    return !stat || stat->find(") Z ") != std::string::npos;
  };
  // The process may end a little after the reply, so this polls instead of checking once, for 20
  // seconds at the most.
  while (!gone() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone());
}

}  // namespace
}  // namespace korvat::gitops
