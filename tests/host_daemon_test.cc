// The daemon at its socket: messages, framing, ordering, queues, life cycle.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "tests/host_wire_support.h"

namespace korvat::testing {
namespace {

using namespace wire;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string hello_reply(uint64_t id, pid_t pid, const std::string& home) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"result":{"arch":"x86_64","daemon_pid":)" + std::to_string(pid) + R"(,"home":")" +
         home + R"(","host_version":"0.13.0","os":"linux","protocol":1}})";
}

// `korvat-host daemon` for the home folder `home`, started apart from the
// tests' own daemons; the linger is the daemon's default when empty.
RunOptions daemon_command(const std::string& home, const std::string& linger = "") {
  RunOptions o;
  o.argv = {program("korvat-host"), "daemon"};
  o.env_set = {{"HOME", home}};
  if (!linger.empty()) o.env_set["KORVAT_HOST_LINGER_SECS"] = linger;
  o.pipe_stdin = false;
  return o;
}

TEST(HostDaemon, HelloReplyAndRefusals) {
  DaemonProc d;
  Conn c = d.connect();
  c.send(hello(7));
  EXPECT_EQ(c.line(), hello_reply(7, d.child().pid(), d.home()));
  c.send(hello(8, 0));
  EXPECT_EQ(c.line(), error_reply(8, -32000, "This host speaks protocol 1, not 0", "UNSUPPORTED"));
  c.send(request(9, "host.hello", R"({"protocol":1})"));
  EXPECT_EQ(c.line(),
            error_reply(9, -32600, "Bad parameters: missing field `client_version`", "PROTOCOL"));
  c.send(request(10, "host.hello", R"({"protocol":4294967296,"client_version":"x"})"));
  EXPECT_EQ(
      c.line(),
      error_reply(10, -32600, "Bad parameters: invalid value: integer `4294967296`, expected u32",
                  "PROTOCOL"));
  c.send(R"({"jsonrpc":"2.0","id":11,"method":"host.hello"})"
         "\n");
  EXPECT_EQ(c.line(),
            error_reply(11, -32600, "Bad parameters: invalid type: null, expected struct Hello",
                        "PROTOCOL"));
  c.send(request(12, "Host.hello", "{}"));
  EXPECT_EQ(c.line(), error_reply(12, -32600, "Unknown method Host.hello", "PROTOCOL"));
  c.send(request(13, "lane.sweep", R"({"root":"/"})"));
  EXPECT_THAT(*c.line(), HasSubstr(R"("id":13,)"));
}

TEST(HostDaemon, UnreadableLinesAreDroppedAndTheConnectionStays) {
  DaemonProc d;
  Conn c = d.connect();
  c.send("\n   \n5\n{oops\n");
  c.send(R"({"jsonrpc":"2.0","id":1,"result":null})"
         "\n");  // a response
  c.send(R"({"jsonrpc":"2.0","id":"1","method":"host.hello"})"
         "\n");  // a string id
  c.send(R"({"jsonrpc":"2.0","id":1,"id":2,"method":"host.hello"})"
         "\n");
  c.send(R"({"jsonrpc":"2.0","id":18446744073709551616,"method":"host.hello"})"
         "\n");
  c.send(notification("pty.write", R"({"id":"x","data_b64":"eA=="})"));
  c.send(notification("mcp.in", R"({"channel":"nope","line":"x"})"));
  EXPECT_TRUE(c.silent());
  c.send(hello(3));
  EXPECT_THAT(*c.line(), StartsWith(R"({"jsonrpc":"2.0","id":3,"result":)"));
}

TEST(HostDaemon, ArrayFormsIdsAndCarriageReturns) {
  DaemonProc d;
  Conn c = d.connect();
  c.send(R"(["2.0",18446744073709551615,"host.hello",{"protocol":1,"client_version":"v"}])"
         "\n");
  EXPECT_EQ(c.line(), hello_reply(18446744073709551615u, d.child().pid(), d.home()));
  c.send(R"(["",0,"host.hello",[1,"v"]])"
         "\r\n");
  EXPECT_EQ(c.line(), hello_reply(0, d.child().pid(), d.home()));
  c.send(R"({"jsonrpc":"2.0","id":4,"method":"pty.list","params":"anything"})"
         "\n");
  EXPECT_EQ(c.line(), R"({"jsonrpc":"2.0","id":4,"result":[]})");
}

TEST(HostDaemon, ReadingThreadRequestsAreAnsweredInOrder) {
  DaemonProc d;
  Conn c = d.connect();
  std::string batch;
  for (int i = 1; i <= 60; ++i) {
    batch += i % 3 == 0 ? request(i, "pty.nonsense", "null")
                        : (i % 3 == 1 ? hello(i) : request(i, "pty.list", "null"));
  }
  c.send(batch);
  for (int i = 1; i <= 60; ++i) {
    auto l = c.line();
    ASSERT_TRUE(l);
    EXPECT_THAT(*l, StartsWith(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + ","));
    if (i % 3 == 0) {
      EXPECT_THAT(*l, HasSubstr("Unknown method pty.nonsense"));
    }
  }
}

// A hello request padded with spaces to exactly `size` bytes with its LF.
std::string padded_hello(size_t size) {
  std::string h = hello(5);
  h.pop_back();
  h.append(size - h.size() - 1, ' ');
  return h + "\n";
}

TEST(HostDaemon, LineLimitAtItsExactBoundary) {
  DaemonProc d;
  Conn c = d.connect();
  c.send(padded_hello(33554432));
  EXPECT_THAT(*c.line(30s), StartsWith(R"({"jsonrpc":"2.0","id":5,)"));
  Conn e = d.connect();
  e.send(padded_hello(33554433));
  size_t lines = 0;
  EXPECT_TRUE(e.closed(30s, &lines));
  EXPECT_EQ(lines, 0u);
}

// A last line without a line feed may be as long as the limit itself, since
// the limit counts a line feed it doesn't have; one byte more is refused.
TEST(HostDaemon, LastLineWithoutLineFeedAtTheLimit) {
  DaemonProc d;
  const struct {
    size_t size;
    bool answered;
  } cases[] = {{33554432, true}, {33554433, false}};
  for (const auto& k : cases) {
    Conn c = d.connect();
    std::string h = padded_hello(k.size + 1);
    h.pop_back();
    c.send(h);  // may stop early once the daemon has closed us
    c.shut_write();
    size_t lines = 0;
    if (k.answered) {
      EXPECT_THAT(c.line(30s).value_or("<none>"), StartsWith(R"({"jsonrpc":"2.0","id":5,)"))
          << k.size;
    }
    EXPECT_TRUE(c.closed(30s, &lines)) << k.size;
    EXPECT_EQ(lines, 0u) << k.size;
  }
}

TEST(HostDaemon, FinalLineWithoutLineFeedIsHandled) {
  DaemonProc d;
  Conn c = d.connect();
  std::string h = hello(9);
  h.pop_back();
  c.send(h);
  c.shut_write();
  EXPECT_THAT(*c.line(), StartsWith(R"({"jsonrpc":"2.0","id":9,"result")"));
  EXPECT_TRUE(c.closed());
}

TEST(HostDaemon, NeverReadingClientIsClosedAtTheQueueBound) {
  DaemonProc d;
  Conn c = d.connect();
  int rcv = 4096;
  ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &rcv, sizeof(rcv));
  const int sent = 12000;
  std::string batch;
  for (int i = 0; i < sent; ++i) batch += hello(i);
  c.send(batch);  // may stop early once the daemon has closed us
  size_t lines = 0;
  EXPECT_TRUE(c.closed(30s, &lines));
  EXPECT_GE(lines, 4096u);
  EXPECT_LT(lines, static_cast<size_t>(sent));
  Conn other = d.connect();
  other.send(hello(1));
  EXPECT_TRUE(other.line());
}

// Answers are written straight from the thread that made them while the
// client keeps up; once it stops reading they wait in its queue. Either way
// every line arrives whole and the reading thread's answers keep their order.
TEST(HostDaemon, AnswersToAClientThatStopsReadingArriveWholeAndInOrder) {
  DaemonProc d;
  Conn c = d.connect();
  int small = 4096;
  ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  ::setsockopt(c.fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  c.send(hello(0));
  EXPECT_EQ(c.line(), hello_reply(0, d.child().pid(), d.home()));
  // Nothing is read until everything is sent: the daemon has answered
  // nearly all of it by then, far more than the sockets hold.
  const std::string stat = R"({"root":")" + d.home() + R"(","path":"."})";
  std::string batch;
  for (int i = 1; i <= 2500; ++i) batch += i % 5 == 0 ? request(i, "fs.stat", stat) : hello(i);
  ASSERT_TRUE(c.send(batch));
  int next_hello = 1, stats = 0;
  for (int n = 0; n < 2500; ++n) {
    auto l = c.line(30s);
    ASSERT_TRUE(l) << "after " << n << " answers";
    if (l->find(R"("kind":"dir")") != std::string::npos) {
      ++stats;
      continue;
    }
    if (next_hello % 5 == 0) ++next_hello;
    ASSERT_EQ(*l, hello_reply(next_hello, d.child().pid(), d.home()));
    ++next_hello;
  }
  EXPECT_EQ(stats, 500);
  c.send(hello(9999));
  EXPECT_EQ(c.line(), hello_reply(9999, d.child().pid(), d.home()));
}

TEST(HostDaemon, LingersOutAfterTheLastClientAndRemovesItsSockets) {
  DaemonProc d("+1");
  std::string sock = d.socket_path();
  // The status socket is bound just after the daemon socket listens.
  wait_until([&] { return !d.status_path().empty(); });
  std::string status = d.status_path();
  ASSERT_FALSE(status.empty());
  {
    Conn c = d.connect();
    c.send(hello(1));
    ASSERT_TRUE(c.line());
    EXPECT_FALSE(d.child().wait(1800ms)) << "ended while a client was connected";
  }
  EXPECT_EQ(d.child().wait(5s), 0);
  EXPECT_NE(::access(sock.c_str(), F_OK), 0);
  EXPECT_NE(::access(status.c_str(), F_OK), 0);
}

// With no linger the daemon ends at the first check that finds no client,
// while a client connects again and again, one connection at a time: every
// connection is answered by a daemon, never closed unread by one that was
// ending, until three daemons have come and gone. Before, a connection
// taken while the daemon ended was closed unread and `serve` ended with
// status 0 and no answer.
TEST(HostDaemon, AClientConnectingWhileTheDaemonEndsIsServed) {
  TempDir home;
  const RunOptions o = daemon_command(home.path(), "0");
  std::vector<std::unique_ptr<Child>> daemons;
  std::set<std::string> served_by;
  int answers = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (served_by.size() < 3 && std::chrono::steady_clock::now() < deadline) {
    const std::string sock = find_in_run(home.path(), "daemon-*.sock");
    Conn c(sock.empty() ? sys::UniqueFd() : connect_to(sock));
    if (!c.ok()) {
      // The last daemon has gone: start one, unless one is still starting.
      if (daemons.empty() || daemons.back()->wait(0ms)) {
        daemons.push_back(std::make_unique<Child>(o));
      }
      std::this_thread::sleep_for(1ms);
      continue;
    }
    ASSERT_TRUE(c.send(hello(1)));
    auto l = c.line(10s);
    ASSERT_TRUE(l) << "a connection was closed unanswered after " << answers << " answers";
    const size_t at = l->find("\"daemon_pid\":");
    ASSERT_NE(at, std::string::npos) << *l;
    served_by.insert(l->substr(at, l->find(',', at) - at));
    ++answers;
    // A pause after each connection, now and then a longer one, so that a
    // check finds no client connected.
    c = Conn(sys::UniqueFd());
    std::this_thread::sleep_for(answers % 8 == 0 ? 3ms
                                                 : std::chrono::microseconds(answers * 37 % 500));
  }
  EXPECT_EQ(served_by.size(), 3u) << "the daemons didn't end: " << answers << " answers";
}

TEST(HostDaemon, HugeOrUnreadableLingerDoesNotEndTheDaemon) {
  std::vector<std::unique_ptr<DaemonProc>> daemons;
  for (const char* linger : {"18446744073709551615", "-1", "1e3", " 1"}) {
    daemons.push_back(std::make_unique<DaemonProc>(linger));
  }
  // All were started before the first wait, so each has run for the whole of it.
  EXPECT_FALSE(daemons[0]->child().wait(1200ms));
  for (auto& d : daemons) EXPECT_FALSE(d->child().wait(1ms));
}

TEST(HostDaemon, TerminalsAreHungUpAtShutdown) {
  DaemonProc d("1");
  std::string flag = d.home() + "/hup";
  Conn c = d.connect();
  std::string script =
      "trap 'echo hup > " + flag + "; exit 0' HUP; echo ready; while :; do sleep 1; done";
  c.send(request(
      1, "pty.spawn",
      R"({"id":"t1","argv":["/bin/sh","-c",")" + script + R"("],"cwd":"/","cols":80,"rows":24})"));
  // The reply and the first output may come in either order.
  bool spawned = false, ready = false;
  while (!(spawned && ready)) {
    auto l = c.line();
    ASSERT_TRUE(l) << "spawned " << spawned << " ready " << ready;
    spawned = spawned || l->find(R"("id":1,"result":{"pid":)") != std::string::npos;
    ready = ready || l->find("cmVhZHk") != std::string::npos;  // "ready" in base64
  }
  c = Conn(sys::UniqueFd());
  EXPECT_EQ(d.child().wait(5s), 0);
  EXPECT_TRUE(wait_until([&] { return ::access(flag.c_str(), F_OK) == 0; }));
}

TEST(HostDaemon, SecondDaemonLeavesTheFirstServing) {
  DaemonProc d;
  const RunOptions o = daemon_command(d.home());
  EXPECT_EQ(run(o).status, 0);
  Conn c = d.connect();
  c.send(hello(1));
  EXPECT_EQ(c.line(), hello_reply(1, d.child().pid(), d.home()));
}

TEST(HostDaemon, RacingDaemonsOneServes) {
  TempDir home;
  const RunOptions o = daemon_command(home.path(), "10");
  std::vector<std::unique_ptr<Child>> kids;
  for (int i = 0; i < 4; ++i) kids.push_back(std::make_unique<Child>(o));
  auto exited_ok = [&] {
    int n = 0;
    for (auto& k : kids) n += k->wait(0ms) == 0 ? 1 : 0;
    return n;
  };
  EXPECT_TRUE(wait_until([&] { return exited_ok() == 3; }, 20s));
  EXPECT_EQ(exited_ok(), 3);  // the fourth serves
  std::string sock = find_in_run(home.path(), "daemon-*.sock");
  Conn c(connect_to(sock));
  ASSERT_TRUE(c.ok());
  c.send(hello(1));
  EXPECT_TRUE(c.line());
}

TEST(HostDaemon, StaleSocketIsReplacedAndModesAreTight) {
  TempDir home;
  {
    DaemonProc first("60", home.path());
    ::kill(first.child().pid(), SIGKILL);
    first.child().wait();
  }
  DaemonProc d("60", home.path());
  Conn c = d.connect();
  c.send(hello(1));
  EXPECT_EQ(c.line(), hello_reply(1, d.child().pid(), d.home()));
  struct stat st {};
  ASSERT_EQ(::stat(run_dir(home.path()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(d.socket_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(d.status_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(HostDaemon, RunFolderThatIsALinkIsRefused) {
  TempDir home, elsewhere;
  ::mkdir((home.path() + "/.korvat-host").c_str(), 0700);
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), run_dir(home.path()).c_str()), 0);
  const RunOptions o = daemon_command(home.path());
  auto r = run(o);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("korvat-host: "));
  EXPECT_EQ(find_in_run(home.path(), "daemon-*.sock"), "");
}

TEST(HostDaemon, ConnectionsFromAnotherUserAreClosedUnanswered) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  DaemonProc d;
  ::chmod(run_dir(d.home()).c_str(), 0755);
  ::chmod(d.home().c_str(), 0755);
  ::chmod((d.home() + "/.korvat-host").c_str(), 0755);
  ::chmod(d.socket_path().c_str(), 0666);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    Conn c(connect_to(d.socket_path()));
    if (!c.ok()) ::_exit(4);
    c.send(hello(1));
    size_t lines = 0;
    bool closed = c.closed(5s, &lines);
    ::_exit(closed && lines == 0 ? 0 : 5);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(HostCommandLine, VersionAndUsageLines) {
  struct {
    std::vector<std::string> words;
    int status;
    std::string out, err;
  } cases[] = {
      {{}, 2, "", "usage: korvat-host <serve|daemon|run|mcp|version>\n"},
      {{"start"}, 2, "", "usage: korvat-host <serve|daemon|run|mcp|version>\n"},
      {{"Version"}, 2, "", "usage: korvat-host <serve|daemon|run|mcp|version>\n"},
      {{"version"}, 0, "korvat-host 0.13.0\n", ""},
      {{"--version", "extra"}, 0, "korvat-host 0.13.0\n", ""},
      {{"mcp"}, 2, "", "usage: korvat-host mcp --channel <id>\n"},
      {{"mcp", "--channel"}, 2, "", "usage: korvat-host mcp --channel <id>\n"},
      {{"mcp", "--chan", "x"}, 2, "", "usage: korvat-host mcp --channel <id>\n"},
  };
  for (const auto& c : cases) {
    RunOptions o;
    o.argv = {program("korvat-host")};
    o.argv.insert(o.argv.end(), c.words.begin(), c.words.end());
    auto r = run(o);
    EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.words);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

struct Burst {
  size_t answered = 0;
  size_t most_threads = 0;
};

// Sends `count` pipelined fs.stat requests, while reading the answers: a
// client that reads nothing while 4096 answers wait is closed.
Burst stat_burst(DaemonProc& d, Conn& c, size_t count) {
  std::string burst;
  for (size_t i = 1; i <= count; ++i) {
    burst += request(i, "fs.stat", R"({"root":")" + d.home() + R"(","path":"."})");
  }
  std::thread sender([&] { c.send(burst); });
  Burst b;
  while (b.answered < count) {
    if (b.answered % 250 == 0) {
      b.most_threads = std::max(b.most_threads, thread_count(d.child().pid()));
    }
    auto l = c.line(30s);
    if (!l) break;
    EXPECT_NE(l->find(R"("result":{"kind":"dir")"), std::string::npos) << *l;
    ++b.answered;
  }
  sender.join();
  return b;
}

// Requests that don't keep their connection's order run on threads that are
// kept and reused: a burst of them leaves a bounded number of threads.
TEST(HostDaemon, PipelinedBurstKeepsTheThreadCountBounded) {
  DaemonProc d;
  Conn c = d.connect();
  Burst b = stat_burst(d, c, 10000);
  ASSERT_EQ(b.answered, 10000u);
  // accept, status, main, one connection's two threads and at most 128 calls
  EXPECT_LE(b.most_threads, 133u);
}

// What a burst of calls takes is given back: the daemon's resident memory
// comes back to within a fifth of where it was before.
TEST(HostDaemon, PipelinedBurstGivesItsMemoryBack) {
  if (kKeepsFreedMemory) GTEST_SKIP() << "the address sanitizer holds freed memory back";
  DaemonProc d;
  const pid_t pid = d.child().pid();
  Conn c = d.connect();
  c.send(request(0, "fs.stat", R"({"root":")" + d.home() + R"(","path":"."})"));
  ASSERT_TRUE(c.line());
  const size_t before = resident_kib(pid);
  ASSERT_GT(before, 0u);
  ASSERT_EQ(stat_burst(d, c, 10000).answered, 10000u);
  EXPECT_TRUE(wait_until([&] { return resident_kib(pid) * 5 <= before * 6; }, 20s))
      << before << " KiB before the burst, " << resident_kib(pid) << " KiB after";
}

}  // namespace
}  // namespace korvat::testing
