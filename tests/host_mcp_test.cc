// The MCP channel relay at the daemon's socket, and the helper subcommand
// `korvat-host mcp --channel <id>` between an agent's stdio and the channel.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "tests/host_wire_support.h"

namespace korvat::testing {
namespace {

using namespace wire;
using ::testing::HasSubstr;

const std::string kChan = std::string(32, 'a') + "0123456789";

std::string chan_params(const std::string& id, bool keep = false) {
  return R"({"channel":")" + id + R"(","keep":)" + (keep ? "true" : "false") + "}";
}

std::string invalid(uint64_t id, const std::string& message) {
  return error_reply(id, -32000, message, "INVALID");
}

std::string line_params(const std::string& chan, const std::string& line) {
  return R"({"channel":")" + chan + R"(","line":")" + line + "\"}";
}

std::string out_note(const std::string& method, const std::string& chan, const std::string& line) {
  return R"({"jsonrpc":"2.0","method":")" + method + R"(","params":)" + line_params(chan, line) +
         "}";
}

std::string closed_note(const std::string& chan) {
  return R"({"jsonrpc":"2.0","method":"mcp.closed","params":{"channel":")" + chan + "\"}}";
}

// Sends a request and returns its reply line.
std::string call(Conn& c, uint64_t id, const std::string& method, const std::string& params) {
  c.send(request(id, method, params));
  return c.line().value_or("<none>");
}

TEST(HostMcp, ChannelIdForms) {
  DaemonProc d;
  Conn c = d.connect();
  const std::string bad[] = {std::string(31, 'a'), std::string(65, 'a'), std::string(31, 'a') + "A",
                             std::string(31, 'a') + "g"};
  for (const auto& id : bad) {
    for (const char* m : {"mcp.open", "mcp.attach", "mcp.close"}) {
      EXPECT_EQ(call(c, 1, m, chan_params(id)), invalid(1, "That isn't a channel id")) << id;
    }
  }
  EXPECT_EQ(call(c, 2, "mcp.open", chan_params(std::string(32, '0'))), null_reply(2));
  EXPECT_EQ(call(c, 3, "mcp.open", chan_params(std::string(64, 'f'))), null_reply(3));
  EXPECT_EQ(call(c, 4, "mcp.open", "{}"),
            error_reply(4, -32600, "Bad parameters: missing field `channel`", "PROTOCOL"));
}

TEST(HostMcp, SixtyFourChannelsPerConnection) {
  DaemonProc d;
  Conn a = d.connect();
  auto id = [](int i) {
    char b[40];
    std::snprintf(b, sizeof b, "%032x", i);
    return std::string(b);
  };
  for (int i = 0; i < 64; ++i) ASSERT_EQ(call(a, i, "mcp.open", chan_params(id(i))), null_reply(i));
  EXPECT_EQ(call(a, 64, "mcp.open", chan_params(id(64))),
            invalid(64, "Too many MCP channels are open on this connection"));
  EXPECT_EQ(call(a, 65, "mcp.close", chan_params(id(0))), null_reply(65));
  EXPECT_EQ(call(a, 66, "mcp.open", chan_params(id(64))), null_reply(66));
  Conn b = d.connect();
  EXPECT_EQ(call(b, 1, "mcp.open", chan_params(std::string(32, 'b'))), null_reply(1));
}

TEST(HostMcp, OpenAttachCloseRefusalsAndRelay) {
  DaemonProc d;
  Conn app = d.connect(), helper = d.connect(), other = d.connect();
  EXPECT_EQ(call(helper, 1, "mcp.attach", chan_params(kChan)),
            invalid(1, "No such channel: Pelmora didn't open it, or it closed"));
  EXPECT_EQ(call(app, 1, "mcp.open", chan_params(kChan)), null_reply(1));
  EXPECT_EQ(call(app, 2, "mcp.open", chan_params(kChan, true)),
            invalid(2, "That channel is already open"));
  EXPECT_EQ(call(other, 1, "mcp.open", chan_params(kChan)),
            invalid(1, "That channel is already open"));
  EXPECT_EQ(call(app, 3, "mcp.attach", chan_params(kChan)),
            invalid(3, "That channel already has its server"));
  app.send(notification("mcp.in", line_params(kChan, "early")));  // no helper yet: dropped
  app.send(hello(90));  // answered once the line above has been handled
  ASSERT_TRUE(app.line());
  EXPECT_EQ(call(helper, 2, "mcp.attach", chan_params(kChan)), null_reply(2));
  EXPECT_EQ(call(other, 2, "mcp.attach", chan_params(kChan)),
            invalid(2, "That channel already has its server"));
  EXPECT_EQ(call(other, 3, "mcp.close", chan_params(kChan)), null_reply(3));  // not the owner

  app.send(notification("mcp.in", line_params(kChan, "{\\\"a\\\":1}")));
  EXPECT_EQ(helper.line(), out_note("mcp.line", kChan, "{\\\"a\\\":1}"));
  helper.send(notification("mcp.line", line_params(kChan, "back")));
  EXPECT_EQ(app.line(), out_note("mcp.out", kChan, "back"));
  other.send(notification("mcp.line", line_params(kChan, "intruder")));
  other.send(notification("mcp.in", line_params(kChan, "intruder")));
  EXPECT_TRUE(app.silent());
  EXPECT_TRUE(helper.silent());

  EXPECT_EQ(call(app, 4, "mcp.close", chan_params(kChan)), null_reply(4));
  EXPECT_TRUE(helper.closed());  // the helper's connection ends, without a word
  EXPECT_EQ(call(app, 5, "mcp.close", chan_params(kChan)), null_reply(5));
}

TEST(HostMcp, HelperGoingTellsTheOwnerAndANewHelperMayAttach) {
  DaemonProc d;
  Conn app = d.connect();
  EXPECT_EQ(call(app, 1, "mcp.open", chan_params(kChan)), null_reply(1));
  {
    Conn helper = d.connect();
    EXPECT_EQ(call(helper, 1, "mcp.attach", chan_params(kChan)), null_reply(1));
  }
  EXPECT_EQ(app.line(), closed_note(kChan));
  Conn helper2 = d.connect();
  EXPECT_EQ(call(helper2, 1, "mcp.attach", chan_params(kChan)), null_reply(1));
}

TEST(HostMcp, OwnerGoingWithoutKeepEndsTheHelper) {
  DaemonProc d;
  Conn helper = d.connect();
  {
    Conn app = d.connect();
    EXPECT_EQ(call(app, 1, "mcp.open", chan_params(kChan)), null_reply(1));
    EXPECT_EQ(call(helper, 1, "mcp.attach", chan_params(kChan)), null_reply(1));
  }
  EXPECT_TRUE(helper.closed());
  Conn app2 = d.connect();
  EXPECT_EQ(call(app2, 1, "mcp.open", chan_params(kChan)), null_reply(1));
}

TEST(HostMcp, KeptChannelQueuesAndIsTakenOverInOrder) {
  DaemonProc d;
  Conn helper = d.connect();
  Conn app = d.connect();
  EXPECT_EQ(call(app, 1, "mcp.open", chan_params(kChan, true)), null_reply(1));
  EXPECT_EQ(call(helper, 1, "mcp.attach", chan_params(kChan)), null_reply(1));
  // The daemon ends the connection only after it has closed the client.
  app.shut_write();
  ASSERT_TRUE(app.closed());
  std::string batch;
  for (int i = 0; i < 300; ++i)
    batch += notification("mcp.line", line_params(kChan, std::to_string(i)));
  helper.send(batch);
  helper.send(hello(2));  // answered after the lines above were handled
  ASSERT_TRUE(helper.line());
  Conn app2 = d.connect();
  EXPECT_EQ(call(app2, 10, "mcp.open", chan_params(kChan, false)),
            invalid(10, "That channel is already open"));
  app2.send(request(11, "mcp.open", chan_params(kChan, true)));
  for (int i = 44; i < 300; ++i) {
    ASSERT_EQ(app2.line(), out_note("mcp.out", kChan, std::to_string(i)));
  }
  EXPECT_EQ(app2.line(), null_reply(11));
  helper.send(notification("mcp.line", line_params(kChan, "live")));
  EXPECT_EQ(app2.line(), out_note("mcp.out", kChan, "live"));
}

// A take-over answers null after the lines that waited. The new owner is
// told of a helper only when one was attached at the take-over and left
// during it (after its lines); a kept channel without a helper is taken over
// without a word of one.
TEST(HostMcp, TakeOverTellsOfAHelperOnlyWhenOneLeftDuringIt) {
  enum class Helper { None, Stays, LeavesDuringTakeOver };
  const std::pair<Helper, const char*> cases[] = {
      {Helper::None, "no helper"},
      {Helper::Stays, "a helper that stays"},
      {Helper::LeavesDuringTakeOver, "a helper that leaves during the take-over"},
  };
  // Lines enough to hold the take-over on the new owner's budget until it reads.
  constexpr int kLines = 256;
  const std::string text(64u << 10, 'w');
  for (const auto& [helper_case, name] : cases) {
    SCOPED_TRACE(name);
    DaemonProc d;
    Conn helper = d.connect();
    {
      Conn app = d.connect();
      EXPECT_EQ(call(app, 1, "mcp.open", chan_params(kChan, true)), null_reply(1));
      if (helper_case != Helper::None) {
        EXPECT_EQ(call(helper, 1, "mcp.attach", chan_params(kChan)), null_reply(1));
      }
      app.shut_write();
      ASSERT_TRUE(app.closed());  // closed by the daemon once it has read the end
    }
    int lines = 0;
    if (helper_case != Helper::None) {
      lines = kLines;
      std::string batch;
      for (int i = 0; i < lines; ++i) batch += notification("mcp.line", line_params(kChan, text));
      ASSERT_TRUE(helper.send(batch + hello(2)));
      ASSERT_TRUE(helper.line());  // answered once the lines have been handled
    }

    Conn next = d.connect();
    ASSERT_TRUE(next.send(request(10, "mcp.open", chan_params(kChan, true))));
    if (helper_case == Helper::LeavesDuringTakeOver) {
      // The take-over has begun (its first lines arrive) and waits for the
      // new owner to read; meanwhile the helper leaves.
      pollfd p{next.fd(), POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 10000), 1);
      helper.shut_write();
      ASSERT_TRUE(helper.closed());
    }
    for (int i = 0; i < lines; ++i) {
      ASSERT_EQ(next.line(), out_note("mcp.out", kChan, text)) << i;
    }
    if (helper_case == Helper::LeavesDuringTakeOver) {
      EXPECT_EQ(next.line(), closed_note(kChan));
    }
    EXPECT_EQ(next.line(), null_reply(10));
    // Nothing else came: the next line is this answer.
    ASSERT_TRUE(next.send(hello(11)));
    EXPECT_THAT(next.line().value_or(""), ::testing::StartsWith(R"({"jsonrpc":"2.0","id":11,)"));
  }
}

TEST(HostMcp, HelperLeavingADetachedChannelErasesIt) {
  DaemonProc d;
  Conn helper = d.connect();
  Conn app = d.connect();
  EXPECT_EQ(call(app, 1, "mcp.open", chan_params(kChan, true)), null_reply(1));
  EXPECT_EQ(call(helper, 1, "mcp.attach", chan_params(kChan)), null_reply(1));
  // Owner first (the channel is detached), then the helper; the daemon ends
  // each connection only after it has closed the client.
  app.shut_write();
  ASSERT_TRUE(app.closed());
  helper.shut_write();
  ASSERT_TRUE(helper.closed());
  Conn app2 = d.connect();
  EXPECT_EQ(call(app2, 1, "mcp.open", chan_params(kChan)), null_reply(1));
}

// --- the helper subcommand ---

// `grace_ms`: how long the helper's output may take nothing once its
// channel has ended; its own default when empty.
Child start_helper(const std::string& home, const std::string& chan,
                   const std::string& grace_ms = "") {
  RunOptions o;
  o.argv = {program("korvat-host"), "mcp", "--channel", chan};
  o.env_set = {{"HOME", home}};
  if (!grace_ms.empty()) o.env_set["KORVAT_MCP_OUTPUT_GRACE_MS"] = grace_ms;
  return Child(o);
}

RunResult run_helper(const std::string& home, const std::string& chan) {
  RunOptions o;
  o.argv = {program("korvat-host"), "mcp", "--channel", chan, "ignored"};
  o.env_set = {{"HOME", home}};
  return run(o);
}

TEST(HostMcpHelper, ErrorLinesAndStatuses) {
  TempDir nobody;
  auto r = run_helper(nobody.path(), kChan);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "korvat-host mcp: Pelmora isn't connected to this host (No such file or directory "
            "(os error 2))\n");

  DaemonProc d;
  r = run_helper(d.home(), kChan);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "korvat-host mcp: No such channel: Pelmora didn't open it, or it closed\n");
  r = run_helper(d.home(), "not\"a channel");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "korvat-host mcp: That isn't a channel id\n");

  Conn app = d.connect(), first = d.connect();
  EXPECT_EQ(call(app, 1, "mcp.open", chan_params(kChan)), null_reply(1));
  EXPECT_EQ(call(first, 1, "mcp.attach", chan_params(kChan)), null_reply(1));
  r = run_helper(d.home(), kChan);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "korvat-host mcp: That channel already has its server\n");
  EXPECT_EQ(r.out, "");
}

TEST(HostMcpHelper, RelaysBothWaysAndEndsWithItsInput) {
  DaemonProc d;
  Conn app = d.connect();
  EXPECT_EQ(call(app, 1, "mcp.open", chan_params(kChan)), null_reply(1));
  Child helper = start_helper(d.home(), kChan);
  // Input is only read after the attach, so this line proves the helper is in.
  helper.write(
      "first\r\n\n\r\n\xff"
      "bad\n");
  EXPECT_EQ(app.line(), out_note("mcp.out", kChan, "first"));
  EXPECT_EQ(app.line(), out_note("mcp.out", kChan,
                                 "\xef\xbf\xbd"
                                 "bad"));
  app.send(notification("mcp.in", line_params(kChan, "{\\\"jsonrpc\\\":\\\"2.0\\\"}")));
  EXPECT_EQ(helper.read_line(), "{\"jsonrpc\":\"2.0\"}");
  helper.write("last without newline");
  helper.close_stdin();
  EXPECT_EQ(app.line(), out_note("mcp.out", kChan, "last without newline"));
  EXPECT_EQ(app.line(), closed_note(kChan));
  EXPECT_EQ(helper.wait(), 0);
}

// The daemon takes no message over 32 MiB with its line feed, and escaping
// makes the helper's mcp.line longer than the agent's line. A line that would
// pass that as a message is never sent: the helper ends with status 1 and
// says why, after the lines before it reached the application. A line that
// just fits goes through whole.
TEST(HostMcpHelper, ALineTooLongForTheChannelEndsTheHelperWithAnError) {
  constexpr size_t kLimit = 33554432;
  // The message of a line, less the line itself.
  const size_t frame = notification("mcp.line", line_params(kChan, "")).size();
  struct Case {
    const char* name;
    std::string line;
    bool fits;
  };
  std::string quoted;
  for (size_t i = 0; i < (10u << 20); ++i) quoted += "\\\"";  // 20 MiB, 40 MiB escaped
  const Case cases[] = {
      {"a message of exactly the limit", std::string(kLimit - frame, 'x'), true},
      {"one byte more", std::string(kLimit - frame + 1, 'x'), false},
      {"escapes doubling a 20 MiB line", std::move(quoted), false},
      {"a line over 32 MiB as read", std::string(kLimit + 1, 'x'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonProc d;
    Conn app = d.connect();
    EXPECT_EQ(call(app, 1, "mcp.open", chan_params(kChan)), null_reply(1));
    Child helper = start_helper(d.home(), kChan);
    try {
      helper.write("before\n" + c.line + "\nafter\n");
    } catch (const std::runtime_error&) {
      // The helper may end before it has taken all of it.
    }
    EXPECT_EQ(app.line(30s), out_note("mcp.out", kChan, "before"));
    if (c.fits) {
      auto l = app.line(30s);
      EXPECT_TRUE(l && *l == out_note("mcp.out", kChan, c.line))
          << "the long line did not arrive whole";
      EXPECT_EQ(app.line(30s), out_note("mcp.out", kChan, "after"));
      helper.close_stdin();
      EXPECT_EQ(app.line(), closed_note(kChan));
      EXPECT_EQ(helper.wait(), 0);
      EXPECT_EQ(helper.read_stderr_all(), "");
    } else {
      EXPECT_EQ(app.line(30s), closed_note(kChan));  // not "after": nothing is sent past the line
      EXPECT_EQ(helper.wait(30s), 1);
      EXPECT_EQ(helper.read_stderr_all(),
                "korvat-host mcp: the agent wrote a line too long for the channel (a message "
                "holds at most 33554432 bytes)\n");
    }
  }
}

TEST(HostMcpHelper, EndsWithStatusZeroWhenTheApplicationClosesTheChannel) {
  DaemonProc d;
  Conn app = d.connect();
  EXPECT_EQ(call(app, 1, "mcp.open", chan_params(kChan)), null_reply(1));
  Child helper = start_helper(d.home(), kChan);
  helper.write("hi\n");
  EXPECT_EQ(app.line(), out_note("mcp.out", kChan, "hi"));
  EXPECT_EQ(call(app, 2, "mcp.close", chan_params(kChan)), null_reply(2));
  EXPECT_EQ(helper.wait(), 0);
  EXPECT_EQ(helper.read_stderr_all(), "");
}

// An agent that stops reading must not keep the helper once its channel
// connection is gone: the helper ends with its error line and status 1.
TEST(HostMcpHelper, EndsWhenItsConnectionEndsWhileTheAgentIsNotReading) {
  DaemonProc d;
  Conn app = d.connect();
  EXPECT_EQ(call(app, 1, "mcp.open", chan_params(kChan)), null_reply(1));
  Child helper = start_helper(d.home(), kChan, "300");
  helper.write("in\n");
  ASSERT_EQ(app.line(), out_note("mcp.out", kChan, "in"));
  // Far more than the helper's output pipe and its socket hold together.
  const std::string chunk(16 * 1024, 'x');
  for (int i = 0; i < 128; ++i) {
    ASSERT_TRUE(app.send(notification("mcp.in", line_params(kChan, chunk))));
  }
  ASSERT_EQ(::kill(d.child().pid(), SIGKILL), 0);
  EXPECT_EQ(helper.wait(), 1);
  EXPECT_EQ(helper.read_stderr_all(),
            "korvat-host mcp: the channel ended while the agent wasn't reading its output\n");
}

// The application sends its last lines and closes the channel while the
// agent isn't reading; the agent comes back to read a moment later.
// Everything the helper held still reaches it, in order, and it ends well.
TEST(HostMcpHelper, WritesWhatItHoldsAfterTheChannelCloses) {
  DaemonProc d;
  Conn app = d.connect();
  EXPECT_EQ(call(app, 1, "mcp.open", chan_params(kChan)), null_reply(1));
  Child helper = start_helper(d.home(), kChan);
  helper.write("in\n");
  ASSERT_EQ(app.line(), out_note("mcp.out", kChan, "in"));
  // More than the helper's output pipe holds, less than its connection does.
  auto text = [](int i) {
    return std::to_string(i) + ":" + std::string(1000, static_cast<char>('a' + i % 26));
  };
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(app.send(notification("mcp.in", line_params(kChan, text(i)))));
  }
  EXPECT_EQ(call(app, 2, "mcp.close", chan_params(kChan)), null_reply(2));
  // The agent comes back to read half a second later; the helper waits.
  EXPECT_FALSE(helper.wait(500ms)) << "left before the agent read what it held";
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(helper.read_line(5s).value_or("<none>"), text(i)) << i;
  }
  EXPECT_EQ(helper.wait(), 0);
  EXPECT_EQ(helper.read_stderr_all(), "");
}

// The grace counts from the channel's end, and from each write the agent
// took: an agent that takes nothing for it ends the helper, not sooner.
TEST(HostMcpHelper, GivesUpOnlyAfterTheOutputTookNothingForTheGrace) {
  DaemonProc d;
  Conn app = d.connect();
  EXPECT_EQ(call(app, 1, "mcp.open", chan_params(kChan)), null_reply(1));
  Child helper = start_helper(d.home(), kChan, "2000");
  helper.write("in\n");
  ASSERT_EQ(app.line(), out_note("mcp.out", kChan, "in"));
  const std::string chunk(16 * 1024, 'x');
  for (int i = 0; i < 64; ++i) {
    ASSERT_TRUE(app.send(notification("mcp.in", line_params(kChan, chunk))));
  }
  // Answered once every line before it was handed to the helper's connection.
  ASSERT_EQ(call(app, 2, "host.hello", R"({"protocol":1,"client_version":"t"})")
                .rfind(R"({"jsonrpc":"2.0","id":2,"result":)", 0),
            0u);
  // The channel ends at once, whatever the daemon still had for the helper.
  ASSERT_EQ(::kill(d.child().pid(), SIGKILL), 0);
  EXPECT_FALSE(helper.wait(600ms)) << "ended before its grace";
  // One line taken restarts the grace; then nothing more is read.
  ASSERT_EQ(helper.read_line(5s).value_or("<none>"), chunk);
  EXPECT_FALSE(helper.wait(600ms)) << "ended before its grace";
  EXPECT_EQ(helper.wait(10s), 1);
  EXPECT_EQ(helper.read_stderr_all(),
            "korvat-host mcp: the channel ended while the agent wasn't reading its output\n");
}

}  // namespace
}  // namespace korvat::testing

namespace korvat::testing {
namespace {

// The owner never reads while its terminal floods it with output, until the
// daemon gives up on it. Closing it must end what it owned and nothing else.
TEST(HostMcp, OwnerWhoseQueueOverflowsIsClosedWithWhatItOwns) {
  DaemonProc d;
  Conn owner = d.connect(), helper = d.connect(), other = d.connect();
  EXPECT_EQ(call(owner, 1, "mcp.open", chan_params(kChan)), null_reply(1));
  EXPECT_EQ(call(helper, 1, "mcp.attach", chan_params(kChan)), null_reply(1));
  // A terminal's output waits for its owner, so the queue is filled with
  // answers the owner never reads (more than its socket holds, too).
  int rcv = 4096;
  ::setsockopt(owner.fd(), SOL_SOCKET, SO_RCVBUF, &rcv, sizeof(rcv));
  std::string batch =
      request(2, "pty.spawn", R"({"id":"t1","argv":["yes"],"cwd":"/","cols":80,"rows":24})");
  for (int i = 0; i < 8000; ++i) batch += hello(100 + i);
  owner.send(batch);

  // The channel ends with its owner, and so does the helper's connection.
  EXPECT_TRUE(helper.closed(60s)) << "the helper's connection should end with the channel";
  EXPECT_EQ(call(other, 1, "host.hello", R"({"protocol":1,"client_version":"t"})")
                .rfind(R"({"jsonrpc":"2.0","id":1,"result":)", 0),
            0u);
  // The terminal keeps running without an owner; the channel is gone.
  EXPECT_THAT(call(other, 2, "pty.list", "null"),
              HasSubstr(R"({"alive":true,"exit_code":null,"id":"t1")"));
  EXPECT_EQ(call(other, 3, "mcp.attach", chan_params(kChan)),
            invalid(3, "No such channel: Pelmora didn't open it, or it closed"));
  EXPECT_EQ(call(other, 4, "pty.kill", R"({"id":"t1"})"), null_reply(4));
}

}  // namespace
}  // namespace korvat::testing
