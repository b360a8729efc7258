// Terminals at the wire, through `korvat-host serve`.
#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/sys/io.h"
#include "core/sys/process.h"
#include "tests/host_serve_client.h"
#include "tests/host_wire_support.h"

namespace korvat::testing {
namespace {

void expect_error(const Json& resp, int64_t code, const std::string& kind,
                  const std::string& message) {
  ASSERT_TRUE(resp.contains("error")) << resp.dump();
  EXPECT_EQ(resp["error"]["code"], code) << resp.dump();
  EXPECT_EQ(resp["error"]["kind"], kind) << resp.dump();
  EXPECT_EQ(resp["error"]["message"], message) << resp.dump();
}

std::string write_script(const TempDir& dir, const std::string& name, const std::string& body) {
  std::string path = dir / name;
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(HostPty, SpawnSizeOutputAndExit) {
  Host host;
  Conn& c = host.connect();
  Json p = spawn_params("t1", {"/bin/sh", "-c", "stty size; exit 3"});
  p["cols"] = 0;
  p["rows"] = 1;
  Json r = c.call("pty.spawn", p);
  ASSERT_TRUE(r.contains("result")) << r.dump();
  EXPECT_GT(r["result"]["pid"].get<int>(), 0);
  auto out = c.next("pty.output");
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)["params"]["seq"], 0);
  EXPECT_EQ((*out)["params"]["id"], "t1");
  EXPECT_EQ(*text::base64_decode((*out)["params"]["data_b64"].get<std::string>()), "2 2\r\n");
  auto ex = c.next("pty.exit");
  ASSERT_TRUE(ex);
  EXPECT_EQ(ex->dump(), R"({"jsonrpc":"2.0","method":"pty.exit","params":{"code":3,"id":"t1"}})");
  // Delivered, so gone.
  EXPECT_EQ(c.call("pty.list")["result"], Json::array());
}

TEST(HostPty, InputResizeAndEnvironment) {
  Host host;
  Conn& c = host.connect();
  Json p = spawn_params("t", {"/bin/sh", "-c",
                              "stty -echo; read l; echo \"got $l\"; read l; stty size; "
                              "read l; /usr/bin/env | sort"});
  p["env"] = {{"KORVAT_PANE_ID", "pane"}, {"PATH", "/evil"}, {"COLORTERM", "truecolor"}};
  ASSERT_TRUE(c.call("pty.spawn", p).contains("result"));
  EXPECT_EQ(c.call("pty.write", {{"id", "t"}, {"data_b64", b64("hello\n")}})["result"], nullptr);
  EXPECT_NE(c.output_until("t", "got hello").find("got hello"), std::string::npos);

  EXPECT_EQ(c.call("pty.resize", {{"id", "t"}, {"cols", 0}, {"rows", 0}})["result"], nullptr);
  c.call("pty.write", {{"id", "t"}, {"data_b64", b64("\n")}});
  EXPECT_NE(c.output_until("t", "2 2\r\n").find("2 2\r\n"), std::string::npos);

  c.call("pty.write", {{"id", "t"}, {"data_b64", b64("\n")}});
  std::string env = c.output_until("t", "\nTERM=xterm-256color\r\n");
  EXPECT_NE(env.find("COLORTERM=truecolor\r\n"), std::string::npos) << env;
  EXPECT_NE(env.find("KORVAT_PANE_ID=pane\r\n"), std::string::npos) << env;
  EXPECT_NE(env.find("KORVAT_STATUS_URL=unix://" + host.status_socket() + "\r\n"),
            std::string::npos)
      << env;
  EXPECT_EQ(env.find("/evil"), std::string::npos) << env;
  EXPECT_NE(env.find("TERM=xterm-256color"), std::string::npos) << env;
  ASSERT_TRUE(c.next("pty.exit"));
}

TEST(HostPty, CommandRunsThroughTheLoginShell) {
  TempDir dir;
  // A stand-in shell that shows how it was called.
  std::string shell = write_script(dir, "my shell", "printf '<%s>' \"$@\"\n");
  Host host({{"SHELL", shell}});
  Conn& c = host.connect();
  Json p = spawn_params("t", {});
  p["command"] = "make test";
  ASSERT_TRUE(c.call("pty.spawn", p).contains("result"));
  std::string want = "<-lc><make test\r\nexec '" + shell + "' -l>";
  EXPECT_EQ(c.output_until("t", "-l>"), want);
  ASSERT_TRUE(c.next("pty.exit"));

  p.erase("command");
  p["id"] = "u";
  ASSERT_TRUE(c.call("pty.spawn", p).contains("result"));
  EXPECT_EQ(c.output_until("u", "<-l>"), "<-l>");
}

TEST(HostPty, ListOrderAndUnownedTerminals) {
  Host host;
  Conn& c = host.connect();
  for (std::string id : {"b", "ab", "B", "a"}) {
    ASSERT_TRUE(c.call("pty.spawn", spawn_params(id, {"/bin/sleep", "30"})).contains("result"));
  }
  Json list = c.call("pty.list", "any params")["result"];
  std::vector<std::string> ids;
  for (const auto& e : list) {
    ids.push_back(e["id"]);
    EXPECT_EQ(e["alive"], true);
    EXPECT_EQ(e["exit_code"], nullptr);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"B", "a", "ab", "b"}));
  for (std::string id : ids) c.call("pty.kill", {{"id", id}});
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(c.next("pty.exit"));
}

TEST(HostPty, AttachReplaysTheKeptMegabyteThenTheExit) {
  TempDir dir;
  Host host;
  Conn& first = host.connect();
  std::string script = write_script(dir, "burst",
                                    "while [ ! -e go ]; do sleep 0.05; done\n"
                                    "head -c 1500000 /dev/zero\nexit 3\n");
  ASSERT_TRUE(first.call("pty.spawn", spawn_params("t", {script}, dir.path())).contains("result"));
  ASSERT_EQ(first.close(), 0);

  Conn& second = host.connect();
  std::ofstream(dir / "go") << "";
  Json entry;
  ASSERT_TRUE(wait_until([&] {
    Json list = second.call("pty.list")["result"];
    if (list.size() == 1) entry = list[0];
    return list.size() == 1 && list[0]["alive"] == false;
  }));
  EXPECT_EQ(entry["exit_code"], 3);

  // Writing into the ended terminal neither blocks nor fails.
  EXPECT_EQ(second.call("pty.write", {{"id", "t"}, {"data_b64", b64("late\n")}})["result"],
            nullptr);

  uint64_t id = second.take_id();
  second.send({{"jsonrpc", "2.0"},
               {"id", id},
               {"method", "pty.attach"},
               {"params", {{"id", "t"}, {"from_seq", 0}}}});
  auto msgs = second.until_response(id);
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0]["method"], "pty.output");
  EXPECT_EQ(msgs[0]["params"]["seq"], 451424);
  EXPECT_EQ(text::base64_decode(msgs[0]["params"]["data_b64"].get<std::string>())->size(),
            1048576u);
  EXPECT_EQ(msgs[1]["method"], "pty.exit");
  EXPECT_EQ(msgs[1]["params"]["code"], 3);
  EXPECT_EQ(msgs[2]["result"]["alive"], false);
  EXPECT_EQ(msgs[2]["result"]["seq"], 451424);
  EXPECT_EQ(second.call("pty.list")["result"], Json::array());
}

TEST(HostPty, AttachFromInsideAndBeyondTheOutput) {
  Host host;
  Conn& c = host.connect();
  ASSERT_TRUE(
      c.call("pty.spawn", spawn_params("t", {"/bin/sh", "-c", "printf 0123456789; exec sleep 30"}))
          .contains("result"));
  c.output_until("t", "9");
  uint64_t id = c.take_id();
  c.send({{"jsonrpc", "2.0"},
          {"id", id},
          {"method", "pty.attach"},
          {"params", {{"id", "t"}, {"from_seq", 4}}}});
  auto msgs = c.until_response(id);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0]["params"]["seq"], 4);
  EXPECT_EQ(*text::base64_decode(msgs[0]["params"]["data_b64"].get<std::string>()), "456789");
  EXPECT_EQ(msgs[1]["result"],
            (Json{{"alive", true}, {"pid", msgs[1]["result"]["pid"]}, {"seq", 4}}));

  id = c.take_id();
  c.send({{"jsonrpc", "2.0"},
          {"id", id},
          {"method", "pty.attach"},
          {"params", {{"id", "t"}, {"from_seq", 99}}}});
  msgs = c.until_response(id);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0]["result"]["seq"], 10);
  c.call("pty.kill", {{"id", "t"}});
  ASSERT_TRUE(c.next("pty.exit"));
}

TEST(HostPty, KillHangsUpThenKillsTheGroup) {
  Host host;
  Conn& c = host.connect();
  // Ignores SIGHUP (and so does everything it starts): only SIGKILL ends it.
  ASSERT_TRUE(
      c.call("pty.spawn",
             spawn_params("stubborn",
                          {"/bin/sh", "-c", "trap '' HUP; sleep 30 & echo bg=$!; exec sleep 30"}))
          .contains("result"));
  std::string out = c.output_until("stubborn", "\r\n");
  int bg = std::stoi(out.substr(out.find("bg=") + 3));
  ASSERT_TRUE(c.call("pty.spawn", spawn_params("plain", {"/bin/sleep", "30"})).contains("result"));

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(c.call("pty.kill", {{"id", "plain"}})["result"], nullptr);
  EXPECT_EQ(c.call("pty.kill", {{"id", "stubborn"}})["result"], nullptr);
  auto first = c.next("pty.exit");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->dump(),
            R"({"jsonrpc":"2.0","method":"pty.exit","params":{"code":1,"id":"plain"}})");
  auto second = c.next("pty.exit");
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["params"]["id"], "stubborn");
  EXPECT_EQ((*second)["params"]["code"], 1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);  // it outlived the hangup
  EXPECT_TRUE(wait_until([&] { return process_gone(bg); }));
  // Gone from the table: killing again finds nothing.
  expect_error(c.call("pty.kill", {{"id", "plain"}}), -32000, "NOT_FOUND",
               "That terminal isn't running on the host");
}

// Processes still running (not zombies) in process group `pgid`.
std::vector<int> group_members(int pgid) {
  std::vector<int> out;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return out;
  while (dirent* e = ::readdir(proc.get())) {
    int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) continue;
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string state;
    int ppid = 0, group = 0;
    fields >> state >> ppid >> group;
    if (group == pgid && state != "Z") out.push_back(pid);
  }
  return out;
}

// The group is killed after the grace even when the terminal's own program
// ended at the hangup and was reaped at once: a member it left behind that
// ignores the hangup doesn't outlive pty.kill.
TEST(HostPty, KillEndsTheGroupAfterItsProgramHasEnded) {
  TempDir dir;
  Host host;
  Conn& c = host.connect();
  // The member holds nothing of the terminal, so the terminal ends with its
  // program; it says when it ignores the hangup.
  Json r =
      c.call("pty.spawn", spawn_params("t",
                                       {"/bin/sh", "-c",
                                        "sh -c 'trap \"\" HUP; : > ignoring; exec sleep 1000' "
                                        "</dev/null >/dev/null 2>&1 & echo bg=$!; exec sleep 1000"},
                                       dir.path()));
  ASSERT_TRUE(r.contains("result")) << r.dump();
  const int leader = r["result"]["pid"].get<int>();
  std::string out = c.output_until("t", "\r\n");
  const int bg = std::stoi(out.substr(out.find("bg=") + 3));
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(dir / "ignoring"); }));
  std::vector<int> both{leader, bg};
  std::sort(both.begin(), both.end());
  ASSERT_EQ(group_members(leader), both);

  const auto killed = std::chrono::steady_clock::now();
  EXPECT_EQ(c.call("pty.kill", {{"id", "t"}})["result"], nullptr);
  auto ex = c.next("pty.exit");
  ASSERT_TRUE(ex);
  EXPECT_EQ((*ex)["params"]["code"], 1);
  EXPECT_TRUE(wait_until([&] { return group_members(leader).empty(); },
                         std::chrono::duration_cast<std::chrono::milliseconds>(
                             killed + 4s - std::chrono::steady_clock::now())));
  EXPECT_TRUE(process_gone(bg));
  if (!process_gone(bg)) ::kill(bg, SIGKILL);  // not left behind by a failure
}

// One pane running seq: its output checked to go on from where it was, in
// stream position and in the numbers it holds.
struct CountingPane {
  uint64_t seq = 0;
  uint64_t number = 1;  // the next number seq prints
  std::string carry;    // a number cut off at the end of a chunk

  // False, with the reason, when the chunk doesn't go on from the last.
  ::testing::AssertionResult take(uint64_t at, const std::string& data) {
    if (at != seq) return ::testing::AssertionFailure() << "at " << at << ", expected " << seq;
    seq += data.size();
    carry += data;
    size_t from = 0;
    for (size_t end; (end = carry.find("\r\n", from)) != std::string::npos; from = end + 2) {
      std::string_view got(carry.data() + from, end - from);
      if (got != std::to_string(number)) {
        return ::testing::AssertionFailure() << "expected " << number << ", got " << got;
      }
      ++number;
    }
    carry.erase(0, from);
    return ::testing::AssertionSuccess();
  }
};

// An owner that reads slower than its terminals write holds them back
// instead of being cut off: it keeps its connection and gets every byte, in
// order. Without the hold, the panes fill its queue in a few seconds.
TEST(HostPty, FloodWaitsForASlowOwner) {
  Host host;
  Conn& c = host.connect();
  constexpr int kPanes = 4;
  std::map<std::string, CountingPane> panes;
  for (int i = 0; i < kPanes; ++i) {
    std::string id = "flood" + std::to_string(i);
    ASSERT_TRUE(
        c.call("pty.spawn", spawn_params(id, {"/usr/bin/seq", "1000000000"})).contains("result"));
    panes[id];
  }
  constexpr double kWireBytesPerSecond = 5e6;
  constexpr auto kReading = 3s;
  double wire = 0;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < kReading) {
    auto m = c.next("pty.output", 10s);
    ASSERT_TRUE(m) << "cut off after " << wire << " bytes";
    const Json& p = (*m)["params"];
    const std::string& b64 = p["data_b64"].get_ref<const std::string&>();
    wire += static_cast<double>(b64.size() + 80);  // the line around it: near enough
    ASSERT_TRUE(panes.contains(p["id"])) << m->dump();
    ASSERT_TRUE(panes[p["id"]].take(p["seq"], *text::base64_decode(b64)));
    // The owner's pace: as far as it has read, at its rate.
    std::this_thread::sleep_until(start +
                                  std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::duration<double>(wire / kWireBytesPerSecond)));
  }
  // Still connected: answered, and every pane had its share.
  for (auto& [id, pane] : panes) {
    EXPECT_GT(pane.number, 1000u) << id;
    EXPECT_EQ(c.call("pty.kill", {{"id", id}})["result"], nullptr);
  }
  for (size_t i = 0; i < panes.size(); ++i) EXPECT_TRUE(c.next("pty.exit"));
}

// A terminal whose owner stops reading holds up nobody else: another
// client's large write into it is answered at once and waits in the daemon,
// that client's other requests are answered meanwhile, a write that finds
// too much waiting is refused, and pty.kill ends the terminal (reaped, its id
// free again) while the owner still reads nothing; the owner finds the exit
// once it reads.
TEST(HostPty, PausedPaneHoldsUpNobodyAndObeysKill) {
  TempDir dir;
  Host host;
  Conn& a = host.connect();
  Conn& b = host.connect();
  Json r = a.call("pty.spawn", spawn_params("p", {"/bin/cat"}));
  ASSERT_TRUE(r.contains("result")) << r.dump();
  const int pid = r["result"]["pid"].get<int>();
  // From here on the owner reads nothing. Lines, which the terminal hands to
  // cat one at a time and echoes, so that cat's output stalls with its owner.
  std::string five_mb;
  while (five_mb.size() < 5'000'000) five_mb += std::string(71, 'x') + "\n";
  const auto answered_within = wire::kKeepsFreedMemory ? 5s : 1s;
  // Each answer within the time, or the test ends: a connection held by the
  // terminal would answer nothing more.
  Json reply;
  auto timed = [&](const std::string& method, const Json& params) {
    const auto start = std::chrono::steady_clock::now();
    reply = b.call(method, params, answered_within + 1s);
    return std::chrono::steady_clock::now() - start < answered_within;
  };
  ASSERT_TRUE(timed("pty.write", {{"id", "p"}, {"data_b64", b64(five_mb)}}));
  EXPECT_EQ(reply["result"], nullptr);
  ASSERT_TRUE(timed("pty.list", nullptr));
  EXPECT_EQ(reply["result"].size(), 1u);
  ASSERT_TRUE(timed("host.hello", {{"protocol", 1}, {"client_version", "t"}}));
  EXPECT_TRUE(reply.contains("result"));
  ASSERT_TRUE(timed("fs.stat", {{"root", dir.path()}, {"path", ""}}));
  EXPECT_TRUE(reply.contains("result")) << reply.dump();
  // Far more than the bound waits already: the next write is refused whole.
  ASSERT_TRUE(timed("pty.write", {{"id", "p"}, {"data_b64", b64(std::string(1 << 20, 'y'))}}));
  expect_error(reply, -32000, "IO",
               "That terminal isn't taking its input: 4 MiB already wait for it");

  ASSERT_TRUE(timed("pty.kill", {{"id", "p"}}));
  EXPECT_EQ(reply["result"], nullptr);
  ASSERT_TRUE(wait_until([&] { return b.call("pty.list")["result"].empty(); }));
  EXPECT_TRUE(wait_until([&] { return process_gone(pid); }));
  ASSERT_TRUE(b.call("pty.spawn", spawn_params("p", {"/bin/sleep", "30"})).contains("result"));
  b.call("pty.kill", {{"id", "p"}});
  auto mine = b.next("pty.exit");
  ASSERT_TRUE(mine);
  EXPECT_EQ((*mine)["params"]["id"], "p");

  // The owner reads again: its output up to the kill, in order, then the exit.
  uint64_t seq = 0;
  while (auto m = a.next("pty.output", 2s)) {
    EXPECT_EQ((*m)["params"]["seq"], seq);
    seq += text::base64_decode((*m)["params"]["data_b64"].get<std::string>())->size();
  }
  EXPECT_GT(seq, 0u);
  auto ex = a.next("pty.exit");
  ASSERT_TRUE(ex);
  EXPECT_EQ(ex->dump(), R"({"jsonrpc":"2.0","method":"pty.exit","params":{"code":1,"id":"p"}})");
}

// A program that leaves the terminal to a process of its own session, which
// ignores the hangup, ends the terminal on pty.kill all the same: once the
// program is reaped and its group killed, the daemon lets the terminal go.
TEST(HostPty, KillEndsATerminalHeldByADetachedProcess) {
  Host host;
  Conn& c = host.connect();
  Json r = c.call("pty.spawn", spawn_params("d", {"/bin/sh", "-c",
                                                  "setsid sh -c 'trap \"\" HUP; exec sleep 300' & "
                                                  "echo bg=$!; sleep 0.3; exit 7"}));
  ASSERT_TRUE(r.contains("result")) << r.dump();
  const int leader = r["result"]["pid"].get<int>();
  std::string out = c.output_until("d", "\r\n");
  ASSERT_NE(out.find("bg="), std::string::npos) << out;
  const int bg = std::stoi(out.substr(out.find("bg=") + 3));
  // The program has ended, but the detached process keeps the terminal open.
  ASSERT_TRUE(wait_until([&] { return process_gone(leader); }));
  Json list = c.call("pty.list")["result"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["alive"], true);

  EXPECT_EQ(c.call("pty.kill", {{"id", "d"}})["result"], nullptr);
  auto ex = c.next("pty.exit", 10s);
  ASSERT_TRUE(ex);
  EXPECT_EQ(ex->dump(), R"({"jsonrpc":"2.0","method":"pty.exit","params":{"code":7,"id":"d"}})");
  EXPECT_EQ(c.call("pty.list")["result"], Json::array());
  ASSERT_TRUE(
      c.call("pty.spawn", spawn_params("d", {"/bin/sh", "-c", "exit 2"})).contains("result"));
  auto again = c.next("pty.exit");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["params"]["code"], 2);
  ::kill(bg, SIGKILL);  // not left behind
}

TEST(HostPty, ErrorTexts) {
  TempDir dir;
  Host host;
  Conn& c = host.connect();
  const std::string not_running = "That terminal isn't running on the host";
  ASSERT_TRUE(c.call("pty.spawn", spawn_params("live", {"/bin/sleep", "30"})).contains("result"));
  expect_error(c.call("pty.spawn", spawn_params("live", {"/bin/true"})), -32000, "EXISTS",
               "That terminal is already running");
  expect_error(c.call("pty.spawn", spawn_params("x", {"/bin/true"}, dir / "missing")), -32000,
               "NOT_FOUND", "The remote folder doesn't exist");
  std::ofstream(dir / "file") << "";
  expect_error(c.call("pty.spawn", spawn_params("x", {"/bin/true"}, dir / "file")), -32000,
               "NOT_FOUND", "The remote folder doesn't exist");
  expect_error(c.call("pty.spawn", spawn_params("x", {dir / "nope"})), -32000, "IO",
               "Couldn't start " + (dir / "nope") + ": Unable to spawn " + (dir / "nope") +
                   " because it does not exist");
  // A NUL byte would cut the folder or program short and name another one.
  expect_error(c.call("pty.spawn", spawn_params("x", {"/bin/true"}, std::string("/tmp\0/no", 9))),
               -32000, "NOT_FOUND", "The remote folder doesn't exist");
  const std::string nul_word("/bin/true\0x", 11);
  expect_error(c.call("pty.spawn", spawn_params("x", {nul_word})), -32000, "IO",
               "Couldn't start " + nul_word + ": Invalid argument (os error 22)");
  Json p = spawn_params("x", {"no-such-program-here"});
  p["env"] = {{"PATH", "/ignored"}};
  Json r = c.call("pty.spawn", p);
  ASSERT_TRUE(r.contains("error"));
  EXPECT_TRUE(r["error"]["message"].get<std::string>().starts_with(
      "Couldn't start no-such-program-here: Unable to spawn no-such-program-here because:\n"))
      << r.dump();
  EXPECT_NE(r["error"]["message"].get<std::string>().find("No viable candidates found in PATH"),
            std::string::npos);

  for (std::string bad : {"abc", "a!==", "YQ"}) {
    expect_error(c.call("pty.write", {{"id", "never"}, {"data_b64", bad}}), -32000, "INVALID",
                 "That data isn't base64");
  }
  expect_error(c.call("pty.write", {{"id", "never"}, {"data_b64", "YQ=="}}), -32000, "NOT_FOUND",
               not_running);
  expect_error(c.call("pty.resize", {{"id", "never"}, {"cols", 2}, {"rows", 2}}), -32000,
               "NOT_FOUND", not_running);
  expect_error(c.call("pty.kill", {{"id", "never"}}), -32000, "NOT_FOUND", not_running);
  expect_error(c.call("pty.attach", {{"id", "never"}, {"from_seq", 0}}), -32000, "NOT_FOUND",
               not_running);
  expect_error(c.call("pty.spawn", {{"id", "x"}}), -32600, "PROTOCOL",
               "Bad parameters: missing field `cwd`");
  c.call("pty.kill", {{"id", "live"}});
  ASSERT_TRUE(c.next("pty.exit"));
}

TEST(HostPty, TerminalsOutliveTheirClient) {
  Host host;
  Conn& first = host.connect();
  ASSERT_TRUE(
      first
          .call("pty.spawn", spawn_params("keep", {"/bin/sh", "-c", "read l; echo \"$l\"; exit 5"}))
          .contains("result"));
  ASSERT_EQ(first.close(), 0);
  Conn& second = host.connect();
  Json list = second.call("pty.list")["result"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["alive"], true);
  Json r = second.call("pty.attach", {{"id", "keep"}, {"from_seq", 0}});
  EXPECT_EQ(r["result"]["alive"], true);
  second.call("pty.write", {{"id", "keep"}, {"data_b64", b64("again\n")}});
  auto ex = second.next("pty.exit");
  ASSERT_TRUE(ex);
  EXPECT_EQ((*ex)["params"]["code"], 5);
}

TEST(HostServe, StartsOneDaemonInTheHomeFolderAndLeavesItRunning) {
  Host host;
  std::filesystem::create_directories(host.run_dir());
  ::chmod(host.run_dir().c_str(), 0755);
  Conn& first = host.connect();
  struct stat st {};
  ASSERT_EQ(::stat(host.run_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  int pid = host.daemon_pid();
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd").string(),
            host.home());
  // A second serve finds the daemon answering and starts none.
  EXPECT_EQ(host.connect().call("host.hello",
                                {{"protocol", 1}, {"client_version", "t"}})["result"]["daemon_pid"],
            pid);
  EXPECT_EQ(first.close(), 0);
  EXPECT_FALSE(process_gone(pid));
}

TEST(HostServe, EndOfInputEndsServe) {
  Host host;
  host.connect();
  RunOptions o;
  o.argv = {program("korvat-host"), "serve"};
  o.env_set = {{"HOME", host.home()}, {"KORVAT_HOST_LINGER_SECS", "1"}};
  auto r = run(o, R"({"jsonrpc":"2.0","id":7,"method":"pty.list"})"
                  "\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  o.pipe_stdin = false;
  EXPECT_EQ(run(o).status, 0);
}

// `korvat-host serve` on pipes of its own: the test keeps the ends that
// write its input and read its output and its errors.
struct ServeOnPipes {
  pid_t pid = -1;
  sys::UniqueFd in_w, out_r, err_r;
};

ServeOnPipes spawn_serve(const Host& host) {
  int in[2], out[2], err[2];
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  sys::UniqueFd in_r(in[0]), out_w(out[1]), err_w(err[1]);
  ServeOnPipes serve{-1, sys::UniqueFd(in[1]), sys::UniqueFd(out[0]), sys::UniqueFd(err[0])};
  sys::SpawnOptions opts;
  opts.argv = {program("korvat-host"), "serve"};
  auto env = sys::current_environment();
  env.emplace_back("HOME", host.home());
  env.emplace_back("KORVAT_HOST_LINGER_SECS", "1");
  opts.env = env;
  opts.stdin_fd = in_r.get();
  opts.stdout_fd = out_w.get();
  opts.stderr_fd = err_w.get();
  auto pid = sys::spawn(opts);
  EXPECT_TRUE(pid.has_value());
  if (pid) serve.pid = *pid;
  return serve;
}

// An application that stops reading and then ends its input: `serve` ends
// all the same, at once and with status 0, dropping the replies it holds.
TEST(HostServe, EndOfInputEndsServeWhileItsOutputIsUnread) {
  Host host;
  host.connect();
  ServeOnPipes pipes = spawn_serve(host);
  ASSERT_GT(pipes.pid, 0);
  sys::UniqueFd& in_w = pipes.in_w;
  sys::UniqueFd& out_r = pipes.out_r;
  auto pid = std::optional<pid_t>(pipes.pid);
  // Reaps serve, killing it first when it still runs.
  struct Reaper {
    pid_t pid;
    int status = -1;
    bool done = false;
    bool exited() {
      done = done || ::waitpid(pid, &status, WNOHANG) == pid;
      return done;
    }
    ~Reaper() {
      if (done) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
  } serve{*pid};

  // A reply of a megabyte fills the output pipe, which nobody reads (to
  // within a page, as the pipe keeps whole pages): serve's main thread is
  // then stuck writing the rest.
  TempDir ws;
  std::ofstream(ws / "big.txt") << std::string(1 << 20, 'x');
  ASSERT_TRUE(sys::write_all(in_w.get(),
                             R"({"jsonrpc":"2.0","id":1,"method":"fs.read","params":{"root":")" +
                                 ws.path() +
                                 R"(","path":"big.txt"}})"
                                 "\n")
                  .has_value());
  int capacity = ::fcntl(out_r.get(), F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  ASSERT_TRUE(wait_until([&] {
    int queued = 0;
    return ::ioctl(out_r.get(), FIONREAD, &queued) == 0 && queued + 4096 > capacity;
  }));

  in_w.reset();
  auto closed = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until([&] { return serve.exited(); }, 3s))
      << "serve still runs with its input closed";
  EXPECT_LT(std::chrono::steady_clock::now() - closed, 1500ms);
  EXPECT_TRUE(WIFEXITED(serve.status));
  EXPECT_EQ(WEXITSTATUS(serve.status), 0);
}

TEST(HostServe, ClosedOutputIsAnError) {
  Host host;
  host.connect();
  ServeOnPipes pipes = spawn_serve(host);
  ASSERT_GT(pipes.pid, 0);
  pipes.out_r.reset();  // nobody will read what serve writes
  sys::UniqueFd& in_w = pipes.in_w;
  sys::UniqueFd& err_r = pipes.err_r;
  auto pid = std::optional<pid_t>(pipes.pid);
  ASSERT_TRUE(sys::write_all(in_w.get(), R"({"jsonrpc":"2.0","id":1,"method":"pty.list"})"
                                         "\n")
                  .has_value());
  EXPECT_EQ(sys::read_to_end(err_r.get()).value(), "korvat-host: Broken pipe (os error 32)\n");
  auto st = sys::wait_for(*pid);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 1);
}

}  // namespace
}  // namespace korvat::testing
