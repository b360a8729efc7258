#include "core/sys/run.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/sys/io.h"

namespace korvat::sys {
namespace {

using namespace std::chrono_literals;

// Larger than any pipe's buffer (64 KiB by default, 1 MiB at most for
// unprivileged callers), so a runner that doesn't read and write together
// would stall the child.
constexpr size_t kBig = 3 * 1024 * 1024;

RunOptions command(std::vector<std::string> argv, std::string cwd = {},
                   std::optional<EnvList> env = {}) {
  RunOptions opts;
  opts.argv = std::move(argv);
  opts.cwd = std::move(cwd);
  opts.env = std::move(env);
  return opts;
}

RunOptions sh(const std::string& script) { return command({"sh", "-c", script}); }

// The test process keeps the default SIGPIPE action, so a write to a closed
// input that raised it would end the test binary.
class Run : public ::testing::Test {
 protected:
  void SetUp() override { old_ = ::signal(SIGPIPE, SIG_DFL); }
  void TearDown() override { ::signal(SIGPIPE, old_); }

 private:
  sighandler_t old_;
};

// Every byte value, NUL included, repeated to `n` bytes.
std::string varied_bytes(size_t n) {
  std::string block;
  for (int b = 0; b < 256; ++b) block += static_cast<char>(b);
  std::string s;
  s.reserve(n + block.size());
  while (s.size() < n) s += block;
  s.resize(n);
  return s;
}

TEST_F(Run, OutputLargerThanAPipeOnBothStreams) {
  // Error first: reading output to its end before error would deadlock.
  const std::string script = "head -c " + std::to_string(kBig) + " /dev/zero | tr '\\0' e >&2; " +
                             "head -c " + std::to_string(kBig) + " /dev/zero | tr '\\0' o";
  for (auto deadline : {std::optional<std::chrono::milliseconds>(), std::optional(120000ms)}) {
    auto opts = sh(script);
    opts.deadline = deadline;
    auto r = run(opts);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_FALSE(r->timed_out);
    EXPECT_EQ(r->out, std::string(kBig, 'o'));
    EXPECT_EQ(r->err, std::string(kBig, 'e'));
    EXPECT_FALSE(r->status.signaled);
    EXPECT_EQ(r->status.code, 0);
  }
}

TEST_F(Run, InputLargerThanAPipeIsFedWhileOutputDrains) {
  auto opts = sh("cat; echo done >&2");
  opts.input = varied_bytes(kBig);
  auto r = run(opts);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->out == opts.input) << r->out.size();
  EXPECT_EQ(r->err, "done\n");
  EXPECT_EQ(r->status.code, 0);
}

TEST_F(Run, ChildThatIgnoresOrClosesItsInput) {
  struct Case {
    const char* script;
    std::string out;
  } cases[] = {
      {"printf hi", "hi"},
      {"exec 0<&-; head -c 200000 /dev/zero | tr '\\0' x", std::string(200000, 'x')},
      {"exec 0<&-; exit 4", ""},
  };
  for (const auto& c : cases) {
    auto opts = sh(c.script);
    opts.input = varied_bytes(kBig);
    auto r = run(opts);
    ASSERT_TRUE(r) << c.script << ": " << r.error().text();
    EXPECT_EQ(r->out, c.out) << c.script;
    EXPECT_FALSE(r->status.signaled) << c.script;
  }
}

TEST_F(Run, ExitStatusFolderAndEnvironmentReachTheChild) {
  auto opts = sh("pwd; printf %s \"$K\"; exit 3");
  opts.cwd = "/tmp";
  opts.env = EnvList{{"PATH", "/usr/bin:/bin"}, {"K", "v w"}};
  auto r = run(opts);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->out, "/tmp\nv w");
  EXPECT_EQ(r->status.code, 3);
  EXPECT_FALSE(r->timed_out);
}

// Whether `pid` is gone or a zombie (killed, awaiting its new parent's wait).
bool ended(pid_t pid) {
  auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  auto close = stat->rfind(')');
  return close != std::string::npos && stat->compare(close, 4, ") Z ") == 0;
}

bool await(const std::function<bool()>& cond) {
  auto until = std::chrono::steady_clock::now() + 20s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST_F(Run, DeadlineEndsTheRunAndKillsTheGroup) {
  struct Case {
    const char* script;
    bool child_killed;
  } cases[] = {
      // The child is done at once; its grandchild holds both pipes open.
      {"sleep 300 & echo $!; exit 0", false},
      // The child itself outlives the deadline, with a grandchild beside it.
      {"sleep 300 & echo $!; exec sleep 300", true},
  };
  for (const auto& c : cases) {
    auto opts = sh(c.script);
    opts.deadline = 300ms;
    opts.input = varied_bytes(kBig);  // never read: feeding must not hold the run either
    auto start = std::chrono::steady_clock::now();
    auto r = run(opts);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r) << c.script << ": " << r.error().text();
    EXPECT_TRUE(r->timed_out) << c.script;
    EXPECT_GE(took, 300ms) << c.script;
    EXPECT_LT(took, 60s) << c.script;  // far below the grandchild's 300 s
    EXPECT_EQ(r->status.signaled, c.child_killed) << c.script;
    if (c.child_killed) {
      EXPECT_EQ(r->status.signal, SIGKILL);
    }
    pid_t grandchild = std::atoi(r->out.c_str());
    ASSERT_GT(grandchild, 0) << r->out;
    EXPECT_TRUE(await([&] { return ended(grandchild); })) << c.script;
  }
}

// With a grace, the deadline asks the group to end first: a child that
// tidies up as it goes is let finish (and is not waited out to the end of
// the grace), one that ignores the request is killed once the grace is
// over, and what either left behind is killed in the end.
TEST_F(Run, DeadlineWithAGraceAsksBeforeItKills) {
  struct Case {
    const char* script;
    std::chrono::milliseconds grace;
    int signal;  // 0: the child exited, with status 3
    std::string err;
  } cases[] = {
      {"trap 'echo tidied >&2; exit 3' TERM; (trap '' TERM; exec sleep 300) & echo $!; wait",
       60000ms, 0, "tidied\n"},
      {"sleep 300 & echo $!; exec sleep 300", 60000ms, SIGTERM, ""},
      {"trap '' TERM; sleep 300 & echo $!; exec sleep 300", 300ms, SIGKILL, ""},
  };
  for (const auto& c : cases) {
    auto opts = sh(c.script);
    opts.deadline = 300ms;
    opts.stop_grace = c.grace;
    auto start = std::chrono::steady_clock::now();
    auto r = run(opts);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r) << c.script << ": " << r.error().text();
    EXPECT_TRUE(r->timed_out) << c.script;
    EXPECT_EQ(r->status.signaled, c.signal != 0) << c.script;
    if (c.signal != 0) {
      EXPECT_EQ(r->status.signal, c.signal) << c.script;
    } else {
      EXPECT_EQ(r->status.code, 3) << c.script;
    }
    EXPECT_EQ(r->err, c.err) << c.script;
    EXPECT_GE(took, 300ms + (c.signal == SIGKILL ? c.grace : 0ms)) << c.script;
    EXPECT_LT(took, 30s) << c.script;  // far below a 60 s grace
    pid_t grandchild = std::atoi(r->out.c_str());
    ASSERT_GT(grandchild, 0) << r->out;
    EXPECT_TRUE(await([&] { return ended(grandchild); })) << c.script;
  }
}

// Once the child has ended, what it left behind holding the pipes holds the
// run no longer than the bound, and is left running; output that comes
// within the bound is still read.
TEST_F(Run, ReadingAfterTheChildEndsIsBounded) {
  struct Case {
    const char* script;
    std::optional<std::chrono::milliseconds> deadline;
    std::chrono::milliseconds after_exit;
    bool leaves_one;  // the first line of output is the leftover's pid
    std::string out_tail;
  } cases[] = {
      {"sleep 300 & echo $!; echo err >&2; exit 5", std::nullopt, 300ms, true, ""},
      {"sleep 300 & echo $!; echo err >&2; exit 5", 120000ms, 300ms, true, ""},
      // The leftover writes and ends within the bound: nothing is lost.
      {"(sleep 0.2; echo late) & echo err >&2; exit 5", 120000ms, 60000ms, false, "late\n"},
  };
  for (const auto& c : cases) {
    auto opts = sh(c.script);
    opts.deadline = c.deadline;
    opts.after_exit = c.after_exit;
    auto start = std::chrono::steady_clock::now();
    auto r = run(opts);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r) << c.script << ": " << r.error().text();
    EXPECT_FALSE(r->timed_out) << c.script;
    EXPECT_FALSE(r->status.signaled) << c.script;
    EXPECT_EQ(r->status.code, 5) << c.script;
    EXPECT_EQ(r->err, "err\n") << c.script;
    EXPECT_LT(took, 30s) << c.script;  // far below the bound or the leftover's 300 s
    if (!c.leaves_one) {
      EXPECT_EQ(r->out, c.out_tail) << c.script;
      continue;
    }
    pid_t leftover = std::atoi(r->out.c_str());
    ASSERT_GT(leftover, 0) << r->out;
    EXPECT_EQ(r->out, std::to_string(leftover) + "\n" + c.out_tail) << c.script;
    EXPECT_FALSE(ended(leftover)) << c.script;
    ::kill(leftover, SIGKILL);
  }
}

// The child's private memory limit is lowered to the bound asked for.
TEST_F(Run, DataLimitReachesTheChild) {
  auto opts = sh("ulimit -d");
  opts.data_limit = uint64_t{64} << 20;
  auto r = run(opts);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->out, "65536\n");  // in KiB
}

TEST_F(Run, OutputPastTheCapIsDroppedOrEndsTheRun) {
  // 3 MiB on each stream against a 1000-byte cap: the child must still run
  // to its end (nothing stalls on a full pipe) unless told to stop.
  const std::string script = "head -c " + std::to_string(kBig) + " /dev/zero | tr '\\0' e >&2; " +
                             "head -c " + std::to_string(kBig) + " /dev/zero | tr '\\0' o; exit 3";
  auto opts = sh(script);
  opts.output_cap = 1000;
  auto r = run(opts);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->out, std::string(1000, 'o'));
  EXPECT_EQ(r->err, std::string(1000, 'e'));
  EXPECT_TRUE(r->out_cut);
  EXPECT_TRUE(r->err_cut);
  EXPECT_FALSE(r->stopped_at_cap);
  EXPECT_EQ(r->status.code, 3);

  // An endless writer, with a grandchild holding the pipe: stopping at the
  // cap kills the group and keeps exactly the cap.
  auto endless = sh("yes | (sleep 300 & cat); exit 0");
  endless.output_cap = 4096;
  endless.stop_at_cap = true;
  auto s = run(endless);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_TRUE(s->stopped_at_cap);
  EXPECT_TRUE(s->out_cut);
  EXPECT_EQ(s->out.size(), 4096u);
  EXPECT_TRUE(s->status.signaled);

  // Told to, the cap keeps each stream's last bytes instead.
  auto last = sh("head -c " + std::to_string(kBig) + " /dev/zero | tr '\\0' e >&2; " + "head -c " +
                 std::to_string(kBig) + " /dev/zero | tr '\\0' o; " +
                 "printf 'err end' >&2; printf 'out end'; exit 3");
  last.output_cap = 1000;
  last.keep_last = true;
  auto l = run(last);
  ASSERT_TRUE(l) << l.error().text();
  EXPECT_EQ(l->out, std::string(993, 'o') + "out end");
  EXPECT_EQ(l->err, std::string(993, 'e') + "err end");
  EXPECT_TRUE(l->out_cut);
  EXPECT_TRUE(l->err_cut);
  EXPECT_EQ(l->status.code, 3);

  // Exactly the cap is no cut.
  auto exact = sh("printf 12345");
  exact.output_cap = 5;
  exact.stop_at_cap = true;
  auto e = run(exact);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->out, "12345");
  EXPECT_FALSE(e->out_cut);
  EXPECT_FALSE(e->stopped_at_cap);
  EXPECT_EQ(e->status.code, 0);
}

// Output handed to a sink arrives whole and in order, in pieces no larger
// than a read, and none of it is kept; error output is kept as before.
TEST_F(Run, OutputToASinkIsNotKept) {
  const std::string bytes = varied_bytes(kBig);
  auto opts = sh("cat; echo done >&2");
  opts.input = bytes;
  opts.output_cap = 2;
  std::string seen;
  size_t largest = 0;
  opts.out_sink = [&](std::string_view piece) {
    seen.append(piece);
    largest = std::max(largest, piece.size());
  };
  auto r = run(opts);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(seen == bytes);
  EXPECT_LE(largest, 65536u);
  EXPECT_TRUE(r->out.empty());
  EXPECT_FALSE(r->out_cut);
  EXPECT_EQ(r->err, "do");
  EXPECT_TRUE(r->err_cut);
}

TEST_F(Run, ProgramThatCantBeStarted) {
  std::string missing_dir = "/tmp/korvat-run-missing-" + std::to_string(::getpid());
  struct Case {
    RunOptions opts;
    int errnum;
  } cases[] = {
      {command({"/nonexistent/korvat-prog"}), ENOENT},
      {command({"korvat-no-such-program"}, "", EnvList{{"PATH", "/usr/bin:/bin"}}), ENOENT},
      {command({"/etc/passwd"}), EACCES},
      {command({"true"}, missing_dir), ENOENT},
      {command({}), EINVAL},
  };
  for (auto& c : cases) {
    c.opts.input = "x";
    c.opts.deadline = 10s;
    auto r = run(c.opts);
    ASSERT_FALSE(r) << (c.opts.argv.empty() ? "" : c.opts.argv[0]);
    EXPECT_EQ(r.error().errnum, c.errnum) << r.error().text();
  }
}

}  // namespace
}  // namespace korvat::sys
