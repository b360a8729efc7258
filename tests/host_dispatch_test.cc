// The daemon's dispatcher refusals and life cycle at the socket, for the cases
// host_daemon_test leaves out.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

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

// A daemon whose call threads the test can hold: `engines.detect` runs the
// login shell, whose profile notes its start in a file and then waits at a
// FIFO until the test opens it. The shell's limit is raised to an hour, so
// that however slow the machine, no held call ends before the gate opens.
struct HeldCalls {
  TempDir dir;
  const std::string gate = dir / "gate", started = dir / "started";
  sys::UniqueFd gate_fd;
  std::unique_ptr<DaemonProc> daemon;

  HeldCalls() {
    EXPECT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    // Read and write: a reader's open never waits, and nothing reaches the end.
    gate_fd = sys::UniqueFd(::open(gate.c_str(), O_RDWR | O_CLOEXEC));
    std::ofstream(dir / ".profile") << "echo >> \"$HOME/started\"\nread x < \"$HOME/gate\"\n";
    daemon = std::make_unique<DaemonProc>(
        "60", dir.path(),
        std::map<std::string, std::string>{{"SHELL", "/bin/sh"},
                                           {"KORVAT_HOST_DETECT_LIMIT_MS", "3600000"}});
  }
  ~HeldCalls() {
    open();
    daemon.reset();
  }
  // Every held call and the next thousands go on (within what a FIFO holds
  // without a reader, so this never waits).
  void open() {
    if (gate_fd) (void)sys::write_all(gate_fd.get(), std::string(4096, '\n'));
  }
  size_t held() const { return line_count(started); }
  // Waits until `n` calls are held. Generous: on a loaded machine a hundred
  // login shells take their time to start.
  bool reach(size_t n) const {
    return wait_until([&] { return held() >= n; }, std::chrono::minutes(2));
  }
  static std::string calls(int n) {
    std::string batch;
    for (int i = 1; i <= n; ++i) batch += request(i, "engines.detect", R"({"engines":[]})");
    return batch;
  }
  std::string stat(uint64_t id) const {
    return request(id, "fs.stat", R"({"root":")" + dir.path() + R"(","path":"."})");
  }
};

// One connection floods the call threads with requests that block (a login
// shell waiting at a gate): it holds a quarter of them, and another
// connection's request is answered at once. Opened, the gate lets the
// held-back requests run.
TEST(HostDispatch, OneConnectionHoldsAQuarterOfTheCallThreads) {
  HeldCalls h;
  Conn flood = h.daemon->connect(), other = h.daemon->connect();
  constexpr int kFlood = 600;
  ASSERT_TRUE(flood.send(HeldCalls::calls(kFlood)));
  ASSERT_TRUE(h.reach(32)) << h.held();

  ASSERT_TRUE(other.send(h.stat(1)));
  auto answer = other.line(5s);
  ASSERT_TRUE(answer) << "held up by the other connection's requests";
  EXPECT_THAT(*answer, StartsWith(R"({"jsonrpc":"2.0","id":1,"result":)"));
  EXPECT_EQ(h.held(), 32u);
  EXPECT_TRUE(flood.silent(100ms));

  // Through the gate: answers come, and the held-back requests take the
  // threads that frees (the rest end with the daemon).
  ASSERT_TRUE(sys::write_all(h.gate_fd.get(), std::string(kFlood, '\n')));
  for (int i = 0; i < 32; ++i) {
    auto l = flood.line(30s);
    ASSERT_TRUE(l) << i;
    EXPECT_THAT(*l, HasSubstr(R"("result":[])")) << *l;
  }
  EXPECT_TRUE(h.reach(64)) << h.held();
}

// Four connections hold every call thread with 32 blocked calls each (and
// one more waiting each): a fifth still gets one call started, on a thread
// past the bound, and a sixth connection's request is answered at once.
TEST(HostDispatch, EveryConnectionRunsACallWhileOthersHoldEveryThread) {
  HeldCalls h;
  std::vector<Conn> holders;
  for (size_t c = 0; c < 5; ++c) holders.push_back(h.daemon->connect());
  for (size_t c = 0; c < 4; ++c) {
    ASSERT_TRUE(holders[c].send(HeldCalls::calls(33)));
    ASSERT_TRUE(h.reach(32 * (c + 1))) << h.held();
  }
  EXPECT_EQ(h.held(), 128u);
  ASSERT_TRUE(holders[4].send(HeldCalls::calls(33)));
  Conn other = h.daemon->connect();
  ASSERT_TRUE(other.send(h.stat(1)));
  auto answer = other.line(1s);
  ASSERT_TRUE(answer) << "held up by the other connections' calls";
  EXPECT_THAT(*answer, StartsWith(R"({"jsonrpc":"2.0","id":1,"result":{)"));
  ASSERT_TRUE(h.reach(129)) << h.held();
  // The fifth connection's other calls wait for a thread within the bound.
  EXPECT_TRUE(holders[4].silent(200ms));
  EXPECT_EQ(h.held(), 129u);
  h.open();
  for (int i = 0; i < 33; ++i) {
    auto l = holders[4].line(30s);
    ASSERT_TRUE(l) << i;
    EXPECT_THAT(*l, HasSubstr(R"("result":[])")) << *l;
  }
}

// Sockets a process holds.
size_t socket_count(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code lec;
    if (std::filesystem::read_symlink(it->path(), lec).string().rfind("socket:", 0) == 0) ++n;
  }
  return n;
}

// While four connections hold every call thread, connections that each send
// a call and hang up get no thread past the bound: once the daemon has closed
// them, its threads are within the 128, three for each connection still there
// (its reader, its writer, a call past the bound) and its own few, and a new
// connection's host.hello is answered at once. Their calls are not lost: they
// wait for threads within the bound, and a write among them lands once the
// held calls end.
TEST(HostDispatch, ConnectionsThatHangUpGetNoThreadPastTheBound) {
  HeldCalls h;
  const pid_t pid = h.daemon->child().pid();
  constexpr size_t kHolders = 4, kGone = 40, kOwnThreads = 6;
  std::vector<Conn> holders;
  for (size_t c = 0; c < kHolders; ++c) {
    holders.push_back(h.daemon->connect());
    ASSERT_TRUE(holders[c].send(HeldCalls::calls(32)));
    ASSERT_TRUE(h.reach(32 * (c + 1))) << h.held();
  }
  const size_t sockets = socket_count(pid);
  const std::string written = h.dir / "written.txt";
  for (size_t i = 0; i < kGone; ++i) {
    std::string call =
        i > 0 ? HeldCalls::calls(1)
              : request(1, "fs.write",
                        R"({"root":")" + h.dir.path() + R"(","path":"written.txt","text":"kept"})");
    // Without its line feed the request is read only at the end of the
    // input: the daemon always sees that its peer went.
    call.pop_back();
    Conn gone = h.daemon->connect();
    ASSERT_TRUE(gone.send(call));
  }
  // Accepted after every connection that went: once their sockets are
  // closed, all their calls were handed on.
  Conn fresh = h.daemon->connect();
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(fresh.send(hello(1)));
  auto answer = fresh.line(30s);
  const auto waited = std::chrono::steady_clock::now() - asked;
  ASSERT_TRUE(answer);
  EXPECT_THAT(*answer, StartsWith(R"({"jsonrpc":"2.0","id":1,"result":{)"));
  EXPECT_LT(waited, 1s) << "host.hello held up for "
                        << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()
                        << " ms";
  ASSERT_TRUE(wait_until([&] { return socket_count(pid) <= sockets + 2; }, 30s))
      << socket_count(pid);

  // The threads of the connections that went end as their sockets close.
  const size_t bound = 128 + 3 * (kHolders + 1) + kOwnThreads;
  EXPECT_TRUE(wait_until([&] { return thread_count(pid) <= bound; }))
      << thread_count(pid) << " threads";
  EXPECT_EQ(h.held(), 128u);
  EXPECT_FALSE(std::filesystem::exists(written));

  h.open();
  EXPECT_TRUE(h.reach(128 + kGone - 1)) << h.held();
  EXPECT_TRUE(wait_until([&] {
    std::ifstream in(written);
    std::string text;
    return std::getline(in, text) && text == "kept";
  }));
}

// Sends requests on a thread, without blocking, so that the test sees when
// the daemon stops reading them.
class Sender {
 public:
  // `n` fs.stat requests, each carrying a member the method ignores of `pad`
  // bytes.
  Sender(int fd, const std::string& root, int n, size_t pad) : fd_(fd) {
    thread_ = std::thread([this, root, n, pad] {
      const std::string filler(pad, 'x');
      for (int i = 1; i <= n && !stop_; ++i) {
        if (!put(R"({"jsonrpc":"2.0","id":)" + std::to_string(1000 + i) +
                 R"(,"method":"fs.stat","params":{"root":")" + root + R"(","path":".","pad":")") ||
            !put(filler) || !put("\"}}\n")) {
          return;
        }
      }
      done_ = true;
    });
  }
  ~Sender() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  void join() { thread_.join(); }
  bool done() const { return done_; }

  // Every request was sent, or nothing more went for a while: true when
  // the sending stalled.
  bool stalls() {
    size_t last = sent_;
    auto since = std::chrono::steady_clock::now();
    wait_until(
        [&] {
          if (done_) return true;
          if (sent_ != last) {
            last = sent_;
            since = std::chrono::steady_clock::now();
          }
          return std::chrono::steady_clock::now() - since > 500ms;
        },
        60s);
    return !done_;
  }

 private:
  bool put(std::string_view bytes) {
    while (!bytes.empty()) {
      if (stop_) return false;
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<size_t>(n));
        sent_ += static_cast<size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, 50);
      } else {
        return false;
      }
    }
    return true;
  }

  int fd_;
  std::atomic<bool> stop_{false}, done_{false};
  std::atomic<size_t> sent_{0};
  std::thread thread_;
};

// One connection's 32 calls block; the requests it sends behind them wait
// for a thread. Past 1,024 of them, or 16 MiB of their lines, the daemon
// stops reading the connection: the client's sending stalls and the daemon's
// memory stays within a bound. Once the calls go on, every request is read
// and answered.
TEST(HostDispatch, RequestsWaitingForCallThreadsAreBounded) {
  struct {
    const char* bound;
    int requests;
    size_t pad;
  } cases[] = {
      {"bytes", 100, 10'000'000},
      {"requests", 3000, 1000},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.bound);
    const bool memory = k.pad > (1u << 20);
    // Hundreds of megabytes through a daemon built with the address
    // sanitizer take long and say nothing of its memory.
    if (memory && kKeepsFreedMemory) continue;
    HeldCalls h;
    const pid_t pid = h.daemon->child().pid();
    Conn c = h.daemon->connect();
    ASSERT_TRUE(c.send(HeldCalls::calls(32)));
    ASSERT_TRUE(h.reach(32)) << h.held();
    const size_t before = resident_kib(pid);
    Sender sender(c.fd(), h.dir.path(), k.requests, k.pad);
    EXPECT_TRUE(sender.stalls()) << "every request was read while they waited";
    if (memory) {
      EXPECT_LE(resident_kib(pid), before + 64 * 1024) << before << " KiB before";
    }
    h.open();
    int answered = 0;
    for (; answered < 32 + k.requests; ++answered) {
      if (!c.line(30s)) break;
    }
    EXPECT_EQ(answered, 32 + k.requests);
    sender.join();
    EXPECT_TRUE(sender.done());
  }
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
