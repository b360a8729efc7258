/*
 * Checks the git helpers against real repositories in temporary folders: the exclude line, finding
 * a repository's top and git folders, how git is started, and the messages made from its failures.
 * To see how git is started, GitWrapper puts a script called git first on PATH; it logs arguments
 * and environment, then runs the real program, and take() reads the log and removes it.
 * GitRunArguments builds its repository before it installs the wrapper and the stray GIT_
 * variables, as both affect later runs. The message tests start no process and just compare text.
 */
#include "host/gitops.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "core/files/test_fixture.h"
#include "core/sys/io.h"
#include "core/sys/process.h"
#include "host/gitops_test_repo.h"

namespace korvat::gitops {
namespace {

using files::testing::Scratch;

// The shell splits args, while dir stands in single quotes and so must not hold one. ASSERT_EQ
// returns from this helper alone: the calling test is marked as failed but goes on. The
// testing::git used further down takes a list of arguments instead.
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
  // The last line has no line feed. One must be added first, or the result would be the single
  // pattern "*.bak.korvat/".
  s.file("repo/.git/info/exclude", "# mine\n*.bak");
  exclude_korvat_dir(repo + "/");
  EXPECT_EQ(content(), "# mine\n*.bak\n.korvat/\n");
  exclude_korvat_dir(repo);
  EXPECT_EQ(content(), "# mine\n*.bak\n.korvat/\n");
}

TEST_F(ExcludeKorvatDir, PatternsThatAreNotUtf8AreKept) {
  // \xE9 on its own is not valid UTF-8. The file must be handled as bytes, since a lossy decode
  // would write a replacement character into the user's pattern.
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

// A pipe must not hold the call, and a link must not carry the line to the
// file it names.
TEST_F(ExcludeKorvatDir, PipeOrLinkInTheFilesPlaceIsLeftAlone) {
  std::filesystem::remove(exclude);
  // Opening a pipe blocks while nobody holds the other end, as here, so a call that opened it
  // plainly would hang this test.
  ASSERT_EQ(::mkfifo(exclude.c_str(), 0600), 0);
  exclude_korvat_dir(repo);
  struct stat st;
  ASSERT_EQ(::lstat(exclude.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  std::filesystem::remove(exclude);
  s.file("elsewhere", "keep\n");
  std::filesystem::create_symlink(s / "elsewhere", exclude);
  exclude_korvat_dir(repo);
  EXPECT_EQ(sys::read_file(s / "elsewhere").value_or(""), "keep\n");
}

TEST_F(ExcludeKorvatDir, LinkedWorktreeWritesTheMainRepositorysFile) {
  git(repo, "-c user.name=t -c user.email=t@t commit -q --allow-empty -m init");
  git(repo, "worktree add -q ../wt");
  std::filesystem::remove(exclude);
  // In a linked worktree .git is a file, and git reads info/exclude from the common folder that
  // --git-common-dir names, here repo/.git.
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
  // value() throws on an error, so this also says that a folder outside a repository is a success
  // holding nullopt, while a missing folder is an error.
  EXPECT_EQ(repo_toplevel(s / "plain").value(), std::nullopt);
  auto missing = repo_toplevel(s / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "The remote folder doesn't exist");
  EXPECT_EQ(missing.error().kind, rpc::RpcErrorKind::NotFound);
}

}  // namespace
}  // namespace korvat::gitops

namespace korvat::gitops {
namespace {

using testing::EnvOverride;
using testing::git;
using testing::GitHome;

// One git start as the logging wrapper saw it.
struct LoggedRun {
  std::vector<std::string> args;  // after "git"
  std::map<std::string, std::string> env;
};

// A "git" first on PATH that logs its arguments and environment, then runs
// the real one.
class GitWrapper {
 public:
  explicit GitWrapper(const GitHome& home) : log_(home / "git.log") {
    // The real git is looked up before PATH changes. Afterwards the lookup would find the script,
    // which would then start itself without end.
    auto real = sys::resolve_program("git", sys::current_environment(), "");
    EXPECT_TRUE(real.has_value());
    // The log gets one "run" line per start, then an "arg" line for each argument and an "env"
    // line for each GIT_ variable and LC_ALL. exec hands over to the real git, so its output and
    // exit status reach the caller unchanged.
    home.scratch.file("bin/git",
                      "#!/bin/sh\n"
                      "{ echo run; for a in \"$@\"; do printf 'arg %s\\n' \"$a\"; done;\n"
                      "  env | grep -E '^(GIT_|LC_ALL=)' | sort | sed 's/^/env /'; } >> '" +
                          log_ + "'\nexec '" + real.value_or("git") + "' \"$@\"\n");
    ::chmod((home / "bin/git").c_str(), 0755);
    path_.emplace("PATH", home / "bin" + ":" + ::getenv("PATH"));
  }

  // The runs logged since the last call.
  std::vector<LoggedRun> take() {
    std::vector<LoggedRun> runs;
    for (const auto& line : output_lines(sys::read_file(log_).value_or(""))) {
      if (line == "run") {
        runs.emplace_back();
      } else if (!runs.empty() && line.rfind("arg ", 0) == 0) {
        runs.back().args.push_back(line.substr(4));
      } else if (!runs.empty() && line.rfind("env ", 0) == 0) {
        // Cut at the first "=", since a value may hold more of them. In "env GIT_DIR=/x" it is at
        // 11, so the name is the 7 characters from 4.
        size_t eq = line.find('=');
        runs.back().env[line.substr(4, eq - 4)] = line.substr(eq + 1);
      }
    }
    std::filesystem::remove(log_);
    return runs;
  }

 private:
  std::string log_;
  std::optional<EnvOverride> path_;
};

// Polls `cond` until it holds, for at most 10 s.
bool eventually(const std::function<bool()>& cond) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The order matters beyond the command line: the same settings are numbered from 0 in
// GIT_CONFIG_KEY_n, so core.hooksPath is 1 and log.showSignature 7. A new setting here moves the
// drivers' numbers, which start at 9.
std::vector<std::string> hardening_args() {
  return {"-c", "core.fsmonitor=",
          "-c", "core.hooksPath=/dev/null",
          "-c", "credential.helper=",
          "-c", "core.pager=cat",
          "-c", "core.sshCommand=",
          "-c", "core.askPass=",
          "-c", "uploadpack.packObjectsHook=",
          "-c", "log.showSignature=false",
          "-c", "diff.submodule=short"};
}

// Asks for names alone. The pattern finds filter drivers and also includes, since an include
// decides whether the result may be kept for later runs. git gives section names in lower case,
// hence includeif.
const std::vector<std::string> kDiscoveryArgs = {"config", "--includes", "--name-only",
                                                 "--get-regexp",
                                                 "^(filter\\..+\\.|include\\.|includeif\\.)"};

std::vector<std::string> layout_args() {
  std::vector<std::string> args = hardening_args();
  for (auto a : {"rev-parse", "--path-format=absolute", "--show-toplevel", "--git-dir",
                 "--git-common-dir"}) {
    args.push_back(a);
  }
  return args;
}

// An empty command makes git pass content through unfiltered, and required=false keeps it from
// failing for want of a filter. The four settings are written even if the repository sets just
// one.
std::vector<std::string> driver_args(const std::string& name) {
  return {"-c", "filter." + name + ".clean=",   "-c", "filter." + name + ".smudge=",
          "-c", "filter." + name + ".process=", "-c", "filter." + name + ".required=false"};
}

class GitRunArguments : public ::testing::Test {
 protected:
  void SetUp() override {
    git(home.scratch.path(), {"init", "-q", "repo"});
    repo = home / "repo";
    // The user's own driver must not appear among the overrides: the expected arguments name just
    // a.b, inc and lfs. The text already in .gitconfig is kept in front.
    home.scratch.file("home/.gitconfig", home.scratch.read("home/.gitconfig") +
                                             "[filter \"global\"]\n\tclean = cat\n");
    home.scratch.file("repo/extra.config", "[filter \"inc\"]\n\tsmudge = cat\n");
    // The driver in filter.a.b.process is a.b: its name lies between the first and the last dot.
    // The include path is relative to .git, where config lies, so ".." leads to extra.config in
    // the work tree.
    for (auto kv : {"filter.lfs.clean=x", "filter.lfs.smudge=x", "filter.a.b.process=x",
                    "include.path=../extra.config"}) {
      std::string s = kv;
      size_t eq = s.find('=');
      git(repo, {"config", s.substr(0, eq), s.substr(eq + 1)});
    }
    // Installed after the setup's git runs, so they aren't in the log. The stray variables come
    // later still, since a GIT_DIR of /nonexistent would make those runs fail.
    wrapper.emplace(home);
    // What the daemon's own environment may hold; no git run may see it.
    for (auto name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE"}) {
      stray.emplace_back(std::make_unique<EnvOverride>(name, "/nonexistent"));
    }
    stray.emplace_back(std::make_unique<EnvOverride>("GIT_TERMINAL_PROMPT", "1"));
  }

  // Members are destroyed in reverse order, so the environment overrides go before home, whose
  // folder holds the script and the log.
  GitHome home;
  std::string repo;
  std::optional<GitWrapper> wrapper;
  std::vector<std::unique_ptr<EnvOverride>> stray;
};

TEST_F(GitRunArguments, HardenedRunsOverrideEverythingBeforeTheSubcommand) {
  // diff, show and log get the options that turn off external programs and fix the patch format.
  // difftool shows that the subcommand is matched whole, not by its first letters.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> expected_tail;
  } cases[] = {
      {{"diff", "--stat"},
       {"diff", "--no-ext-diff", "--no-textconv", "--no-color", "--src-prefix=a/",
        "--dst-prefix=b/", "--stat"}},
      {{"show", "HEAD"},
       {"show", "--no-ext-diff", "--no-textconv", "--no-color", "--src-prefix=a/",
        "--dst-prefix=b/", "HEAD"}},
      {{"log", "-1"},
       {"log", "--no-ext-diff", "--no-textconv", "--no-color", "--src-prefix=a/", "--dst-prefix=b/",
        "-1"}},
      {{"status", "-s"}, {"status", "-s"}},
      {{"difftool", "-h"}, {"difftool", "-h"}},
  };
  std::vector<std::string> head = hardening_args();
  for (const auto& name : {"a.b", "inc", "lfs"}) {
    auto d = driver_args(name);
    head.insert(head.end(), d.begin(), d.end());
  }
  for (const auto& c : cases) {
    ASSERT_TRUE(git_command(repo, c.args));
    // The configuration includes a file, so what it sets is looked up for
    // every run: where the repository's files are, then the drivers.
    auto runs = wrapper->take();
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0].args, layout_args());
    // The driver discovery: the repository's own files only.
    EXPECT_EQ(runs[1].args, kDiscoveryArgs);
    EXPECT_EQ(runs[1].env["GIT_CONFIG_GLOBAL"], "/dev/null");
    EXPECT_EQ(runs[1].env["GIT_CONFIG_NOSYSTEM"], "1");
    EXPECT_FALSE(runs[1].env.count("GIT_CONFIG_COUNT"));

    std::vector<std::string> expected = head;
    expected.insert(expected.end(), c.expected_tail.begin(), c.expected_tail.end());
    EXPECT_EQ(runs[2].args, expected) << c.args[0];
    auto& env = runs[2].env;
    // Without optional locks a status doesn't write a refreshed index back, so it can't get in the
    // way of a git the user is running.
    EXPECT_EQ(env["GIT_OPTIONAL_LOCKS"], "0");
    // No transport: a partial clone's missing object is never fetched.
    EXPECT_EQ(env["GIT_ALLOW_PROTOCOL"], "none");
    EXPECT_EQ(env["GIT_TERMINAL_PROMPT"], "0");
    EXPECT_EQ(env["LC_ALL"], "C");
    EXPECT_FALSE(env.count("GIT_DIR") || env.count("GIT_WORK_TREE") || env.count("GIT_INDEX_FILE"));
    // The same settings once more through the environment, where a name
    // holding "=" can't be split.
    ASSERT_EQ(env["GIT_CONFIG_COUNT"], "21");
    // 9 fixed settings and 4 for each of 3 drivers make 21. Keys 0 to 8 are the fixed ones, 9 to
    // 12 a.b, 13 to 16 inc and 17 to 20 lfs, so key 20 is the last of lfs.
    EXPECT_EQ(env["GIT_CONFIG_KEY_0"], "core.fsmonitor");
    EXPECT_EQ(env["GIT_CONFIG_VALUE_1"], "/dev/null");
    EXPECT_EQ(env["GIT_CONFIG_KEY_7"], "log.showSignature");
    EXPECT_EQ(env["GIT_CONFIG_KEY_9"], "filter.a.b.clean");
    EXPECT_EQ(env["GIT_CONFIG_KEY_20"], "filter.lfs.required");
    EXPECT_EQ(env["GIT_CONFIG_VALUE_20"], "false");
  }
  // rev-parse opens no file of the work tree: no discovery for it.
  ASSERT_TRUE(git_command(repo, {"rev-parse", "HEAD"}));
  auto runs = wrapper->take();
  ASSERT_EQ(runs.size(), 1u);
  std::vector<std::string> expected = hardening_args();
  expected.insert(expected.end(), {"rev-parse", "HEAD"});
  EXPECT_EQ(runs[0].args, expected);
}

// Without includes the drivers are kept while none of the files git reads
// them from changes; a change to any of them is seen by the next run.
TEST_F(GitRunArguments, DriversAreKeptUntilTheConfigurationChanges) {
  stray.clear();  // the test's own git runs need none of that
  git(repo, {"config", "--unset", "include.path"});
  git(repo, {"config", "core.repositoryformatversion", "1"});
  git(repo, {"config", "extensions.worktreeConfig", "true"});
  auto runs_of_status = [&] {
    EXPECT_TRUE(git_command(repo, {"status"}));
    return wrapper->take();
  };
  // The include has to come last: after it nothing is kept any more, and the wait for a single run
  // at the top of the loop would time out for a change that followed.
  struct Change {
    std::string what;
    std::function<void()> make;
    std::string driver;
  } changes[] = {
      {"worktree config",
       [&] {
         git(repo, {"config", "--worktree", "filter.wt.smudge", "x"});
       },
       "wt"},
      {"config",
       [&] {
         git(repo, {"config", "filter.new.clean", "x"});
       },
       "new"},
      {"include",
       [&] {
         home.scratch.file("repo/more.config", "[filter \"more\"]\n\tclean = x\n");
         git(repo, {"config", "include.path", "../more.config"});
       },
       "more"},
  };
  for (const auto& c : changes) {
    // Kept once its files are a second old (a newer change time could hide
    // a second change within the same tick).
    ASSERT_TRUE(eventually([&] { return runs_of_status().size() == 1; })) << c.what;
    ASSERT_EQ(runs_of_status().size(), 1u) << c.what;
    c.make();
    wrapper->take();  // the change's own git runs
    auto runs = runs_of_status();
    ASSERT_EQ(runs.size(), 3u) << c.what;
    auto& args = runs[2].args;
    // wt has just a smudge command, yet its clean is looked for: a driver that is found gets all
    // its settings blanked.
    EXPECT_NE(std::find(args.begin(), args.end(), "filter." + c.driver + ".clean="), args.end())
        << c.what;
  }
  // Including files, the configuration is never kept.
  auto later = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (std::chrono::steady_clock::now() < later) EXPECT_EQ(runs_of_status().size(), 3u);
}

TEST_F(GitRunArguments, ChangesAndRemoteRunsLetTheRepositoryAct) {
  EXPECT_FALSE(
      run_git_paths(repo, {"add", "-A"}, {"src/a.txt", "./b"}, Limit::Read));  // no such files
  auto runs = wrapper->take();
  ASSERT_EQ(runs.size(), 1u);
  // Far fewer overrides than for reads, so the repository's filters and hooks stay active. "--"
  // keeps a path from being read as an option, and "./b" is passed as given.
  EXPECT_EQ(runs[0].args, (std::vector<std::string>{"-c", "core.fsmonitor=", "-c", "color.ui=never",
                                                    "add", "-A", "--", "src/a.txt", "./b"}));
  EXPECT_FALSE(runs[0].env.count("GIT_CONFIG_COUNT") || runs[0].env.count("GIT_OPTIONAL_LOCKS"));
  EXPECT_EQ(runs[0].env["GIT_TERMINAL_PROMPT"], "0");

  ASSERT_TRUE(run_git_paths(repo, {"add", "-A"}, {}, Limit::Read));
  EXPECT_EQ(wrapper->take().at(0).args, (std::vector<std::string>{"-c", "core.fsmonitor=", "-c",
                                                                  "color.ui=never", "add", "-A"}));

  EXPECT_FALSE(run_remote(repo, "Pull", {"pull", "--no-edit"}));  // no remote
  runs = wrapper->take();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].args, (std::vector<std::string>{"-c", "core.fsmonitor=", "-c", "color.ui=never",
                                                    "pull", "--no-edit"}));
  // Keeps a merge made by the pull from opening an editor and waiting for it.
  EXPECT_EQ(runs[0].env["GIT_MERGE_AUTOEDIT"], "no");
  EXPECT_EQ(runs[0].env["LC_ALL"], "C");
  EXPECT_FALSE(runs[0].env.count("GIT_DIR"));
  EXPECT_FALSE(runs[0].env.count("GIT_ALLOW_PROTOCOL"));
}

// The stop's message says the limit as it was set: whole hours in hours,
// anything else in seconds, rounded up.
TEST(TookOver, SaysTheLimitInHoursOrSeconds) {
  EXPECT_EQ(took_over("Git status", kReadLimit), "Git status took over 60 s and was stopped.");
  EXPECT_EQ(took_over("Git commit", kChangeLimit), "Git commit took over 1 h and was stopped.");
  EXPECT_EQ(took_over("Git merge", std::chrono::hours(2)),
            "Git merge took over 2 h and was stopped.");
  EXPECT_EQ(took_over("Git add", std::chrono::milliseconds(1500)),
            "Git add took over 2 s and was stopped.");
  EXPECT_EQ(took_over("Git add", std::chrono::minutes(90)),
            "Git add took over 5400 s and was stopped.");
}

TEST_F(GitRunArguments, PathsOutsideTheRepositoryStartNothing) {
  // The last path is built with its length, as the literal alone would end at the NUL byte and
  // give "a", a path that is accepted. "a/.." names the top folder itself and is refused too.
  for (std::string bad : std::vector<std::string>{"", "-f", "/etc/passwd", "../x", "a/../../x",
                                                  "a/..", std::string("a\0b", 3)}) {
    // One bad path refuses the whole list, ok.txt included; git isn't started for part of it.
    auto r = run_git_paths(repo, {"add"}, {"ok.txt", bad}, Limit::Read);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "That file isn't in this repository");
    EXPECT_EQ(r.error().kind, rpc::RpcErrorKind::PathEscape);
  }
  EXPECT_TRUE(wrapper->take().empty());
  for (std::string good : {"a", "./a", "a/./b", "a//b", "a/", "x..y", ".hidden"}) {
    EXPECT_TRUE(is_repo_path(good)) << good;
  }
}

TEST(GitFailureMessage, LastFourNonBlankLinesCutTo600Characters) {
  std::string long_line(800, 'x');
  const std::string lock = "fatal: Unable to create '/r/.git/index.lock': File exists.";
  const std::string advice =
      "\nAnother git process seems to be running in this repository, e.g.\n"
      "an editor opened by 'git commit'. Please make sure all processes\n"
      "are terminated then try again. If it still fails, a git process\n"
      "may have crashed in this repository earlier:\n"
      "remove the file manually to continue.\n";
  // At most 600 characters stay, counted from the end. "hook says no" and its line feed take 13,
  // leaving 587 x. With 598 y, a line feed and c make exactly 600. With 597 they make 599, and the
  // 600th would be a line feed, which is dropped instead of leading the message. A lock line
  // counts towards the 600 as well.
  struct Case {
    std::string err;
    std::string message;
  } cases[] = {
      {"", ""},
      {"\n  \n\t\n", ""},
      {"one\n\ntwo\r\n\n three \n\nfour\n\nfive\n\nsix\n\nseven\n\neight\n\nnine\n\nten\n",
       "seven\neight\nnine\nten"},
      // The last line is what went wrong: a long one keeps its end.
      {"a\nb\n" + long_line, std::string(600, 'x')},
      {"a\nb\n" + long_line + "z", std::string(599, 'x') + "z"},
      {"a\n" + long_line + "\nhook says no\n", std::string(600 - 13, 'x') + "\nhook says no"},
      {"a\nb\n" + std::string(500, 'y') + "\nc\n", "a\nb\n" + std::string(500, 'y') + "\nc"},
      {"a\nb\n" + std::string(598, 'y') + "\nc\n", std::string(598, 'y') + "\nc"},
      {"a\nb\n" + std::string(597, 'y') + "\nc\n", std::string(597, 'y') + "\nc"},
      {"caf\xC3\xA9 \xFF\n", "caf\xC3\xA9 \xEF\xBF\xBD"},
      // A lock file in the way is named, however far above the end git says so.
      {lock + "\n" + advice,
       lock + "\nan editor opened by 'git commit'. Please make sure all processes\n"
              "are terminated then try again. If it still fails, a git process\n"
              "may have crashed in this repository earlier:\n"
              "remove the file manually to continue."},
      {lock + "\n" + std::string(100, 'p') + "\n" + std::string(600, 'q') + "\nr\ns\n",
       lock + "\n" + std::string(600 - lock.size() - 5, 'q') + "\nr\ns"},
  };
  for (const auto& c : cases) EXPECT_EQ(git_failure_message(c.err), c.message) << c.err;
  // Characters, not bytes: 600 two-byte characters stay whole.
  std::string wide;
  // 700 characters of 2 bytes are 1400 bytes, and the 600 kept are 1200. As the characters are
  // alike, the first 1200 bytes equal the last ones.
  for (int i = 0; i < 700; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(git_failure_message(wide), wide.substr(0, 1200));
}

TEST(MapRemoteError, KnownFailuresSayWhatToDo) {
  const std::string sign_in =
      "Git on the host couldn't sign in to the remote. Push once from a terminal on the host so "
      "its credentials are saved, then try again.";
  const std::string pull_first = "The remote has commits you don't have. Pull first.";
  const std::string divergent =
      "Your branch and the remote both have new commits. Pull from a terminal on the host to "
      "choose merge or rebase.";
  const std::string conflicts =
      "Pulling hit conflicts. Resolve them in the changed files, then commit.";
  // The second case holds both a sign-in failure and a rejection, and signing in wins. Letter case
  // doesn't matter, as FAILED shows. Text that isn't recognised comes back as git wrote it, with
  // kind Io, and is taken from standard output if the error text is blank.
  struct Case {
    std::string err, out, message;
    rpc::RpcErrorKind kind;
  } cases[] = {
      {"remote: Authentication FAILED for x", "", sign_in, rpc::RpcErrorKind::Invalid},
      {"Permission denied (publickey).\n ! [rejected] main -> main", "", sign_in,
       rpc::RpcErrorKind::Invalid},
      {"fatal: could not read Username for 'https://h': terminal prompts disabled", "", sign_in,
       rpc::RpcErrorKind::Invalid},
      {"Host key verification failed.", "", sign_in, rpc::RpcErrorKind::Invalid},
      {" ! [rejected]        main -> main (fetch first)\nerror: failed to push", "", pull_first,
       rpc::RpcErrorKind::Invalid},
      {"! [rejected] main -> main (non-fast-forward)", "", pull_first, rpc::RpcErrorKind::Invalid},
      {"hint: You have divergent branches and need to specify how to reconcile them.", "",
       divergent, rpc::RpcErrorKind::Invalid},
      // A conflicted pull tells its conflicts on standard output.
      {"From /tmp/remote\n * branch main -> FETCH_HEAD",
       "Auto-merging a.txt\nCONFLICT (content): Merge conflict in a.txt\nAutomatic merge failed",
       conflicts, rpc::RpcErrorKind::Invalid},
      {"fatal: 'origin' does not appear to be a git repository\nfatal: Could not read from "
       "remote repository.",
       "",
       "fatal: 'origin' does not appear to be a git repository\nfatal: Could not read from "
       "remote repository.",
       rpc::RpcErrorKind::Io},
      {"\n", "Everything up-to-date? no: odd\n", "Everything up-to-date? no: odd",
       rpc::RpcErrorKind::Io},
  };
  for (const auto& c : cases) {
    auto e = map_remote_error("Push", c.err, c.out);
    EXPECT_EQ(e.message, c.message) << c.err;
    EXPECT_EQ(e.kind, c.kind) << c.err;
    EXPECT_EQ(e.code, -32000);
  }
}

TEST(GitDirs, MainCheckoutLinkedWorktreeAndNoRepository) {
  GitHome home;
  git(home.scratch.path(), {"init", "-q", "r"});
  git(home / "r", {"commit", "-q", "--allow-empty", "-m", "init"});
  git(home / "r", {"worktree", "add", "-q", "../wt"});
  home.scratch.dir("r/sub");
  home.scratch.dir("plain");
  const std::string git_dir = home / "r/.git";
  // In the main checkout both folders are the same, also when asked from a subfolder. A linked
  // worktree has its own git folder below the common one.
  EXPECT_EQ(git_dirs(home / "r/sub"), std::pair(git_dir, git_dir));
  EXPECT_EQ(git_dirs(home / "wt"), std::pair(git_dir + "/worktrees/wt", git_dir));
  EXPECT_EQ(git_dirs(home / "plain"), std::nullopt);
  EXPECT_EQ(git_dirs(home / "missing"), std::nullopt);
}

// A folder whose name ends in white space or holds a line feed is named as
// it is: never as the neighbour that trimming or cutting at lines gives.
TEST(GitDirs, FolderNamesComeBackByteForByte) {
  GitHome home;
  // The plain "r" comes first, so a trimmed name would lead to a repository that exists and give a
  // wrong answer instead of a failure. For "r\nq" the two paths bring 4 line feeds where 2 are
  // expected, so rev_parse_paths asks for each path alone.
  for (const std::string name : {"r", "r ", "r\r", "r\n", "r\nq", "r\n\n"}) {
    SCOPED_TRACE(::testing::PrintToString(name));
    git(home.scratch.path(), {"init", "-q", name});
    const std::string top = home / name;
    EXPECT_EQ(repo_toplevel(top).value(), top);
    EXPECT_EQ(git_dirs(top), std::pair(top + "/.git", top + "/.git"));
  }
}

TEST(RunRemote, StartFailureIsReportedAsSuch) {
  GitHome home;
  // No git can be found on this PATH, so the start itself fails, with ENOENT, which is 2. Reads
  // and remote runs must word that alike.
  EnvOverride path("PATH", home / "empty");
  auto r = run_remote(home.scratch.path(), "Push", {"push"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "Couldn't run git on the host: No such file or directory (os error 2)");
  auto c = git_command(home.scratch.path(), {"status"});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message, r.error().message);
}

}  // namespace
}  // namespace korvat::gitops
