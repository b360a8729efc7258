// A client's outgoing queue at the daemon's socket: bounded in bytes as well
// as in lines, and back-pressure instead of closing the application when a
// status flood or an MCP helper would fill its queue.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <vector>

#include "core/sys/io.h"
#include "core/text/base64.h"
#include "tests/host_wire_support.h"

namespace korvat::testing {
namespace {

using namespace wire;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kChan = std::string(32, 'c') + "0123456789";

std::string chan_params(bool keep = false) {
  return R"({"channel":")" + kChan + R"(","keep":)" + (keep ? "true" : "false") + "}";
}

std::string line_note(const std::string& method, const std::string& line) {
  return notification(method, R"({"channel":")" + kChan + R"(","line":")" + line + "\"}");
}

// A connection whose receive buffer is small, so that what the daemon sends
// it waits in the daemon's queue.
Conn slow_reader(DaemonProc& d) {
  Conn c = d.connect();
  int rcv = 4096;
  ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &rcv, sizeof(rcv));
  return c;
}

// Opens the channel from `app` and attaches `helper` as its server side.
void open_channel(Conn& app, Conn& helper) {
  app.send(request(1, "mcp.open", chan_params()));
  ASSERT_EQ(app.line(), null_reply(1));
  helper.send(request(1, "mcp.attach", chan_params()));
  ASSERT_EQ(helper.line(), null_reply(1));
}

TEST(HostClientQueue, BoundedInBytesLikeInLines) {
  // The byte bound lowered from 256 MiB to 1 MiB, which changes nothing but
  // the sizes below.
  DaemonProc d("60", "", {{"KORVAT_HOST_QUEUE_BYTES", std::to_string(1u << 20)}});
  Conn app = d.connect();
  Conn helper = slow_reader(d);
  open_channel(app, helper);
  // Thirty-two lines of 64 KiB for a helper that reads nothing: far under the
  // line bound, past the byte bound with what the sockets hold besides.
  const std::string big(64u << 10, 'x');
  const std::string note = line_note("mcp.in", big);
  for (int i = 0; i < 32; ++i) {
    if (!app.send(note)) break;
  }
  EXPECT_EQ(app.line(60s),
            R"({"jsonrpc":"2.0","method":"mcp.closed","params":{"channel":")" + kChan + "\"}}");
  EXPECT_TRUE(helper.closed(60s));
}

TEST(HostClientQueue, HelperFloodWaitsForTheOwnerInsteadOfClosingIt) {
  DaemonProc d;
  Conn app = slow_reader(d);
  Conn helper = d.connect();
  open_channel(app, helper);
  // More lines than the owner's whole queue holds, sent while it reads
  // nothing; the sending thread blocks once the daemon stops reading it.
  const int total = 6000;
  std::thread flood([&] {
    std::string batch;
    for (int i = 0; i < total; ++i) batch += line_note("mcp.line", std::to_string(i));
    helper.send(batch);
  });
  // Every line arrives, in order, and the owner stays connected.
  for (int i = 0; i < total; ++i) {
    auto l = app.line(30s);
    ASSERT_TRUE(l) << "line " << i << " missing";
    ASSERT_EQ(*l, R"({"jsonrpc":"2.0","method":"mcp.out","params":{"channel":")" + kChan +
                      R"(","line":")" + std::to_string(i) + "\"}}");
  }
  flood.join();
  app.send(hello(7));
  EXPECT_THAT(app.line().value_or(""), StartsWith(R"({"jsonrpc":"2.0","id":7,"result")"));
}

// An owner of ten channels reads nothing while each channel's helper sends
// it one line of 30 MB. Each line waits for the owner's budget before it is
// queued, so at most one of them is beyond the budget at a time; once the
// owner reads it gets all ten and stays connected. Queued first and the
// budget asked after, nine such lines filled its queue's 256 MiB and cut it
// off with every channel.
TEST(HostClientQueue, LargeHelperLinesWaitForAnOwnerThatPauses) {
  constexpr int kChannels = 10;
  const std::string text(30'000'000, 'x');
  const auto channel = [](int i) { return std::string(32, 'c') + std::to_string(1000 + i); };
  const auto params = [&](int i) { return R"({"channel":")" + channel(i) + "\"}"; };
  DaemonProc d;
  Conn owner = slow_reader(d);
  std::vector<Conn> helpers;
  for (int i = 0; i < kChannels; ++i) {
    ASSERT_TRUE(owner.send(request(1, "mcp.open", params(i))));
    ASSERT_EQ(owner.line(), null_reply(1));
    helpers.push_back(d.connect());
    ASSERT_TRUE(helpers.back().send(request(1, "mcp.attach", params(i))));
    ASSERT_EQ(helpers.back().line(), null_reply(1));
  }
  for (int i = 0; i < kChannels; ++i) {
    // Each returns once the daemon has taken the whole line.
    ASSERT_TRUE(helpers[i].send(R"({"jsonrpc":"2.0","method":"mcp.line","params":{"channel":")" +
                                channel(i) + R"(","line":")"));
    ASSERT_TRUE(helpers[i].send(text));
    ASSERT_TRUE(helpers[i].send("\"}}\n"));
  }
  // The owner reads nothing until the daemon has done what it would with them.
  ASSERT_TRUE(wait_until_idle(d.child().pid()));

  const std::string head = R"({"jsonrpc":"2.0","method":"mcp.out","params":{"channel":")";
  const std::string tail = "\"}}";
  std::set<std::string> got;
  for (int n = 0; n < kChannels; ++n) {
    auto l = owner.line(60s);
    ASSERT_TRUE(l) << "cut off after " << n << " lines";
    const std::string id = l->substr(head.size(), channel(0).size());
    const std::string mid = id + R"(",)" + R"("line":")";
    const std::string_view rest = std::string_view(*l).substr(head.size() + mid.size());
    ASSERT_TRUE(l->starts_with(head + mid) && rest.size() == text.size() + tail.size() &&
                rest.starts_with(text) && rest.ends_with(tail))
        << "line " << n << " is not a whole mcp.out";
    got.insert(id);
  }
  EXPECT_EQ(got.size(), static_cast<size_t>(kChannels));
  ASSERT_TRUE(owner.send(hello(7)));
  EXPECT_THAT(owner.line().value_or(""), StartsWith(R"({"jsonrpc":"2.0","id":7,"result")"));
}

// An answer larger than the client's queue may hold (lowered here to 1 MiB)
// is replaced by an error answer for its id, and the client stays connected;
// an answer that fits still comes whole.
TEST(HostClientQueue, AnAnswerTooLargeForTheQueueIsAnErrorAndTheClientStays) {
  DaemonProc d("60", "", {{"KORVAT_HOST_QUEUE_BYTES", std::to_string(1u << 20)}});
  TempDir root;
  {
    std::ofstream(root / "big.txt") << std::string(2u << 20, 'b');
    std::ofstream(root / "small.txt") << std::string(600u << 10, 's');
  }
  Conn c = d.connect();
  const auto read = [&](uint64_t id, const std::string& path) {
    return request(id, "fs.read", R"({"root":")" + root.path() + R"(","path":")" + path + "\"}");
  };
  ASSERT_TRUE(c.send(read(1, "big.txt")));
  auto l = c.line(30s);
  ASSERT_TRUE(l) << "no answer";
  EXPECT_THAT(*l, StartsWith(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":)"
                             R"("That answer is too large to send: it has )"));
  EXPECT_THAT(*l,
              HasSubstr(R"( bytes and the client's queue has 1048576 bytes free","kind":"IO"}})"));
  ASSERT_TRUE(c.send(read(2, "small.txt")));
  l = c.line(30s);
  ASSERT_TRUE(l) << "the client was closed";
  EXPECT_THAT(*l, StartsWith(R"({"jsonrpc":"2.0","id":2,"result":{)"));
  EXPECT_THAT(*l, HasSubstr(R"("size":614400,)"));
  ASSERT_TRUE(c.send(hello(3)));
  EXPECT_THAT(c.line().value_or(""), StartsWith(R"({"jsonrpc":"2.0","id":3,"result")"));
}

// A client that takes over many kept channels at once, each with the 256
// lines its helper left waiting, gets them within its budget: pipelined
// take-overs while it reads nothing leave it connected, and it then gets
// every line, each channel's in order and before that channel's answer.
// Without the budget, sixteen such channels filled its queue and cut it off.
TEST(HostClientQueue, ManyChannelsTakenOverAtOnceWaitForTheOwner) {
  constexpr int kChannels = 20, kLines = 300;
  const auto channel = [](int i) { return std::string(32, 'c') + std::to_string(1000 + i); };
  const auto params = [&](int i) { return R"({"channel":")" + channel(i) + R"(","keep":true})"; };
  DaemonProc d;
  Conn helper = d.connect();
  Conn first = d.connect();
  for (int i = 0; i < kChannels; ++i) {
    ASSERT_TRUE(first.send(request(1, "mcp.open", params(i))));
    ASSERT_EQ(first.line(), null_reply(1));
    ASSERT_TRUE(helper.send(request(1, "mcp.attach", params(i))));
    ASSERT_EQ(helper.line(), null_reply(1));
  }
  // The first owner goes (closed by the daemon once its end is read): the
  // channels wait, keeping each one's last 256 lines.
  first.shut_write();
  ASSERT_TRUE(first.closed());
  std::string lines;
  for (int k = 0; k < kLines; ++k) {
    for (int i = 0; i < kChannels; ++i) {
      lines += notification("mcp.line", R"({"channel":")" + channel(i) + R"(","line":")" +
                                            std::to_string(k) + std::string(200, 'l') + "\"}");
    }
  }
  // Answered once every line before it has been relayed.
  ASSERT_TRUE(helper.send(lines + hello(3)));
  ASSERT_TRUE(helper.line().value_or("").starts_with(R"({"jsonrpc":"2.0","id":3,)"));

  Conn second = slow_reader(d);
  std::string opens;
  for (int i = 0; i < kChannels; ++i) opens += request(100 + i, "mcp.open", params(i));
  ASSERT_TRUE(second.send(opens));
  std::this_thread::sleep_for(1s);  // reads nothing meanwhile
  std::map<std::string, int> next;  // per channel, the next line expected
  int answers = 0;
  while (answers < kChannels) {
    auto l = second.line(10s);
    ASSERT_TRUE(l) << "cut off after " << answers << " answers";
    auto m = nlohmann::json::parse(*l);
    if (m.contains("id")) {
      ASSERT_EQ(m["result"], nullptr) << *l;
      const int i = m["id"].get<int>() - 100;
      EXPECT_EQ(next[channel(i)], kLines) << "channel " << i << " answered before its lines";
      ++answers;
      continue;
    }
    ASSERT_EQ(m["method"], "mcp.out") << *l;
    const std::string ch = m["params"]["channel"];
    if (!next.contains(ch)) next[ch] = kLines - 256;  // the last 256 were kept
    ASSERT_EQ(m["params"]["line"], std::to_string(next[ch]++) + std::string(200, 'l'));
  }
  ASSERT_TRUE(second.send(hello(7)));
  EXPECT_THAT(second.line().value_or(""), StartsWith(R"({"jsonrpc":"2.0","id":7,"result")"));
}

// A channel's helper is a client like any other and may own a terminal. When
// the channel's owner leaves, the helper is let go with the channel, and so
// is its terminal, held back meanwhile by the helper's spent budget: it reads
// on at once (its program ends), and nothing in the daemon goes on trying to
// send to the helper's budget. Without that the terminal's reader spun on
// the gone budget for as long as the helper's writer still tried to send.
TEST(HostClientQueue, ATerminalOfALetGoHelperIsNoLongerHeld) {
  DaemonProc d;
  TempDir dir;
  const pid_t pid = d.child().pid();
  const std::string done = dir / "done";
  Conn app = d.connect();
  Conn helper = slow_reader(d);
  open_channel(app, helper);
  const nlohmann::json spawn = {
      {"id", "h"},
      {"cwd", "/tmp"},
      {"cols", 80},
      {"rows", 24},
      {"argv", {"/bin/sh", "-c", "head -c 3000000 /dev/zero; : > " + done + "; exec sleep 30"}}};
  ASSERT_TRUE(helper.send(request(2, "pty.spawn", spawn.dump())));
  // The helper reads nothing: the terminal waits for its budget.
  ASSERT_FALSE(wait_until([&] { return std::filesystem::exists(done); }, 1s));

  ::shutdown(app.fd(), SHUT_RDWR);  // the owner leaves; its channel and helper go
  const double cpu_before = cpu_seconds(pid);
  const auto start = std::chrono::steady_clock::now();
  // Well before the helper's writer gives up on it.
  EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(done); }, 5s));
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(cpu_seconds(pid) - cpu_before, took.count() / 2 + 0.2)
      << "over " << took.count() << " s";
}

// Posts one status report for `pane`; the reply's status line.
std::string post_status(const std::string& socket, const std::string& pane) {
  const std::string body = R"({"pane_id":")" + pane + "\"}";
  Conn c(connect_to(socket));
  if (!c.ok()) return "no connection";
  c.send("POST /v1/status HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body);
  c.shut_write();
  std::string reply = sys::read_to_end(c.fd()).value_or("");
  return reply.substr(0, reply.find('\r'));
}

TEST(HostClientQueue, StatusReportsForABusyOwnerAreDroppedNotFatal) {
  DaemonProc d;
  TempDir scratch;
  const std::string marker = scratch / "answered";
  Conn app = slow_reader(d);
  // The terminal marks the moment its input arrives, which is after every
  // answer sent before it was queued.
  app.send(request(1, "pty.spawn",
                   R"({"id":"pane-1","argv":["/bin/sh","-c","read x; : > )" + marker +
                       R"(; exec sleep 30"],"cwd":"/tmp","cols":80,"rows":24})"));
  ASSERT_THAT(app.line().value_or(""), HasSubstr("\"result\""));
  // Fill the owner's queue past half with answers it doesn't read.
  const int answers = 3000;
  std::string batch;
  for (int i = 0; i < answers; ++i) batch += hello(100 + i);
  batch += request(50, "pty.write", R"({"id":"pane-1","data_b64":"Z28K"})");  // "go\n"
  ASSERT_TRUE(app.send(batch));
  ASSERT_TRUE(wait_until([&] { return ::access(marker.c_str(), F_OK) == 0; }, 30s));
  // Enough reports to overflow the queue if each were queued.
  const int reports = 1200;
  for (int i = 0; i < reports; ++i) {
    ASSERT_EQ(post_status(d.status_path(), "pane-1"), "HTTP/1.1 202 Accepted");
  }
  // The owner is still connected and gets every answer, but no report.
  ASSERT_TRUE(app.send(hello(60)));
  int hellos = 0, events = 0;
  for (bool last = false; !last;) {
    auto l = app.line(30s);
    ASSERT_TRUE(l) << "the owner was closed after " << hellos << " answers";
    if (l->find("status.event") != std::string::npos) ++events;
    if (l->find("\"daemon_pid\"") != std::string::npos) ++hellos;
    last = l->starts_with(R"({"jsonrpc":"2.0","id":60,)");
  }
  EXPECT_EQ(hellos, answers + 1);
  EXPECT_EQ(events, 0);
  // Drained, the owner gets the next report again.
  ASSERT_EQ(post_status(d.status_path(), "pane-1"), "HTTP/1.1 202 Accepted");
  std::optional<std::string> l;
  do {
    l = app.line(10s);
  } while (l && l->find("status.event") == std::string::npos);
  EXPECT_TRUE(l);
}

// However many terminals and channels a client has, one that stops reading
// for a while and then reads again has lost nothing and is still connected:
// their output and lines wait at their sources while its budget is spent,
// and status reports for it are dropped meanwhile. Without the one budget,
// a hundred panes holding back 128 lines each fill the 4096 of its queue.
TEST(HostClientQueue, PanesAndAnAgentWaitForAnOwnerThatPauses) {
  constexpr int kPanes = 100;
  constexpr int kPaneLines = 1000;  // one every 2 ms
  constexpr int kMcpLines = 100000;
  // The budget is spent within a second; in the field the owner paused for
  // 12 to 15 seconds, which changes nothing but the wait.
  constexpr auto kPause = 2s;
  DaemonProc d;
  Conn app = slow_reader(d);
  Conn helper = d.connect();
  open_channel(app, helper);

  const std::string printer = "$| = 1; for (1.." + std::to_string(kPaneLines) +
                              ") { print \"$_\\n\"; select(undef, undef, undef, 0.002) }";
  std::string spawns;
  for (int i = 0; i < kPanes; ++i) {
    nlohmann::json p = {{"id", "p" + std::to_string(i)},
                        {"cwd", "/tmp"},
                        {"cols", 80},
                        {"rows", 24},
                        {"argv", {"/usr/bin/perl", "-e", printer}}};
    spawns += request(100 + i, "pty.spawn", p.dump());
  }
  std::atomic<bool> agent_done = false;
  std::thread agent([&] {
    std::string batch;
    for (int i = 0; i < kMcpLines; ++i) batch += line_note("mcp.line", std::to_string(i));
    helper.send(batch);
    agent_done = true;
  });
  ASSERT_TRUE(app.send(spawns));
  std::this_thread::sleep_for(kPause);  // the owner reads nothing meanwhile
  // On a slow machine the spawns and the relay may take longer than the
  // pause: the reports below come once the daemon has done all it can for
  // the owner, which is when its budget is spent and the agent is held up.
  ASSERT_TRUE(wait_until_idle(d.child().pid()));
  ASSERT_FALSE(agent_done) << "the daemon read all the agent's lines while the owner read none";
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(post_status(d.status_path(), "p0"), "HTTP/1.1 202 Accepted");
  }

  std::vector<std::string> output(kPanes);
  std::vector<std::optional<int>> exits(kPanes);
  int answers = 0, exited = 0, mcp = 0, events = 0;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (answers < kPanes || exited < kPanes || mcp < kMcpLines) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    auto l = app.line(std::max(left, 1ms));
    ASSERT_TRUE(l) << "cut off after " << answers << " answers, " << exited << " exits, " << mcp
                   << " MCP lines";
    auto m = nlohmann::json::parse(*l);
    const std::string method = m.value("method", "");
    if (m.contains("id")) {
      ASSERT_TRUE(m.contains("result")) << *l;
      ++answers;
    } else if (method == "pty.output" || method == "pty.exit") {
      const int pane = std::stoi(m["params"]["id"].get<std::string>().substr(1));
      if (method == "pty.exit") {
        exits[pane] = m["params"]["code"].get<int>();
        ++exited;
        continue;
      }
      ASSERT_EQ(m["params"]["seq"], output[pane].size()) << "pane " << pane;
      output[pane] += *text::base64_decode(m["params"]["data_b64"].get<std::string>());
    } else if (method == "mcp.out") {
      ASSERT_EQ(m["params"]["line"], std::to_string(mcp)) << "MCP lines out of order";
      ++mcp;
    } else if (method == "status.event") {
      ++events;
    }
  }
  agent.join();
  std::string expected;
  for (int n = 1; n <= kPaneLines; ++n) expected += std::to_string(n) + "\r\n";
  for (int i = 0; i < kPanes; ++i) {
    EXPECT_EQ(output[i], expected) << "pane " << i;
    EXPECT_EQ(exits[i], 0) << "pane " << i;
  }
  EXPECT_EQ(events, 0);
  app.send(hello(7));
  EXPECT_THAT(app.line().value_or(""), StartsWith(R"({"jsonrpc":"2.0","id":7,"result")"));
}

}  // namespace
}  // namespace korvat::testing
