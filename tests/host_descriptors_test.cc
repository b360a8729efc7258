// Descriptors that an application leaves inheritable when it starts the host
// stay with whoever it handed them to: neither the daemon (started by `serve`
// or on its own) nor a terminal's program keeps one open.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <sstream>

#include "tests/host_serve_client.h"
#include "tests/host_wire_support.h"

namespace korvat::testing {
namespace {

// A pipe whose write end a program is handed at descriptor 4, inheritable.
class HandedPipe {
 public:
  HandedPipe() {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    read_.reset(p[0]);
    // Inheritable, above 4 so that moving it there can't close it, and a
    // single digit, the most a plain shell takes.
    write_.reset(::fcntl(p[1], F_DUPFD, 5));
    ::close(p[1]);
    EXPECT_LT(write_.get(), 10);
  }

  // `argv` run with our write end at 4 and at no other number.
  std::vector<std::string> wrap(const std::vector<std::string>& argv) const {
    const std::string w = std::to_string(write_.get());
    std::vector<std::string> out = {"/bin/sh", "-c", "exec \"$@\" 4>&" + w + " " + w + ">&-", "sh"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }

  // Closes our write end; true when the read end then reaches its end before
  // the deadline, so that no other process holds the write end any more.
  bool ends(std::chrono::milliseconds timeout) {
    write_.reset();
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{read_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char b[64];
      ssize_t n = ::read(read_.get(), b, sizeof b);
      if (n == 0) return true;
      if (n < 0 && errno != EINTR) return false;
    }
  }

 private:
  sys::UniqueFd read_, write_;
};

TEST(HostDescriptors, DaemonClosesWhatItInherits) {
  TempDir home;
  HandedPipe pipe;
  RunOptions o;
  o.argv = pipe.wrap({program("korvat-host"), "daemon"});
  o.env_set = {{"HOME", home.path()}, {"KORVAT_HOST_LINGER_SECS", "60"}};
  o.pipe_stdin = false;
  Child daemon(o);
  ASSERT_TRUE(wait_until([&] {
    std::string s = wire::find_in_run(home.path(), "daemon-*.sock");
    return !s.empty() && wire::connect_to(s).valid();
  }));
  EXPECT_TRUE(pipe.ends(5s)) << "the daemon kept the descriptor it was handed";
}

// `serve` starts the daemon, which starts a terminal: only `serve` itself had
// the pipe, and once it has gone the pipe ends. The terminal's program holds
// its three standard streams and nothing else.
TEST(HostDescriptors, ServeHandsNothingOnToTheDaemonOrItsTerminals) {
  Host host;
  HandedPipe pipe;
  RunOptions o;
  o.argv = pipe.wrap({program("korvat-host"), "serve"});
  o.env_set = {{"HOME", host.home()}, {"KORVAT_HOST_LINGER_SECS", "60"}};
  Conn c(o);
  ASSERT_TRUE(c.call("host.hello", {{"protocol", 1}, {"client_version", "t"}}).contains("result"));
  ASSERT_TRUE(c.call("pty.spawn", spawn_params("t1", {"/bin/sh", "-c",
                                                      "ls /proc/$$/fd; echo end; exec sleep 60"}))
                  .contains("result"));
  std::string out = c.output_until("t1", "end");
  ASSERT_NE(out.find("end"), std::string::npos) << out;
  std::istringstream listed(out.substr(0, out.find("end")));
  std::vector<std::string> fds;
  for (std::string fd; listed >> fd;) fds.push_back(fd);
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"})) << out;
  EXPECT_EQ(c.close(), 0);

  EXPECT_TRUE(pipe.ends(5s)) << "the daemon or its terminal kept the descriptor serve was handed";
  // Another connection, so that the host ends its daemon; the terminal first.
  EXPECT_TRUE(host.connect().call("pty.kill", {{"id", "t1"}}).contains("result"));
}

}  // namespace
}  // namespace korvat::testing
