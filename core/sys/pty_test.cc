#include "core/sys/pty.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/sys/process.h"

namespace korvat::sys {
namespace {

// Starts argv on the pair's slave as a session leader with it as the
// controlling terminal, then lets the slave go as the daemon does.
pid_t start_on(PtyPair& pair, std::vector<std::string> argv) {
  SpawnOptions opts;
  opts.argv = std::move(argv);
  opts.stdin_fd = opts.stdout_fd = opts.stderr_fd = pair.slave.get();
  opts.group = ProcessGroup::NewSession;
  opts.controlling_tty = pair.slave.get();
  auto pid = spawn(opts);
  EXPECT_TRUE(pid.has_value());
  pair.slave.reset();
  return pid.value_or(-1);
}

std::string read_until_end(int master) {
  std::string all;
  while (true) {
    auto chunk = read_output(master, 65536);
    if (!chunk || chunk->empty()) return all;
    all += *chunk;
  }
}

TEST(Pty, ChildSeesItsSizeAndOutputEndsWithTheProcess) {
  auto pair = open_pty(7, 33);
  ASSERT_TRUE(pair.has_value());
  pid_t pid = start_on(*pair, {"/bin/sh", "-c", "stty size; ps -o pgid=,sid= -p $$; echo $$"});
  std::string out = read_until_end(pair->master.get());
  EXPECT_EQ(out.substr(0, 6), "7 33\r\n");
  // The shell leads its own session and group.
  std::string p = std::to_string(pid);
  EXPECT_NE(out.find(p + "\r\n"), std::string::npos) << out;
  auto st = wait_for(pid);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 0);
}

TEST(Pty, ResizeReachesTheTerminal) {
  auto pair = open_pty(24, 80);
  ASSERT_TRUE(pair.has_value());
  ASSERT_TRUE(set_window_size(pair->master.get(), 50, 120).has_value());
  pid_t pid = start_on(*pair, {"/bin/sh", "-c", "stty size"});
  EXPECT_EQ(read_until_end(pair->master.get()), "50 120\r\n");
  wait_for(pid);
  EXPECT_FALSE(set_window_size(-1, 1, 1).has_value());
}

TEST(Pty, InputReachesTheProgram) {
  auto pair = open_pty(24, 80);
  ASSERT_TRUE(pair.has_value());
  pid_t pid = start_on(*pair, {"/bin/sh", "-c", "stty -echo; read line; echo \"got $line\""});
  std::atomic<bool> stop{false};
  ASSERT_TRUE(write_input(pair->master.get(), "hello\n", stop).has_value());
  std::string out = read_until_end(pair->master.get());
  EXPECT_NE(out.find("got hello"), std::string::npos) << out;
  wait_for(pid);
}

TEST(Pty, BlockedWriteGivesUpWhenStopped) {
  auto pair = open_pty(24, 80);
  ASSERT_TRUE(pair.has_value());
  pid_t pid = start_on(*pair, {"/bin/sleep", "30"});
  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
  });
  // Whole lines: a canonical terminal drops an overlong partial line instead
  // of holding up the writer, but keeps complete lines until they are read.
  std::string lines;
  for (int i = 0; i < 100000; ++i) lines += "0123456789abcde\n";
  auto r = write_input(pair->master.get(), lines, stop, 20);
  stopper.join();
  ASSERT_FALSE(r.has_value());
  ::kill(pid, SIGKILL);
  wait_for(pid);
}

// A process that keeps the terminal open gives no end of output; a wake
// descriptor turning readable ends it while nothing is ready, after what was.
TEST(Pty, WakeEndsTheOutputOfATerminalHeldOpen) {
  auto pair = open_pty(24, 80);
  ASSERT_TRUE(pair.has_value());
  pid_t pid = start_on(*pair, {"/bin/sh", "-c", "echo held; exec sleep 30"});
  int ev[2];
  ASSERT_EQ(::pipe2(ev, O_CLOEXEC), 0);
  UniqueFd wake_r(ev[0]), wake_w(ev[1]);
  std::string first(64, '\0');
  auto n = read_output(pair->master.get(), first.data(), first.size(), wake_r.get());
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(first.substr(0, *n), "held\r\n");
  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (void)!::write(wake_w.get(), "x", 1);
  });
  n = read_output(pair->master.get(), first.data(), first.size(), wake_r.get());
  waker.join();
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0u);
  ::kill(pid, SIGKILL);
  wait_for(pid);
}

TEST(Pty, WriteAfterTheProgramEndedDoesNotHang) {
  auto pair = open_pty(24, 80);
  ASSERT_TRUE(pair.has_value());
  pid_t pid = start_on(*pair, {"/bin/true"});
  read_until_end(pair->master.get());
  wait_for(pid);
  std::atomic<bool> stop{false};
  // Nothing will ever drain this: the write must come back on its own.
  std::string lines;
  for (int i = 0; i < 10000; ++i) lines += "0123456789abcde\n";
  auto r = write_input(pair->master.get(), lines, stop, 20);
  EXPECT_FALSE(r.has_value());  // Linux: EIO once no process holds the terminal
}

}  // namespace
}  // namespace korvat::sys
