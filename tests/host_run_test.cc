// `korvat-host run`: its command line, statuses, input relay and environment.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/crypto/sha256.h"
#include "tests/support/process.h"

namespace korvat::testing {
namespace {

using namespace std::chrono_literals;

// Puts `words` after `run` in order, so {"--cwd", "/tmp", "--", "true"} becomes `korvat-host run
// --cwd /tmp -- true`. HOME is the caller's temporary folder, which must outlive the run.
RunOptions run_opts(const std::vector<std::string>& words, const std::string& home) {
  RunOptions o;
  o.argv = {program("korvat-host"), "run"};
  o.argv.insert(o.argv.end(), words.begin(), words.end());
  o.env_set["HOME"] = home;
  return o;
}

TEST(HostRun, CommandLineRefusals) {
  TempDir home;
  // The cases also pin which error wins: a lone `--cwd` reports the missing `--`, while a trailing
  // `--env` or a stray `true` gets its own message although `--` is missing there too.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "missing -- before the command"},
      {{"--cwd"}, "missing -- before the command"},
      {{"--", "true"}, "--cwd is required"},
      {{"--cwd", "/tmp", "--"}, "nothing to run"},
      {{"--cwd", "/tmp", "true"}, "unknown argument true"},
      {{"--cwd", "/tmp", "--env", "NOEQ", "--", "true"}, "--env needs K=V"},
      {{"--cwd", "/tmp", "--env"}, "--env needs K=V"},
  };
  for (const auto& [words, msg] : cases) {
    auto r = run(run_opts(words, home.path()));
    EXPECT_EQ(r.status, 2) << msg;
    EXPECT_EQ(r.err, "korvat-host run: " + msg + "\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST(HostRun, ExitStatuses) {
  TempDir home;
  // Opening the stream creates an empty file, so one case names a `--cwd` that exists but is no
  // folder; `nope` is never created. Both must give the same message.
  std::ofstream(home / "file") << "";
  struct Case {
    std::vector<std::string> words;
    int status;
    std::string err;
  };
  // Death by a signal is expected as 137 whichever signal it was, not as 128 plus its number. 127
  // covers both a bad folder and a command that can't be started; executing the folder `/tmp`
  // gives "Permission denied".
  const std::vector<Case> cases = {
      {{"--cwd", "/tmp", "--", "true"}, 0, ""},
      {{"--cwd", "/tmp", "--", "sh", "-c", "exit 1"}, 1, ""},
      {{"--cwd", "/tmp", "--", "sh", "-c", "exit 42"}, 42, ""},
      {{"--cwd", "/tmp", "--", "sh", "-c", "kill -USR1 $$"}, 137, ""},
      {{"--cwd", home / "file", "--", "true"},
       127,
       "korvat-host: the remote folder doesn't exist\n"},
      {{"--cwd", home / "nope", "--", "true"},
       127,
       "korvat-host: the remote folder doesn't exist\n"},
      {{"--cwd", "/tmp", "--", "no-such-program-xyz"},
       127,
       "korvat-host: No such file or directory (os error 2)\n"},
      {{"--cwd", "/tmp", "--", "/tmp"}, 127, "korvat-host: Permission denied (os error 13)\n"},
  };
  for (const auto& c : cases) {
    auto r = run(run_opts(c.words, home.path()));
    EXPECT_EQ(r.status, c.status) << c.words.back();
    EXPECT_EQ(r.err, c.err) << c.words.back();
  }
}

TEST(HostRun, RelaysInputAndRunsInTheFolder) {
  TempDir home;
  // `cat` leaves only at end of input, so finishing with status 0 shows that the end of input is
  // relayed as well as the bytes.
  auto r = run(run_opts({"--cwd", home.path(), "--", "sh", "-c", "pwd; cat"}, home.path()),
               "line one\nline two\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, home.path() + "\nline one\nline two\n");
}

TEST(HostRun, EndOfInputStopsACommandThatKeepsRunning) {
  TempDir home;
  // `sleep` never reads its input, so closing it can't end the command by itself; `run` has to
  // stop it.
  RunOptions term = run_opts({"--cwd", "/tmp", "--", "sleep", "30"}, home.path());
  RunOptions kill =
      run_opts({"--cwd", "/tmp", "--", "sh", "-c", "trap '' TERM; sleep 30"}, home.path());
  Child a(term), b(kill);
  a.close_stdin();
  b.close_stdin();
  // One clock serves both children, which run side by side: the 4500ms for `b` count from here,
  // not from the end of `a`.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(a.wait(20s), 137);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2500ms);  // the grace time came first
  EXPECT_EQ(b.wait(20s), 137);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4500ms);  // SIGTERM was ignored
}

// Whether any process of the group `pgid` is still alive (zombies count as gone).
bool group_alive(pid_t pgid) {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(e.path() / "stat");
    std::string line;
    // Entries of /proc without a readable `stat`, and processes that end during the scan, are
    // skipped here.
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid pgrp ...: comm may hold spaces, so read after its ')'.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    // For "812 (a) b) S 1 800 ..." the last ')' leaves " S 1 800 ...", giving state S, parent 1
    // and group 800; the first ')' would misread the name.
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != 'Z') return true;
  }
  return false;
}

// A signal that would end `run` ends the command's whole process group too,
// so Ctrl-C leaves nothing behind.
TEST(HostRun, SignalsToRunReachTheCommandsGroup) {
  TempDir home;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    Child c(run_opts({"--cwd", "/tmp", "--", "sh", "-c", "echo $$; exec sleep 100"}, home.path()));
    auto line = c.read_line();
    ASSERT_TRUE(line) << sig;
    // `exec` keeps the shell's pid, so the printed number is also that of `sleep`. Using it as a
    // group id relies on the command leading its own group.
    const pid_t group = static_cast<pid_t>(std::stol(*line));
    // Without this check, a wrong group id would make the later "nothing left" check pass for no
    // reason.
    ASSERT_TRUE(group_alive(group));
    // Only `run` itself is signalled, so the group can end only if `run` passes the end on.
    ASSERT_EQ(::kill(c.pid(), sig), 0);
    EXPECT_EQ(c.wait(10s), 137) << sig;
    EXPECT_TRUE(wait_until([&] { return !group_alive(group); })) << "left behind after " << sig;
  }
}

TEST(HostRun, EnvironmentFollowsTheTerminalRules) {
  TempDir home;
  // LANG comes twice to show that the later value wins and that only the first '=' splits, leaving
  // "x=y" as the value.
  const std::vector<std::string> words = {"--cwd", "/tmp",        "--env", "KORVAT_PANE_ID=p1",
                                          "--env", "PATH=/evil",  "--env", "LANG=first",
                                          "--env", "LANG=x=y",    "--env", "KORVAT_STATUS_SECRET=s",
                                          "--",    "/usr/bin/env"};
  RunOptions o = run_opts(words, home.path());
  // This one is set in the environment of `run` itself, not through `--env`, and must not reach
  // the command.
  o.env_set["SECRET_TOKEN"] = "leak";
  auto r = run(o);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("KORVAT_PANE_ID=p1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("KORVAT_STATUS_SECRET=s\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("LANG=x=y\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("TERM=xterm-256color\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("HOME=" + home.path() + "\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("/evil"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("SECRET_TOKEN"), std::string::npos) << r.out;
  // This has to be checked before the socket file is created below.
  EXPECT_EQ(r.out.find("KORVAT_STATUS_URL"), std::string::npos) << r.out;

  // With a file at the status socket's path the pane gets its address.
  RunOptions version_opts;
  version_opts.argv = {program("korvat-host"), "version"};
  auto version = run(version_opts).out;
  // "korvat-host 1.2\n" loses its prefix here and its newline next, leaving "1.2".
  version = version.substr(std::string("korvat-host ").size());
  version.pop_back();
  // The name must match the one `run` looks for: the version, a dash and the first 12 hex digits
  // of the program's SHA-256.
  std::string id =
      version + "-" + crypto::sha256_file_hex(program("korvat-host")).value().substr(0, 12);
  std::string run_dir = home.path() + "/.korvat-host/run";
  std::filesystem::create_directories(run_dir);
  std::string sock = run_dir + "/status-" + id + ".sock";
  std::ofstream(sock) << "";
  // The same options are used again, so the new file alone accounts for the added variable.
  r = run(o);
  EXPECT_NE(r.out.find("KORVAT_STATUS_URL=unix://" + sock + "\n"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace korvat::testing
