// The daemon's dispatcher refusals and life cycle at the socket, for the cases
// host_daemon_test leaves out.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/sys/io.h"
#include "tests/host_wire_support.h"

namespace korvat::testing {
namespace {

using namespace wire;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(HostDispatch, DispatcherRefusalsAndPassThrough) {
  TempDir root;
  DaemonProc d;
  Conn c = d.connect();
  struct {
    std::string request;
    std::string reply;
  } cases[] = {
      {request(1, "pty.LIST", "{}"), error_reply(1, -32600, "Unknown method pty.LIST", "PROTOCOL")},
      {request(2, "", "{}"), error_reply(2, -32600, "Unknown method ", "PROTOCOL")},
      {R"({"jsonrpc":"2.0","id":3,"method":"fs.read"})"
       "\n",
       error_reply(3, -32600, "Bad parameters: invalid type: null, expected struct FsPath",
                   "PROTOCOL")},
      {request(4, "host.hello", R"({"protocol":-1,"client_version":"x"})"),
       error_reply(4, -32600, "Bad parameters: invalid value: integer `-1`, expected u32",
                   "PROTOCOL")},
      {request(5, "host.hello", R"({"protocol":1.5,"client_version":"x"})"),
       error_reply(5, -32600, "Bad parameters: invalid type: floating point `1.5`, expected u32",
                   "PROTOCOL")},
      {request(6, "host.hello", R"({"protocol":4294967295,"client_version":""})"),
       error_reply(6, -32000, "This host speaks protocol 1, not 4294967295", "UNSUPPORTED")},
      {R"({"jsonrpc":"2.0","id":7,"method":"pty.list"})"
       "\n",
       R"({"jsonrpc":"2.0","id":7,"result":[]})"},
  };
  // One at a time: the call-thread requests may otherwise be answered in any order.
  for (const auto& k : cases) {
    ASSERT_TRUE(c.send(k.request));
    EXPECT_EQ(c.line(), k.reply) << k.request;
  }
  ASSERT_TRUE(c.send(request(8, "fs.read", R"({"root":")" + root.path() + R"(","path":"nope"})")));
  auto l = c.line();
  ASSERT_TRUE(l);
  EXPECT_THAT(*l, StartsWith(R"({"jsonrpc":"2.0","id":8,"error":{"code":-32000,"message":)"));
  EXPECT_THAT(*l, HasSubstr(R"("kind":"NOT_FOUND"}})"));
}

// Lines in a file; 0 when it is missing.
size_t line_count(const std::string& path) {
  std::ifstream in(path);
  size_t n = 0;
  for (std::string l; std::getline(in, l);) ++n;
  return n;
}

// One connection floods the call threads with requests that block (a login
// shell waiting at a gate): it holds a quarter of them, and another
// connection's request is answered at once. Opened, the gate lets the
// held-back requests run.
TEST(HostDispatch, OneConnectionHoldsAQuarterOfTheCallThreads) {
  TempDir dir;
  const std::string home = dir.path();
  const std::string gate = dir / "gate", started = dir / "started";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  // Read and write: a reader's open never waits, and nothing reaches the end.
  sys::UniqueFd gate_fd(::open(gate.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(gate_fd);
  {
    std::ofstream profile(dir / ".profile");
    profile << "echo >> \"$HOME/started\"\nread x < \"$HOME/gate\"\n";
  }
  ::setenv("SHELL", "/bin/sh", 1);
  DaemonProc d("60", home);
  Conn flood = d.connect(), other = d.connect();
  constexpr int kFlood = 600;
  std::string burst;
  for (int i = 1; i <= kFlood; ++i) burst += request(i, "engines.detect", R"({"engines":[]})");
  ASSERT_TRUE(flood.send(burst));
  ASSERT_TRUE(wait_until([&] { return line_count(started) >= 32; })) << line_count(started);

  ASSERT_TRUE(other.send(request(1, "fs.stat", R"({"root":")" + home + R"(","path":"."})")));
  auto answer = other.line(5s);
  ASSERT_TRUE(answer) << "held up by the other connection's requests";
  EXPECT_THAT(*answer, StartsWith(R"({"jsonrpc":"2.0","id":1,"result":)"));
  EXPECT_EQ(line_count(started), 32u);
  EXPECT_TRUE(flood.silent(100ms));

  // Through the gate: answers come, and the held-back requests take the
  // threads that frees (the rest end with the daemon).
  ASSERT_TRUE(sys::write_all(gate_fd.get(), std::string(kFlood, '\n')));
  for (int i = 0; i < 32; ++i) {
    auto l = flood.line(30s);
    ASSERT_TRUE(l) << i;
    EXPECT_THAT(*l, HasSubstr(R"("result":[])")) << *l;
  }
  EXPECT_TRUE(wait_until([&] { return line_count(started) >= 64; }, 30s)) << line_count(started);
}

TEST(HostDispatch, NoLingerEndsAtTheFirstCheckWithoutAClient) {
  TempDir home;
  RunOptions o;
  o.argv = {program("korvat-host"), "daemon", "ignored", "words"};
  o.env_set = {{"HOME", home.path()}, {"KORVAT_HOST_LINGER_SECS", "0"}};
  o.pipe_stdin = false;
  Child daemon(o);
  EXPECT_EQ(daemon.wait(5s), 0);
  EXPECT_EQ(find_in_run(home.path(), "daemon-*.sock"), "");
  EXPECT_EQ(find_in_run(home.path(), "status-*.sock"), "");
}

TEST(HostDispatch, IdleClockStartsOnlyWhenTheLastClientGoes) {
  DaemonProc d("1");
  auto first = std::make_unique<Conn>(d.connect());
  Conn second = d.connect();
  ASSERT_TRUE(second.send(hello(1)));
  ASSERT_TRUE(second.line());
  first.reset();
  EXPECT_FALSE(d.child().wait(1800ms)) << "ended while a client was still connected";
  second = Conn(sys::UniqueFd());
  EXPECT_EQ(d.child().wait(5s), 0);
}

TEST(HostDispatch, RunFolderOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
  TempDir home;
  ASSERT_EQ(::mkdir((home.path() + "/.korvat-host").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(run_dir(home.path()).c_str(), 0700), 0);
  ASSERT_EQ(::chown(run_dir(home.path()).c_str(), 65534, 65534), 0);
  RunOptions o;
  o.argv = {program("korvat-host"), "daemon"};
  o.env_set = {{"HOME", home.path()}};
  o.pipe_stdin = false;
  auto r = run(o);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("korvat-host: "));
  EXPECT_EQ(r.err.back(), '\n');
  EXPECT_EQ(find_in_run(home.path(), "daemon-*.sock"), "");
}

TEST(HostDispatch, UnreadableExecutableGivesTheUnknownId) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the daemon as another user";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv";
  TempDir bin, home;
  ASSERT_EQ(::chmod(bin.path().c_str(), 0755), 0);
  ASSERT_EQ(::chown(home.path().c_str(), 65534, 65534), 0);
  const std::string exe = bin / "korvat-host";
  std::filesystem::copy_file(program("korvat-host"), exe);
  ASSERT_EQ(::chmod(exe.c_str(), 0111), 0);  // may be run, not read
  RunOptions o;
  o.argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", exe, "daemon"};
  o.env_set = {{"HOME", home.path()}, {"KORVAT_HOST_LINGER_SECS", "0"}};
  o.pipe_stdin = false;
  auto r = run(o);
  EXPECT_EQ(r.status, 0) << r.err;
  // The lock file outlives the daemon and carries its id.
  EXPECT_NE(find_in_run(home.path(), "daemon-0.13.0-unknown.lock"), "");
}

}  // namespace
}  // namespace korvat::testing
