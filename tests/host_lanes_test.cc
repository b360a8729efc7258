// The lane methods at the daemon's socket, on real repositories.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>

#include "core/sys/io.h"
#include "tests/host_method_calls.h"
#include "tests/host_wire_support.h"

namespace korvat::testing {
namespace {

using Json = nlohmann::json;
using namespace wire;
namespace fs = std::filesystem;

constexpr int64_t kDay = 86400;

int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void put(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string slurp(const std::string& path) { return sys::read_file(path).value_or("<missing>"); }

void set_mtime(const std::string& path, int64_t seconds) {
  timespec t[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, 0), 0) << path;
}

class Lanes : public ::testing::Test, public MethodCalls {
 protected:
  Lanes() : MethodCalls(std::chrono::seconds(60)) {}

  static void SetUpTestSuite() {
    // The daemon inherits these: commits and merges need an identity, and
    // no configuration of the machine may take part.
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    ::setenv("GIT_AUTHOR_NAME", "Lane Tester", 1);
    ::setenv("GIT_AUTHOR_EMAIL", "lanes@example.invalid", 1);
    ::setenv("GIT_COMMITTER_NAME", "Lane Tester", 1);
    ::setenv("GIT_COMMITTER_EMAIL", "lanes@example.invalid", 1);
  }

  void SetUp() override {
    daemon_ = std::make_unique<DaemonProc>("60", "", daemon_env());
    open(*daemon_);
    repo = fs::canonical(dir.path()).string() + "/repo";
    fs::create_directories(repo);
    git(repo, {"init", "-q", "-b", "main"});
  }

  virtual std::map<std::string, std::string> daemon_env() const { return {}; }

  // Runs git in `where`; its trimmed output. Fails the test on a failed run.
  std::string git(const std::string& where, std::vector<std::string> args, bool must = true) {
    RunOptions o;
    o.argv = {"/usr/bin/git", "-C", where};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.pipe_stdin = false;
    if (commit_time_)
      o.env_set = {{"GIT_COMMITTER_DATE", *commit_time_}, {"GIT_AUTHOR_DATE", *commit_time_}};
    auto r = run(o);
    if (must) {
      EXPECT_EQ(r.status, 0) << "git " << args[0] << ": " << r.err;
    }
    while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == ' ')) r.out.pop_back();
    return r.out;
  }
  std::string commit_all(const std::string& where, const std::string& message) {
    git(where, {"add", "-A"});
    git(where, {"commit", "-q", "-m", message});
    return git(where, {"rev-parse", "HEAD"});
  }
  // Commits from now on carry this time (seconds since the epoch).
  void commit_at(int64_t seconds) { commit_time_ = "@" + std::to_string(seconds) + " +0000"; }

  Json create(const std::string& source, const Json& also = nullptr, const std::string& root = "") {
    Json p = {{"root", root.empty() ? repo : root}, {"slug_source", source}};
    if (!also.is_null()) p["also_taken"] = also;
    return ok("lane.create", p);
  }
  std::string lane(const std::string& slug) const { return worktrees() + "/" + slug; }
  std::string worktrees() const { return repo + "/.korvat/worktrees"; }
  std::string exclude() const { return repo + "/.git/info/exclude"; }

  TempDir dir;
  std::string repo;
  std::optional<std::string> commit_time_;
  std::unique_ptr<DaemonProc> daemon_;
};

TEST_F(Lanes, CreatePicksFreeNames) {
  put(repo + "/a.txt", "a\n");
  const std::string head = commit_all(repo, "first");
  fs::remove(exclude());

  Json first = create("Fix login");
  EXPECT_EQ(first, Json({{"base", head},
                         {"branch", "korvat/fix-login"},
                         {"path", lane("fix-login")},
                         {"slug", "fix-login"}}));
  EXPECT_EQ(git(lane("fix-login"), {"rev-parse", "HEAD"}), head);
  EXPECT_EQ(git(repo, {"rev-parse", "refs/heads/korvat/fix-login"}), head);
  EXPECT_EQ(slurp(exclude()), ".korvat/\n");
  // The lane folders don't show in the main checkout's status.
  EXPECT_EQ(git(repo, {"status", "--porcelain"}), "");

  // A name the client holds and a leftover folder count as taken too.
  fs::create_directories(lane("fix-login-3"));
  EXPECT_EQ(create("Fix login", {"fix-login-2"})["slug"], "fix-login-4");
  // The branch korvat/fix-login exists; -2 is free again.
  Json second = create("fix LOGIN");
  EXPECT_EQ(second["slug"], "fix-login-2");
  EXPECT_EQ(second["branch"], "korvat/fix-login-2");
  EXPECT_EQ(slurp(exclude()), ".korvat/\n");
}

// A link (or a file) where the lane folders belong is refused before git
// runs: nothing is written where it leads, and no branch is made.
TEST_F(Lanes, CreateRefusesLinksForTheLaneFolders) {
  put(repo + "/a.txt", "a\n");
  commit_all(repo, "first");
  const std::string outside = dir / "outside";
  fs::create_directories(outside + "/worktrees");
  struct Case {
    const char* what;
    std::function<void()> arrange;
    const char* message;
  };
  const std::string korvat = repo + "/.korvat";
  const Case cases[] = {
      {"a link to a folder outside", [&] { fs::create_directory_symlink(outside, korvat); },
       ".korvat must be a folder of the repository itself, not a link or a file"},
      {"worktrees a link to a folder outside",
       [&] {
         fs::create_directories(korvat);
         fs::create_directory_symlink(outside + "/worktrees", korvat + "/worktrees");
       },
       ".korvat/worktrees must be a folder of the repository itself, not a link or a file"},
      {"worktrees a link to a folder inside",
       [&] {
         fs::create_directories(korvat + "/real");
         fs::create_directory_symlink("real", korvat + "/worktrees");
       },
       ".korvat/worktrees must be a folder of the repository itself, not a link or a file"},
      {"a file", [&] { put(korvat, "not a folder\n"); },
       ".korvat must be a folder of the repository itself, not a link or a file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(korvat);
    c.arrange();
    refused("lane.create", {{"root", repo}, {"slug_source", "escape"}}, "IO", c.message);
    EXPECT_TRUE(fs::is_empty(outside + "/worktrees"));
    EXPECT_EQ(fs::is_directory(outside) ? std::distance(fs::directory_iterator(outside), {}) : 0,
              1);
    EXPECT_EQ(git(repo, {"branch", "--list", "korvat/*"}), "");
  }
  fs::remove_all(korvat);
  EXPECT_EQ(create("escape")["path"], lane("escape"));
}

// The exclude file may be a link to another file of the git folder; one
// leading out of it is refused, and the file there stays as it was.
TEST_F(Lanes, ExcludeFileLinkedInsideTheGitFolder) {
  put(repo + "/a.txt", "a\n");
  commit_all(repo, "first");
  const std::string git_dir = repo + "/.git";
  put(git_dir + "/my-exclude", "*.log\n");
  put(dir / "outside-exclude", "*.tmp\n");

  fs::remove(exclude());
  fs::create_symlink("../my-exclude", exclude());
  EXPECT_EQ(create("relative")["slug"], "relative");
  EXPECT_EQ(slurp(git_dir + "/my-exclude"), "*.log\n.korvat/\n");
  EXPECT_TRUE(fs::is_symlink(exclude()));

  // Absolute, still inside: the line is there already.
  fs::remove(exclude());
  fs::create_symlink(git_dir + "/my-exclude", exclude());
  EXPECT_EQ(create("absolute")["slug"], "absolute");
  EXPECT_EQ(slurp(git_dir + "/my-exclude"), "*.log\n.korvat/\n");

  for (const std::string& target :
       {dir / "outside-exclude", std::string("../../../outside-exclude")}) {
    SCOPED_TRACE(target);
    fs::remove(exclude());
    fs::create_symlink(target, exclude());
    refused("lane.create", {{"root", repo}, {"slug_source", "out"}}, "IO",
            "The exclude file is a link that leads outside the git folder");
    EXPECT_EQ(slurp(dir / "outside-exclude"), "*.tmp\n");
  }
  EXPECT_FALSE(fs::exists(lane("out")));
}

TEST_F(Lanes, CreateNeedsACommit) {
  refused("lane.create", {{"root", repo}, {"slug_source", "x"}}, "INVALID",
          "Lanes start from a commit. Make a first commit, then try again.");
  EXPECT_FALSE(fs::exists(repo + "/.korvat"));
  EXPECT_EQ(slurp(exclude()).find(".korvat/"), std::string::npos);
  refused("lane.create", {{"root", dir.path()}, {"slug_source", "x"}}, "INVALID",
          "Not a git repository");
  refused("lane.create", {{"root", dir / "missing"}, {"slug_source", "x"}}, "NOT_FOUND",
          "The remote folder doesn't exist");
}

TEST_F(Lanes, CreateFromInsideALaneLandsUnderTheMainWorktree) {
  put(repo + "/a.txt", "a\n");
  commit_all(repo, "first");
  create("outer");
  put(lane("outer") + "/b.txt", "b\n");
  const std::string lane_head = commit_all(lane("outer"), "in the lane");
  fs::create_directories(lane("outer") + "/sub");

  Json inner = create("inner", nullptr, lane("outer") + "/sub");
  EXPECT_EQ(inner["path"], lane("inner"));
  EXPECT_EQ(inner["base"], lane_head);
  EXPECT_FALSE(fs::exists(lane("outer") + "/.korvat"));
}

// Main worktrees whose names hold a line feed or end in white space, each
// beside a folder named as the name's first line or without its end: the
// lane goes into the main worktree itself, and is diffed, swept and removed
// there.
TEST_F(Lanes, LanesLiveInTheMainWorktreeWhateverItsName) {
  const std::string at = fs::canonical(dir.path()).string() + "/";
  const int64_t now = now_seconds();
  commit_at(now - 30 * kDay);
  for (const auto& [name, beside] :
       {std::pair<std::string, std::string>{"p\nq", "p"}, {"c\r", "c"}, {"s ", "s"}}) {
    SCOPED_TRACE(Json(name).dump());
    const std::string main = at + name;
    fs::create_directories(main);
    fs::create_directories(at + beside);
    git(main, {"init", "-q", "-b", "main"});
    put(main + "/a.txt", "a\n");
    const std::string base = commit_all(main, "first");

    const std::string lane = main + "/.korvat/worktrees/nlx";
    EXPECT_EQ(ok("lane.create", {{"root", main}, {"slug_source", "nlx"}}),
              Json({{"base", base}, {"branch", "korvat/nlx"}, {"path", lane}, {"slug", "nlx"}}));
    EXPECT_TRUE(fs::is_directory(lane));
    EXPECT_FALSE(fs::exists(at + beside + "/.korvat"));

    put(lane + "/u.txt", "u\n");
    Json entries = ok("lane.diff", {{"root", lane}, {"base", base}});
    ASSERT_EQ(entries.size(), 1u) << entries.dump();
    EXPECT_EQ(entries[0]["path"], "u.txt");
    EXPECT_EQ(entries[0]["additions"], 1);

    const std::string lane_git = main + "/.git/worktrees/nlx";
    set_mtime(lane_git + "/index", now - 9 * kDay);
    set_mtime(lane_git + "/HEAD", now - 9 * kDay);
    EXPECT_EQ(ok("lane.sweep", {{"root", lane}}),
              Json::array({{{"branch", "korvat/nlx"}, {"idleDays", 9}, {"path", lane}}}));

    EXPECT_EQ(ok("lane.remove", {{"root", main}, {"path", lane}, {"force", true}}), Json());
    EXPECT_FALSE(fs::exists(lane));
  }
}

// A repository whose folder name isn't UTF-8, reached through a link: a
// lane can't be made there, since its path couldn't be answered, and
// nothing is made; a lane made there by hand is diffed by its exact path.
TEST_F(Lanes, ARepositoryNamedInNoUtf8) {
  const std::string at = fs::canonical(dir.path()).string() + "/";
  const std::string odd = at + "n\xff";
  fs::create_directories(odd);
  fs::create_directories(at + "n\xef\xbf\xbd");
  fs::create_directory_symlink(odd, at + "link");
  git(odd, {"init", "-q", "-b", "main"});
  put(odd + "/a.txt", "a\n");
  const std::string base = commit_all(odd, "first");

  refused("lane.create", {{"root", at + "link"}, {"slug_source", "x"}}, "INVALID",
          "This repository's folder path isn't valid UTF-8, so it can't be sent. Rename the "
          "folder on the host, then try again.");
  EXPECT_FALSE(fs::exists(odd + "/.korvat"));
  EXPECT_EQ(git(odd, {"branch", "--list", "korvat/*"}), "");

  git(odd, {"worktree", "add", "-q", odd + "/.korvat/worktrees/x", "-b", "korvat/x"});
  put(odd + "/.korvat/worktrees/x/u.txt", "1\n2\n");
  Json entries = ok("lane.diff", {{"root", at + "link/.korvat/worktrees/x"}, {"base", base}});
  ASSERT_EQ(entries.size(), 1u) << entries.dump();
  EXPECT_EQ(entries[0]["additions"], 2);
}

TEST_F(Lanes, RemoveOnlyLanesOfThisRepository) {
  put(repo + "/a.txt", "a\n");
  commit_all(repo, "first");
  create("one");
  fs::create_directories(lane("one") + "/deeper");
  fs::create_directories(repo + "/elsewhere");
  for (const std::string& path : {repo + "/elsewhere", worktrees(), lane("one") + "/deeper",
                                  worktrees() + "/..", std::string("/")}) {
    refused("lane.remove", {{"root", repo}, {"path", path}}, "PATH_ESCAPE",
            "That folder isn't one of this repository's worktrees");
  }
  EXPECT_TRUE(fs::exists(lane("one")));

  // Through a link the lane is found by its real place.
  fs::create_directory_symlink(lane("one"), dir / "link");
  EXPECT_EQ(ok("lane.remove", {{"root", repo}, {"path", dir / "link"}}), Json());
  EXPECT_FALSE(fs::exists(lane("one")));
  EXPECT_EQ(git(repo, {"rev-parse", "--verify", "-q", "refs/heads/korvat/one"}).size(), 40u);
}

TEST_F(Lanes, RemoveKeepsWorkUnlessForced) {
  put(repo + "/a.txt", "a\n");
  commit_all(repo, "first");
  create("busy");
  put(lane("busy") + "/new.txt", "untracked\n");
  refused("lane.remove", {{"root", repo}, {"path", lane("busy")}}, "CONFLICT",
          "Uncommitted changes");
  EXPECT_TRUE(fs::exists(lane("busy") + "/new.txt"));

  EXPECT_EQ(ok("lane.remove", {{"root", repo}, {"path", lane("busy")}, {"force", true}}), Json());
  EXPECT_FALSE(fs::exists(lane("busy")));
  EXPECT_EQ(git(repo, {"branch", "--list", "korvat/busy"}), "  korvat/busy");

  // A lane deleted by hand is only forgotten.
  create("gone");
  fs::remove_all(lane("gone"));
  EXPECT_NE(git(repo, {"worktree", "list"}).find("gone"), std::string::npos);
  EXPECT_EQ(ok("lane.remove", {{"root", repo}, {"path", lane("gone")}}), Json());
  EXPECT_EQ(git(repo, {"worktree", "list"}).find("gone"), std::string::npos);
  EXPECT_EQ(git(repo, {"branch", "--list", "korvat/gone"}), "  korvat/gone");
}

// A removal stopped half-way (as the change limit stops a large one) has
// deleted the lane's ".git" and part of its files: git no longer takes the
// folder for a worktree. The next lane.remove finishes it: the rest of the
// folder goes, never through a link out of it, git's record is pruned and
// the branch stays. Without force only while git's record shows a removal
// had begun: a folder git never knew is left as it is.
TEST_F(Lanes, RemoveFinishesARemovalStoppedHalfWay) {
  put(repo + "/a.txt", "a\n");
  commit_all(repo, "first");
  const std::string outside = fs::canonical(dir.path()).string() + "/outside";
  put(outside + "/keep.txt", "keep\n");
  struct Case {
    std::string slug;
    bool force, pruned_first, finished;
  } cases[] = {
      {"forced", true, false, true},
      {"unforced", false, false, true},
      {"swept-forced", true, true, true},
      {"swept-unforced", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slug);
    create(c.slug);
    const std::string l = lane(c.slug);
    for (const char* f : {"/d1/x.txt", "/d2/y.txt", "/d3/deep/z.txt"}) put(l + f, "u\n");
    fs::create_directory_symlink(outside, l + "/d3/out");
    fs::create_symlink(outside + "/keep.txt", l + "/out.txt");
    fs::remove(l + "/.git");
    fs::remove_all(l + "/d1");
    if (c.pruned_first) git(repo, {"worktree", "prune"});
    Json answer = call("lane.remove", {{"root", repo}, {"path", l}, {"force", c.force}});
    if (c.finished) {
      EXPECT_TRUE(answer.contains("result") && answer["result"].is_null()) << answer.dump();
      EXPECT_FALSE(fs::exists(l));
      EXPECT_EQ(git(repo, {"worktree", "list", "--porcelain"}).find(l), std::string::npos);
    } else {
      EXPECT_TRUE(answer.contains("error")) << answer.dump();
      EXPECT_TRUE(fs::exists(l + "/d2/y.txt"));
    }
    EXPECT_EQ(git(repo, {"rev-parse", "--verify", "-q", "refs/heads/korvat/" + c.slug}).size(),
              40u);
    EXPECT_EQ(slurp(outside + "/keep.txt"), "keep\n");
  }
}

// The lane's checkout stopped at the change limit (a second here; git
// blocked on its attributes) takes back all it made, whether git had time
// to tidy up itself or was killed at once: no folder, no record, no
// branch, so the same lane can be made again.
class LanesStoppedAtTheLimit : public Lanes, public ::testing::WithParamInterface<const char*> {
 protected:
  std::map<std::string, std::string> daemon_env() const override {
    return {{"KORVAT_HOST_GIT_CHANGE_LIMIT_MS", "1000"},
            {"KORVAT_HOST_GIT_STOP_GRACE_MS", GetParam()}};
  }
};

TEST_P(LanesStoppedAtTheLimit, ACreateStoppedIsTakenBack) {
  put(repo + "/a.txt", "a\n");
  commit_all(repo, "first");
  const std::string attributes = repo + "/.git/info/attributes";
  fs::create_directories(repo + "/.git/info");
  ASSERT_EQ(::mkfifo(attributes.c_str(), 0600), 0);
  refused("lane.create", {{"root", repo}, {"slug_source", "x"}}, "IO",
          "Git worktree took over 1 s and was stopped.");
  fs::remove(attributes);
  EXPECT_FALSE(fs::exists(lane("x")));
  EXPECT_EQ(git(repo, {"branch", "--list", "korvat/*"}), "");
  EXPECT_EQ(git(repo, {"worktree", "list", "--porcelain"}).find("worktrees/x"), std::string::npos);
  // Made again by a daemon whose checkouts have all the time they need.
  DaemonProc unlimited;
  open(unlimited);
  EXPECT_EQ(create("x")["slug"], "x");
}

// Two seconds, the grace in use: git removes what it made itself. One
// millisecond: git is killed before it can.
INSTANTIATE_TEST_SUITE_P(Grace, LanesStoppedAtTheLimit, ::testing::Values("2000", "1"));

// A lane whose own worktree configuration names a clean filter, with a
// file git must read again (same bytes, another time): removing the lane
// reads its status as the lane sees it, and that filter never runs. Dirty
// lanes are still refused and clean ones removed.
TEST_F(Lanes, RemoveRunsNoneOfTheLanesOwnFilters) {
  const std::string marks = fs::canonical(dir.path()).string() + "/marks";
  fs::create_directories(marks);
  put(repo + "/a.txt", "a\n");
  put(repo + "/.gitattributes", "*.txt filter=evil\n");
  commit_all(repo, "first");
  create("evil");
  git(lane("evil"), {"config", "extensions.worktreeConfig", "true"});
  git(lane("evil"),
      {"config", "--worktree", "filter.evil.clean", "touch '" + marks + "/clean'; cat"});
  // Plain git does start it there: the fixture is hostile.
  set_mtime(lane("evil") + "/a.txt", now_seconds() - kDay);
  git(lane("evil"), {"diff", "--quiet"});
  ASSERT_TRUE(fs::exists(marks + "/clean"));
  fs::remove(marks + "/clean");

  set_mtime(lane("evil") + "/a.txt", now_seconds() - 2 * kDay);
  EXPECT_EQ(ok("git.status", {{"root", lane("evil")}})["status"]["unstaged"], Json::array());
  EXPECT_EQ(ok("lane.remove", {{"root", repo}, {"path", lane("evil")}}), Json());
  EXPECT_FALSE(fs::exists(lane("evil")));
  EXPECT_FALSE(fs::exists(marks + "/clean"));

  struct Case {
    std::string slug;
    std::function<void(const std::string&)> change;
    bool kept;
  } cases[] = {
      {"clean", [](const std::string&) {}, false},
      {"touched", [](const std::string& l) { set_mtime(l + "/a.txt", now_seconds() - kDay); },
       false},
      {"edited", [](const std::string& l) { put(l + "/a.txt", "b\n"); }, true},
      {"deleted", [](const std::string& l) { fs::remove(l + "/a.txt"); }, true},
      {"staged",
       [this](const std::string& l) {
         put(l + "/b.txt", "b\n");
         git(l, {"add", "b.txt"});
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slug);
    create(c.slug);
    c.change(lane(c.slug));
    if (c.kept) {
      refused("lane.remove", {{"root", repo}, {"path", lane(c.slug)}}, "CONFLICT",
              "Uncommitted changes");
    } else {
      EXPECT_EQ(ok("lane.remove", {{"root", repo}, {"path", lane(c.slug)}}), Json());
    }
    EXPECT_EQ(fs::exists(lane(c.slug)), c.kept);
  }
}

TEST_F(Lanes, MergeRefusals) {
  // Refused before anything runs: the root doesn't even exist.
  refused("lane.merge", {{"root", dir / "missing"}, {"branch", "main"}}, "INVALID",
          "That isn't a worktree's branch");
  put(repo + "/a.txt", "a\n");
  commit_all(repo, "first");
  create("work");
  put(repo + "/a.txt", "changed\n");
  refused("lane.merge", {{"root", repo}, {"branch", "korvat/work"}}, "CONFLICT",
          "Uncommitted changes");
  git(repo, {"checkout", "--", "a.txt"});
  refused("lane.merge", {{"root", repo}, {"branch", "korvat/nope"}}, "IO",
          "merge: korvat/nope - not something we can merge");
}

TEST_F(Lanes, MergeMakesAMergeCommit) {
  put(repo + "/a.txt", "a\n");
  const std::string base = commit_all(repo, "first");
  create("work");
  put(repo + "/stray.txt", "untracked files don't stop a merge\n");

  EXPECT_EQ(ok("lane.merge", {{"root", repo}, {"branch", "korvat/work"}}),
            Json({{"commit", nullptr}, {"conflicts", Json::array()}, {"merged", true}}));
  EXPECT_EQ(git(repo, {"rev-parse", "HEAD"}), base);

  put(lane("work") + "/b.txt", "b\n");
  const std::string tip = commit_all(lane("work"), "lane work");
  // A tag of the same name must not stand in for the branch.
  git(repo, {"tag", "korvat/work", base});
  Json merged = ok("lane.merge", {{"root", repo}, {"branch", "korvat/work"}});
  EXPECT_EQ(merged["merged"], true);
  const std::string head = git(repo, {"rev-parse", "HEAD"});
  EXPECT_EQ(merged["commit"], head);
  // A merge commit although a fast-forward was possible.
  EXPECT_EQ(git(repo, {"rev-parse", "HEAD^1", "HEAD^2"}), base + "\n" + tip);
  EXPECT_EQ(slurp(repo + "/b.txt"), "b\n");
}

TEST_F(Lanes, MergeConflictStaysInProgress) {
  const std::string name = "ä \"q\".txt";
  put(repo + "/" + name, "base\n");
  commit_all(repo, "first");
  create("work");
  put(lane("work") + "/" + name, "lane\n");
  commit_all(lane("work"), "lane side");
  put(repo + "/" + name, "main\n");
  commit_all(repo, "main side");

  EXPECT_EQ(ok("lane.merge", {{"root", repo}, {"branch", "korvat/work"}}),
            Json({{"commit", nullptr}, {"conflicts", {name}}, {"merged", false}}));
  EXPECT_TRUE(fs::exists(repo + "/.git/MERGE_HEAD"));
  EXPECT_NE(slurp(repo + "/" + name).find("<<<<<<<"), std::string::npos);
  // The conflicted file now counts as uncommitted.
  refused("lane.merge", {{"root", repo}, {"branch", "korvat/work"}}, "CONFLICT",
          "Uncommitted changes");
}

TEST_F(Lanes, DiffAgainstTheBase) {
  put(repo + "/old.txt", "one\ntwo\nthree\nfour\n");
  put(repo + "/keep.txt", "k\n");
  const std::string base = commit_all(repo, "first");
  for (const std::string& bad : {base.substr(0, 39), base + "0", "g" + base.substr(1)}) {
    refused("lane.diff", {{"root", repo}, {"base", bad}}, "INVALID", "That isn't a commit");
  }
  create("work");
  git(lane("work"), {"mv", "old.txt", "new.txt"});
  commit_all(lane("work"), "rename");
  put(lane("work") + "/keep.txt", "k\nmore\n");
  put(lane("work") + "/fresh dir/u.txt", "1\n2\n3\n");

  Json entries = ok("lane.diff", {{"root", lane("work")}, {"base", base}});
  ASSERT_EQ(entries.size(), 3u) << entries.dump();
  EXPECT_EQ(entries[0]["path"], "keep.txt");
  EXPECT_EQ(entries[0]["change"], "modified");
  EXPECT_EQ(entries[0]["additions"], 1);
  EXPECT_EQ(entries[1]["path"], "new.txt");
  EXPECT_EQ(entries[1]["oldPath"], "old.txt");
  EXPECT_EQ(entries[1]["change"], "renamed");
  EXPECT_EQ(entries[2]["path"], "fresh dir/u.txt");
  EXPECT_EQ(entries[2]["change"], "untracked");
  EXPECT_EQ(entries[2]["additions"], 3);
  EXPECT_EQ(entries[2]["deletions"], 0);
  EXPECT_FALSE(entries[2].contains("oldPath"));
  // The untracked file's scratch index, in the daemon's run folder, is gone.
  for (const auto& e : fs::directory_iterator(run_dir(daemon_->home()))) {
    EXPECT_EQ(e.path().filename().string().rfind("lane-diff-", 0), std::string::npos) << e.path();
  }
  // The 64-digit form is read as a commit too (git then tells it's unknown).
  Json r = call("lane.diff", {{"root", repo}, {"base", std::string(64, 'A')}});
  EXPECT_EQ(r["error"]["kind"], "IO") << r.dump();
}

// The repository's own prefix settings change no untracked entry, whichever
// way it is made: together with the others over a scratch index, on its own
// (a link to a folder), or one by one when the checkout's index is a link
// the scratch copy isn't made from.
TEST_F(Lanes, DiffUntrackedInOneFormWhateverThePrefixSettings) {
  put(repo + "/folder/null", "in\n");
  const std::string base = commit_all(repo, "first");
  create("work");
  put(lane("work") + "/u.txt", "1\n2\n");
  fs::create_directory_symlink("folder", lane("work") + "/folder link");
  const std::string index =
      git(lane("work"), {"rev-parse", "--path-format=absolute", "--git-path", "index"});
  for (const auto& [name, value] :
       {std::pair{"diff.noprefix", "true"}, {"diff.mnemonicPrefix", "true"}}) {
    SCOPED_TRACE(name);
    git(repo, {"config", name, value});
    const Json together = ok("lane.diff", {{"root", lane("work")}, {"base", base}});
    ASSERT_EQ(together.size(), 2u) << together.dump();
    for (const auto& e : together) {
      EXPECT_EQ(e["change"], "untracked");
      const std::string patch = e["patch"];
      EXPECT_EQ(patch.rfind("diff --git a/" + e["path"].get<std::string>(), 0), 0u) << patch;
    }
    fs::rename(index, index + ".real");
    fs::create_symlink(index + ".real", index);
    EXPECT_EQ(ok("lane.diff", {{"root", lane("work")}, {"base", base}}), together);
    fs::remove(index);
    fs::rename(index + ".real", index);
    git(repo, {"config", "--unset", name});
  }
}

// Hard links of one file of 600 KB of \x01 bytes: git reads it as text,
// and each byte takes six in the answer ("\u0001"), 3 MiB an entry. The
// answer keeps its patches within the total, so it stays a line the
// client's connection can carry. The total is lowered here to keep the
// test's own reading short.
TEST_F(Lanes, DiffAnswerKeepsItsPatchesWithinTheTotal) {
  constexpr int kEach = 100;
  constexpr size_t kTotal = size_t{16} << 20;
  DaemonProc daemon("60", "", {{"KORVAT_HOST_LANE_DIFF_PATCH_TOTAL", std::to_string(kTotal)}});
  open(daemon);
  for (int i = 0; i < kEach; ++i) put(repo + "/t/f" + std::to_string(i), "small\n");
  const std::string base = commit_all(repo, "first");
  create("ones");
  const std::string ones = dir / "ones";
  put(ones, std::string(600000, '\x01'));
  for (int i = 0; i < kEach; ++i) {
    const std::string tracked = lane("ones") + "/t/f" + std::to_string(i);
    fs::remove(tracked);
    fs::create_hard_link(ones, tracked);
    fs::create_hard_link(ones, lane("ones") + "/u" + std::to_string(i));
  }
  const pid_t pid = daemon.child().pid();
  const size_t before = peak_resident_kib(pid);

  const std::string answer = line("lane.diff", {{"root", lane("ones")}, {"base", base}});
  EXPECT_LT(answer.size(), kTotal + (1u << 20));
  Json reply = Json::parse(answer, nullptr, false);
  ASSERT_TRUE(reply.is_object() && reply.contains("result")) << answer.substr(0, 300);
  Json entries = reply["result"];
  ASSERT_EQ(entries.size(), 2u * kEach) << answer.substr(0, 300);
  size_t kept = 0, patch_bytes = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const Json& e = entries[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(e["change"], i < kEach ? "modified" : "untracked");
    EXPECT_EQ(e["truncated"], true);
    if (e["patch"] == "") {
      // Past the total: no patch, so no lines counted.
      EXPECT_EQ(e["additions"], 0);
      EXPECT_EQ(e["deletions"], 0);
      continue;
    }
    EXPECT_EQ(kept, i) << "an entry with its patch after one without";
    ++kept;
    EXPECT_EQ(e["additions"], 1);
    // As written in the answer, quotes aside.
    patch_bytes += e["patch"].dump().size() - 2;
  }
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, entries.size());
  EXPECT_LE(patch_bytes, kTotal);
  EXPECT_GT(patch_bytes, kTotal - (4u << 20));
  // The connection still answers.
  EXPECT_EQ(ok("git.status", {{"root", lane("ones")}})["top"], lane("ones"));
  if (!kKeepsFreedMemory) {
    const size_t grown = peak_resident_kib(pid) - before;
    // Each entry's patch held whole took 1.4 GB.
    EXPECT_LT(grown, size_t{128} << 10) << "peak grew by " << grown << " KiB";
  }
}

// A file git runs out of memory reading, under a lowered bound: the answer
// is git's error, for an untracked file as for a tracked one, never the
// file shown as an empty one.
TEST_F(Lanes, DiffOfAFileGitCantReadFails) {
  DaemonProc daemon("60", "", {{"KORVAT_HOST_GIT_MEMORY_LIMIT_MB", "32"}});
  open(daemon);
  put(repo + "/a.txt", "a\n");
  const std::string base = commit_all(repo, "first");
  create("big");
  std::string lines;
  for (int i = 0; i < 2000000; ++i) lines += "x\n";
  for (const std::string name : {"u.txt", "a.txt"}) {
    SCOPED_TRACE(name);
    put(lane("big") + "/" + name, lines);
    Json r = call("lane.diff", {{"root", lane("big")}, {"base", base}});
    ASSERT_TRUE(r.contains("error")) << r.dump().substr(0, 300);
    EXPECT_EQ(r["error"]["kind"], "IO");
    EXPECT_NE(r["error"]["message"].get<std::string>().find("Out of memory"), std::string::npos)
        << r.dump();
    fs::remove(lane("big") + "/u.txt");
  }
}

TEST_F(Lanes, SweepFindsMergedIdleLanes) {
  // Without a commit there is nothing to be merged into.
  EXPECT_EQ(ok("lane.sweep", {{"root", repo}}), Json::array());
  const int64_t now = now_seconds();
  commit_at(now - 30 * kDay);
  put(repo + "/a.txt", "a\n");
  const std::string base = commit_all(repo, "first");

  for (const char* slug : {"idle", "recent", "unmerged", "tagged"}) create(slug);
  for (const char* slug : {"unmerged", "tagged"}) {
    put(lane(slug) + "/" + slug + ".txt", "x\n");
    commit_all(lane(slug), "not merged");
  }
  // A tag named like an unmerged lane's branch, on a merged commit.
  git(repo, {"tag", "korvat/tagged", base});
  git(repo, {"worktree", "add", "-q", dir / "outside", "-b", "korvat/outside"});

  auto age = [&](const std::string& folder, int64_t seconds) {
    const std::string git_dir = git(folder, {"rev-parse", "--absolute-git-dir"});
    set_mtime(git_dir + "/index", now - seconds);
    set_mtime(git_dir + "/HEAD", now - seconds);
  };
  age(lane("idle"), 8 * kDay + 3600);
  age(lane("recent"), 7 * kDay + 23 * 3600);
  age(lane("unmerged"), 20 * kDay);
  age(lane("tagged"), 20 * kDay);
  age(dir / "outside", 20 * kDay);

  EXPECT_EQ(ok("lane.sweep", {{"root", repo}}),
            Json::array({{{"branch", "korvat/idle"}, {"idleDays", 8}, {"path", lane("idle")}}}));
  // The same answer from inside a lane.
  EXPECT_EQ(ok("lane.sweep", {{"root", lane("recent")}}).size(), 1u);
}

}  // namespace
}  // namespace korvat::testing
