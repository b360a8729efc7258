#include "host/terminals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/json/reader.h"
#include "core/text/base64.h"
#include "host/daemon.h"
#include "host/dispatch.h"
#include "host/terminals_record.h"

namespace korvat {
// Polls `cond` until true or 10 seconds have passed.
inline bool testing_wait(const std::function<bool()>& cond) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}
}  // namespace korvat

namespace korvat::terminals {
namespace {

TEST(ShellQuote, BareOrSingleQuoted) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/bin/zsh", "/bin/zsh"},
      {"a-Z_0.9+=:@,%/", "a-Z_0.9+=:@,%/"},
      {"", "''"},
      {"/opt/my shell", "'/opt/my shell'"},
      {"it's", "'it'\\''s'"},
      {"$HOME", "'$HOME'"},
      {"\xc3\xa4", "'\xc3\xa4'"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(shell_quote(in), want) << in;
}

TEST(ChooseShell, AbsoluteUtf8OrDefault) {
  EXPECT_EQ(choose_shell("/bin/zsh"), "/bin/zsh");
  EXPECT_EQ(choose_shell("zsh"), "/bin/sh");
  EXPECT_EQ(choose_shell(""), "/bin/sh");
  EXPECT_EQ(choose_shell(nullptr), "/bin/sh");
  EXPECT_EQ(choose_shell("/bin/\xff"), "/bin/sh");
}

TEST(SpawnArgv, ArgvThenCommandThenLoginShell) {
  using V = std::vector<std::string>;
  EXPECT_EQ(spawn_argv(V{"bash", "-i"}, "make test", "/bin/zsh"), (V{"bash", "-i"}));
  EXPECT_EQ(spawn_argv(V{}, "make test", "/bin/zsh"),
            (V{"/bin/zsh", "-lc", "make test\nexec /bin/zsh -l"}));
  EXPECT_EQ(spawn_argv(std::nullopt, "", "/my shell"),
            (V{"/my shell", "-lc", "\nexec '/my shell' -l"}));
  EXPECT_EQ(spawn_argv(V{}, std::nullopt, "/bin/sh"), (V{"/bin/sh", "-l"}));
}

TEST(Scrollback, KeepsTheNewestMegabyte) {
  Terminal t;
  EXPECT_EQ(append_output(t, "abc"), 0u);
  EXPECT_EQ(append_output(t, "de"), 3u);
  EXPECT_EQ(t.scrollback.contents(), "abcde");
  // 1,500,000 bytes in 64 KiB chunks leave base at 451,424.
  Terminal big;
  uint64_t total = 0;
  while (total < 1500000) {
    size_t n = std::min<uint64_t>(65536, 1500000 - total);
    EXPECT_EQ(append_output(big, std::string(n, static_cast<char>('a' + total % 26))), total);
    total += n;
  }
  EXPECT_EQ(big.scrollback.base(), 451424u);
  EXPECT_EQ(big.scrollback.size(), kScrollbackLimit);
  EXPECT_EQ(big.scrollback.base() + big.scrollback.size(), 1500000u);
}

}  // namespace
}  // namespace korvat::terminals

// The handlers driven in-process, against a daemon with no connections.
namespace korvat::terminals {
namespace {

// Short waits.
const Settings kSettings{.kill_grace = std::chrono::milliseconds(100)};

class InProcess : public ::testing::Test {
 protected:
  InProcess() : d_("/tmp", std::nullopt, 600, table()) {}
  static dispatch::Table table() {
    dispatch::Table t;
    register_methods(t, kSettings);
    return t;
  }
  rpc::Outcome call(const std::string& method, const std::string& params, uint64_t client = 1) {
    auto v = json::parse(params);
    EXPECT_TRUE(v.has_value()) << params;
    return dispatch::dispatch_request(d_.table(), dispatch::CallContext{d_, client}, method, &*v);
  }
  std::shared_ptr<Terminal> record(const std::string& id) {
    auto l = d_.lock();
    auto it = d_.state().terminals.find(id);
    return it == d_.state().terminals.end() ? nullptr : it->second;
  }
  void kill_and_wait(const std::string& id) {
    auto t = record(id);
    ASSERT_TRUE(t);
    call("pty.kill", R"({"id":")" + id + R"("})");
    ASSERT_TRUE(korvat::testing_wait([&] {
      auto l = d_.lock();
      return t->process->reaped;
    }));
  }
  // A client whose queue nobody drains: what is sent to it stays there.
  std::shared_ptr<daemon::OutQueue> stuck_client(uint64_t id) {
    auto q = std::make_shared<daemon::OutQueue>();
    auto l = d_.lock();
    d_.state().clients[id] = daemon::Client{q};
    return q;
  }
  void close_client(uint64_t id) {
    auto l = d_.lock();
    daemon::close_client(d_.state(), id);
  }
  // The terminal's reader holds back: more than the budget waits for its owner.
  bool holding_back(const std::string& id) {
    auto t = record(id);
    auto l = d_.lock();
    if (!t || !t->hold || !t->hold->budget) return false;
    return daemon::over_budget(*t->hold->budget);
  }
  std::string spawn_params(const std::string& id, const std::string& script) {
    return R"({"id":")" + id + R"(","cwd":"/","cols":80,"rows":24,"argv":["/bin/sh","-c",")" +
           script + R"("]})";
  }
  void wait_reaped(const std::string& id) {
    auto t = record(id);
    ASSERT_TRUE(t);
    ASSERT_TRUE(korvat::testing_wait([&] {
      auto l = d_.lock();
      return t->process->reaped;
    }));
  }
  daemon::Daemon d_;
};

// The pty.output lines queued for a client, checked to carry one stream from
// position 0 on; the bytes carried.
std::string queued_stream(daemon::OutQueue& q, const std::string& id) {
  std::string stream;
  while (q.lines() > 0) {
    auto m = nlohmann::json::parse(*q.pop());
    if (m["method"] != "pty.output" || m["params"]["id"] != id) continue;
    EXPECT_EQ(m["params"]["seq"], stream.size());
    stream += *text::base64_decode(m["params"]["data_b64"].get<std::string>());
  }
  return stream;
}

bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  return text.substr(text.rfind(')') + 2, 1) == "Z";
}

// Back-pressure: an owner that takes nothing holds its terminal's output at
// the limit, and the program waits on its writes; once the owner goes, the
// output reads on into the scrollback, and nothing is lost on the way.
TEST_F(InProcess, StalledOwnerHoldsTheOutputUntilItGoes) {
  auto q = stuck_client(7);
  ASSERT_TRUE(call("pty.spawn", spawn_params("f", "head -c 5000000 /dev/zero; exit 3"), 7));
  ASSERT_TRUE(korvat::testing_wait([&] { return holding_back("f"); }));
  auto t = record("f");
  const size_t max_line = 200 << 10;  // a chunk of 64 KiB in base64, with room to spare
  EXPECT_LE(q->bytes(), daemon::kClientBudget.bytes + max_line);
  uint64_t read_so_far = 0;
  {
    auto l = d_.lock();
    EXPECT_TRUE(t->alive());
    read_so_far = t->scrollback.end();
  }
  close_client(7);
  ASSERT_TRUE(korvat::testing_wait([&] {
    auto l = d_.lock();
    return !t->alive();
  }));
  {
    auto l = d_.lock();
    EXPECT_EQ(t->scrollback.end(), 5000000u);
    EXPECT_EQ(*t->exit, 3);
  }
  // Everything read while it was owned went to the owner, in order.
  EXPECT_EQ(queued_stream(*q, "f"), std::string(read_so_far, '\0'));
  wait_reaped("f");
}

// A program whose output is held back still ends on pty.kill, by the hangup
// or, ignoring that, by the kill of its group, and is reaped while its owner
// still reads nothing.
TEST_F(InProcess, KillEndsAProgramWhoseOutputIsHeldBack) {
  auto q = stuck_client(7);
  for (std::string id : {"hup", "stubborn"}) {
    std::string script = id == "hup" ? "exec yes" : "trap '' HUP; exec yes";
    ASSERT_TRUE(call("pty.spawn", spawn_params(id, script), 7));
    ASSERT_TRUE(korvat::testing_wait([&] { return holding_back(id); })) << id;
    auto process = record(id)->process;
    const pid_t pid = process->pid;
    ASSERT_TRUE(call("pty.kill", R"({"id":")" + id + R"("})"));
    EXPECT_TRUE(korvat::testing_wait([&] { return process_gone(pid); })) << id;
    EXPECT_TRUE(korvat::testing_wait([&] {
      auto l = d_.lock();
      return process->reaped;
    })) << id;
  }
}

// pty.attach moves the hold to the new owner's queue: the reader no longer
// waits for the old owner, which gets nothing more.
TEST_F(InProcess, AttachMovesTheHoldToTheNewOwner) {
  auto first = stuck_client(7);
  auto second = stuck_client(8);
  ASSERT_TRUE(call("pty.spawn", spawn_params("y", "exec yes"), 7));
  ASSERT_TRUE(korvat::testing_wait([&] { return holding_back("y"); }));
  const size_t first_lines = first->lines();
  ASSERT_TRUE(call("pty.attach", R"({"id":"y","from_seq":0})", 8));
  // The replay, then output read after the attach.
  EXPECT_TRUE(korvat::testing_wait([&] { return second->lines() >= 2; }));
  EXPECT_EQ(first->lines(), first_lines);
  // Taken before the kill: once the exit reaches the new owner, the record goes.
  auto process = record("y")->process;
  call("pty.kill", R"({"id":"y"})");
  close_client(8);
  EXPECT_TRUE(korvat::testing_wait([&] {
    auto l = d_.lock();
    return process->reaped;
  }));
}

TEST_F(InProcess, RacingSpawnsForOneIdLeaveOneTerminal) {
  const std::string spawn =
      R"({"id":"x","cwd":"/","cols":80,"rows":24,"argv":["/bin/sleep","30"]})";
  for (int round = 0; round < 5; ++round) {
    rpc::Outcome a, b;
    std::thread ta([&] { a = call("pty.spawn", spawn, 1); });
    std::thread tb([&] { b = call("pty.spawn", spawn, 2); });
    ta.join();
    tb.join();
    ASSERT_NE(a.has_value(), b.has_value()) << "round " << round;
    const rpc::Outcome& lost = a ? b : a;
    EXPECT_EQ(lost.error().message, "That terminal is already running");
    auto t = record("x");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->pid(), (a ? *a : *b)["pid"].get<uint32_t>());
    kill_and_wait("x");
    // Ended and unowned by a live client: stays until replaced by the next round.
  }
}

// Input the program doesn't read waits in the daemon, not in the request:
// the write returns at once, a write that finds too much waiting is refused
// whole, and what waits is dropped once the terminal is killed.
TEST_F(InProcess, UntakenInputWaitsBoundedAndEndsWithTheTerminal) {
  ASSERT_TRUE(
      call("pty.spawn", R"({"id":"w","cwd":"/","cols":80,"rows":24,"argv":["/bin/sleep","30"]})"));
  auto waiting = [&] {
    auto io = record("w")->io;
    std::lock_guard l(io->write_mu);
    return io->input_bytes;
  };
  std::string lines;
  for (int i = 0; i < 20000; ++i) lines += "0123456789abcde\n";
  auto write = [&](const std::string& bytes) {
    return call("pty.write", R"({"id":"w","data_b64":")" + text::base64_encode(bytes) + R"("})");
  };
  EXPECT_TRUE(write(lines).has_value());
  // Once the terminal's buffers are full, what waits stays as it is.
  size_t after_first = 0;
  ASSERT_TRUE(korvat::testing_wait([&] {
    const size_t before = waiting();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    after_first = waiting();
    return before == after_first;
  }));
  EXPECT_GT(after_first, lines.size() / 2);  // the terminal took far from all
  // A second write that would pass the bound is refused, and nothing of it waits.
  auto refused = write(std::string(kMaxWaitingInput, 'x'));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, rpc::RpcErrorKind::Io);
  EXPECT_EQ(refused.error().message, kInputFull);
  EXPECT_EQ(waiting(), after_first);
  EXPECT_TRUE(write("more").has_value());
  EXPECT_EQ(waiting(), after_first + 4);
  auto listed = call("pty.list", "null");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);
  auto io = record("w")->io;
  kill_and_wait("w");
  {
    std::lock_guard l(io->write_mu);
    EXPECT_EQ(io->input_bytes, 0u);
  }
  // Ended but still listed: writing again returns at once.
  EXPECT_TRUE(call("pty.write", R"({"id":"w","data_b64":"YQ=="})"));
}

TEST_F(InProcess, OwnerLossKeepsTheRecordUntilAttached) {
  ASSERT_TRUE(call("pty.spawn",
                   R"({"id":"o","cwd":"/","cols":80,"rows":24,"argv":["/bin/sh","-c","exit 4"]})",
                   7));
  ASSERT_TRUE(korvat::testing_wait([&] {
    auto t = record("o");
    auto l = d_.lock();
    return t && !t->alive();
  }));
  {
    auto l = d_.lock();
    on_client_closed(d_.state(), 7);
    EXPECT_FALSE(d_.state().terminals.at("o")->owner.has_value());
    hangup_all(d_.state());  // reaped: nothing to signal
  }
  auto info = call("pty.list", "[]");
  EXPECT_EQ((*info)[0]["exit_code"], 4);
  EXPECT_EQ((*info)[0]["alive"], false);
}

size_t open_descriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Ended terminals nobody owns keep their scrollback and exit for pty.attach,
// not the terminal's descriptors.
TEST_F(InProcess, EndedUnownedTerminalsHoldNoDescriptors) {
  const size_t before = open_descriptors();
  for (int i = 0; i < 20; ++i) {
    std::string id = "e" + std::to_string(i);
    ASSERT_TRUE(call("pty.spawn",
                     R"({"id":")" + id +
                         R"(","cwd":"/","cols":80,"rows":24,"argv":["/bin/sh","-c","echo out"]})",
                     7));
  }
  ASSERT_TRUE(korvat::testing_wait([&] {
    for (int i = 0; i < 20; ++i) {
      auto t = record("e" + std::to_string(i));
      auto l = d_.lock();
      if (!t || t->alive() || t->io) return false;
    }
    return true;
  }));
  EXPECT_LE(open_descriptors(), before);
  EXPECT_EQ(*call("pty.resize", R"({"id":"e0","cols":90,"rows":30})"), nullptr);
  auto attached = call("pty.attach", R"({"id":"e0","from_seq":0})", 7);
  ASSERT_TRUE(attached);
  EXPECT_EQ((*attached)["alive"], false);
  EXPECT_EQ((*attached)["seq"], 0);
  EXPECT_EQ(record("e0")->scrollback.contents(), "out\r\n");
}

}  // namespace
}  // namespace korvat::terminals
