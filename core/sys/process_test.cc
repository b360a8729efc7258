/*
 * Runs the lookup, spawn, wait and environment functions against the real system, with scripts and
 * folders built in a scratch folder and small programs as children. Tests that judge a child by
 * its output hand their options to capture, which spawns it with stdout on a pipe, reads to the
 * end and then waits. Failed lookups are compared by their full text, failed spawns by errno
 * alone. Each test sets up its own files, options and children; what a test changes in the
 * process's signal state it puts back itself.
 */
#include "core/sys/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/sys/fd.h"
#include "core/sys/io.h"

namespace korvat::sys {
namespace {

// A scratch folder under /tmp for this test, removed afterwards.
class Scratch {
 public:
  Scratch() {
    // mkdtemp writes the chosen name over the six X's, so this has to be a writable array and not
    // a string literal.
    char tmpl[] = "/tmp/korvat-proc-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~Scratch() { std::filesystem::remove_all(path_); }
  // A name with a folder in it needs that folder made by dir() first, since the stream creates
  // just the file.
  std::string file(const std::string& name, const std::string& text, mode_t mode) const {
    std::string p = path_ + "/" + name;
    // The temporary stream is closed at the end of this statement. A script still open for writing
    // could fail to start with ETXTBSY.
    std::ofstream(p) << text;
    ::chmod(p.c_str(), mode);
    return p;
  }
  std::string dir(const std::string& name) const {
    std::string p = path_ + "/" + name;
    std::filesystem::create_directories(p);
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Runs argv with stdout on a pipe; returns (output, exit status).
std::pair<std::string, ExitStatus> capture(SpawnOptions opts) {
  int p[2];
  EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
  UniqueFd r(p[0]), w(p[1]);
  opts.stdout_fd = w.get();
  auto pid = spawn(opts);
  EXPECT_TRUE(pid.has_value()) << (pid ? "" : pid.error().text());
  // Our copy of the write end has to go before the read, or the pipe would never report its end.
  w.reset();
  // Reading comes before waiting: a child blocked on a full pipe would never exit. After a failed
  // spawn, which has already failed the test, the status is just a default one.
  std::string out = read_to_end(r.get()).value_or("");
  auto st = pid ? wait_for(*pid) : IoResult<ExitStatus>(ExitStatus{});
  return {out, st.value_or(ExitStatus{})};
}

TEST(ResolveProgram, ExplainsWhyNothingCanStart) {
  Scratch s;
  s.dir("adir");
  // The word "tool" meets a folder in bin1 and a file without execute permission in bin2, so one
  // search rejects two candidates for different reasons and has to list them in PATH order.
  s.dir("bin1/tool");
  s.dir("bin2");
  s.dir("bin3");
  s.file("bin2/tool", "#!/bin/sh\n", 0644);
  s.file("plain", "", 0644);
  std::string ok = s.file("bin3/ok", "#!/bin/sh\n", 0755);
  const std::string path = s.path() + "/bin1:" + s.path() + "/bin2";
  const EnvList env = {{"PATH", path}};

  struct Case {
    std::string program;
    EnvList env;
    std::string want;
  };
  const std::vector<Case> cases = {
      {s.path() + "/missing", env,
       "Unable to spawn " + s.path() + "/missing because it does not exist"},
      {s.path() + "/adir", env, "Unable to spawn " + s.path() + "/adir because it is a directory"},
      {s.path() + "/plain", env,
       "Unable to spawn " + s.path() + "/plain because it is not executable"},
      {"tool", env,
       "Unable to spawn tool because:\n" + s.path() + "/bin1/tool exists but is a directory.\n" +
           s.path() +
           "/bin2/tool exists but is not executable.\nNo viable candidates found in PATH \"" +
           path + "\""},
      {"nothing-here", env,
       "Unable to spawn nothing-here because:\nNo viable candidates found in PATH \"" + path +
           "\""},
      {"tool", {}, "Unable to spawn tool because:\nUnable to resolve the PATH"},
  };
  for (const auto& c : cases) {
    auto r = resolve_program(c.program, c.env, "/");
    ASSERT_FALSE(r.has_value()) << c.program;
    EXPECT_EQ(r.error(), c.want);
  }
  // An entry that doesn't exist is passed over and the search goes on to bin3.
  EXPECT_EQ(resolve_program("ok", {{"PATH", "/nonexistent:" + s.path() + "/bin3"}}, "/").value(),
            ok);
  // Relative names count from the working folder.
  EXPECT_EQ(resolve_program("./bin3/ok", {}, s.path()).value(), s.path() + "/./bin3/ok");
  EXPECT_EQ(resolve_program("ok", {{"PATH", "bin3"}}, s.path()).value(), s.path() + "/bin3/ok");
}

TEST(Spawn, SearchesTheChildsPathAndPassesExactlyItsEnvironment) {
  Scratch s;
  s.dir("bin");
  s.file("bin/only-here", "#!/bin/sh\necho \"found $FOO $(pwd)\"\nenv | sort\n", 0755);
  SpawnOptions opts;
  opts.argv = {"only-here"};
  opts.cwd = s.path();
  // The script itself needs /usr/bin and /bin to find env and sort; only-here is found through the
  // scratch entry.
  opts.env = EnvList{{"PATH", s.path() + "/bin:/usr/bin:/bin"}, {"FOO", "bar"}};
  auto [out, st] = capture(opts);
  EXPECT_FALSE(st.signaled);
  EXPECT_EQ(st.code, 0);
  EXPECT_NE(out.find("found bar " + s.path() + "\n"), std::string::npos) << out;
  // A HOME carried over from the caller would show up in the script's env listing.
  EXPECT_EQ(out.find("HOME="), std::string::npos) << out;
}

TEST(Spawn, ChildStartsWithDefaultSignalsAndEmptyMask) {
  // An ignored signal and a blocked one both survive exec, so the child would show them unless
  // spawn resets them.
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  struct sigaction old_pipe {};
  ::sigaction(SIGPIPE, &ign, &old_pipe);
  // The old mask and disposition are restored once the child has run, before the checks, so later
  // tests in this process don't inherit the changes.
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  SpawnOptions opts;
  // grep reads its own status through /proc/self, with no shell in between that might alter the
  // signal state.
  opts.argv = {"/bin/grep", "-E", "^Sig(Ign|Blk)", "/proc/self/status"};
  auto [out, st] = capture(opts);

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  EXPECT_EQ(st.code, 0);
  EXPECT_EQ(out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST(Spawn, ReportsWhyTheProgramCouldNotStart) {
  Scratch s;
  s.file("noexec", "#!/bin/sh\n", 0644);
  struct Case {
    SpawnOptions opts;
    int errnum;
  };
  std::vector<Case> cases(7);
  cases[0].opts.argv = {"/no/such/program"};
  cases[0].errnum = ENOENT;
  cases[1].opts.argv = {s.path() + "/noexec"};
  cases[1].errnum = EACCES;
  // The program exists here, so ENOENT can come only from the missing folder.
  cases[2].opts.argv = {"/bin/true"};
  cases[2].opts.cwd = s.path() + "/missing-folder";
  cases[2].errnum = ENOENT;
  cases[3].opts.argv = {"definitely-not-a-program"};
  cases[3].opts.env = EnvList{{"PATH", s.path()}};
  cases[3].errnum = ENOENT;
  // A NUL byte would cut the word short and name something else.
  cases[4].opts.argv = {std::string("/bin/true\0x", 11)};
  // The explicit length keeps what follows the NUL: 9 characters of /bin/true, the NUL and the x
  // make 11.
  cases[4].errnum = EINVAL;
  cases[5].opts.argv = {"/bin/true"};
  // Cut at the NUL this would be /tmp, which exists, and the child would start in the wrong folder
  // instead of being refused.
  cases[5].opts.cwd = std::string("/tmp\0/missing", 13);
  cases[5].errnum = EINVAL;
  cases[6].opts.argv = {"/bin/true"};
  cases[6].opts.env = EnvList{{"A", std::string("x\0y", 3)}};
  cases[6].errnum = EINVAL;
  for (const auto& c : cases) {
    auto pid = spawn(c.opts);
    ASSERT_FALSE(pid.has_value()) << c.opts.argv[0];
    EXPECT_EQ(pid.error().errnum, c.errnum) << c.opts.argv[0];
  }
}

TEST(Spawn, GroupsAndExitStatuses) {
  SpawnOptions opts;
  opts.argv = {"/bin/sleep", "30"};
  opts.group = ProcessGroup::NewGroup;
  auto pid = spawn(opts);
  ASSERT_TRUE(pid.has_value());
  // The group has to exist by the time spawn returns, because the kill below addresses it by
  // negative pid.
  EXPECT_EQ(::getpgid(*pid), *pid);
  ::kill(-*pid, SIGTERM);
  auto st = wait_for(*pid);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->signaled);
  EXPECT_EQ(st->signal, SIGTERM);

  opts.argv = {"/bin/sh", "-c", "exit 3"};
  opts.group = ProcessGroup::NewSession;
  pid = spawn(opts);
  ASSERT_TRUE(pid.has_value());
  st = wait_for(*pid, /*reap=*/false);
  EXPECT_EQ(st->code, 3);
  EXPECT_EQ(::kill(*pid, 0), 0);  // still a zombie: its id is not free yet
  // The wait that left the zombie didn't use up its status, so this one reads the same code 3 and
  // then reaps it.
  st = wait_for(*pid);
  EXPECT_FALSE(st->signaled);
  EXPECT_EQ(st->code, 3);
  EXPECT_FALSE(wait_for(*pid).has_value());  // already reaped
}

TEST(Spawn, StandardStreamsMayBeSwapped) {
  // stdout of the child on our pipe given as its stderr, and the reverse.
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  UniqueFd r(p[0]), w(p[1]);
  SpawnOptions opts;
  opts.argv = {"/bin/sh", "-c", "echo out; echo err >&2"};
  // With stderr on the pipe and stdout on /dev/null, the pipe must carry "err" and nothing else;
  // mixed-up descriptors would deliver "out".
  opts.stderr_fd = w.get();
  opts.stdout_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  UniqueFd null_fd(opts.stdout_fd);
  auto pid = spawn(opts);
  ASSERT_TRUE(pid.has_value());
  w.reset();
  EXPECT_EQ(read_to_end(r.get()).value(), "err\n");
  EXPECT_EQ(wait_for(*pid)->code, 0);
}

TEST(Environment, LookupTakesTheLastOccurrence) {
  EnvList env = {{"A", "1"}, {"B", "2"}, {"A", "3"}};
  EXPECT_EQ(env_lookup(env, "A"), "3");
  EXPECT_EQ(env_lookup(env, "C"), std::nullopt);
  ::setenv("KORVAT_PROCESS_TEST", "x=y", 1);
  // The value holds an "=" itself, so the entry KORVAT_PROCESS_TEST=x=y must be split at its first
  // one.
  EXPECT_EQ(env_lookup(current_environment(), "KORVAT_PROCESS_TEST"), "x=y");
}

}  // namespace
}  // namespace korvat::sys
