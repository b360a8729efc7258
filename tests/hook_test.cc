// korvat-hook in hook mode, run as a program against a test endpoint.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "core/crypto/sha256.h"
#include "engines/testing/endpoint.h"
#include "tests/support/process.h"

namespace korvat {
namespace {

using hook::testing::answer;
using hook::testing::Endpoint;
using hook::testing::kAccepted;
using testing::RunOptions;
using testing::TempDir;

// Runs the hook as a child process with its pane id, secret and URL in the environment, then
// inspects what a local endpoint received. Where a report is due, the request is compared byte for
// byte or its event is checked; where none is due, the endpoint must have seen no connection.
// Nearly every run goes through options() and run_silent(), because the hook has to exit with 0
// and print nothing even when it refuses or fails. The secret holds a two-byte character, so
// signing has to work on its UTF-8 bytes.
constexpr char kSecret[] = "s3cr\xc3\xa9t key";

// Fixes the order and spelling of the headers as well as their values. The signature covers the
// body alone, and Content-Length counts bytes, not characters.
std::string expected_request(const std::string& path, const std::string& secret,
                             const std::string& body) {
  return "POST " + path +
         " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
         "x-korvat-signature: sha256=" +
         crypto::hmac_sha256_hex(secret, body) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         body;
}

int64_t wall_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  // Cuts to whole milliseconds: 5 s and 1,999,999 ns give 5001. A time stamp cut the same way
  // between two calls can then equal either bound but not fall outside them.
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The body's "ts" value, and the body with it replaced by "{TS}".
std::pair<int64_t, std::string> take_ts(const std::string& body) {
  size_t at = body.find("\"ts\":");
  // The -1 lies below any present-day clock reading, so a body without the field fails the
  // caller's lower bound.
  if (at == std::string::npos) return {-1, body};
  // Five is the length of "ts": with its quotes and colon. From {"ts":12,"a":1} this yields 12 and
  // {"ts":{TS},"a":1}.
  size_t start = at + 5, end = start;
  while (end < body.size() &&
         (std::isdigit(static_cast<unsigned char>(body[end])) || body[end] == '-'))
    ++end;
  int64_t ts = std::stoll(body.substr(start, end - start));
  return {ts, body.substr(0, start) + "{TS}" + body.substr(end)};
}

class HookTest : public ::testing::Test {
 protected:
  // A complete, valid setup. Tests that need a broken one change the returned value before running
  // it.
  RunOptions options(std::vector<std::string> args, const std::string& url) {
    RunOptions o;
    o.argv = {testing::program("korvat-hook")};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env_set = {{"KORVAT_PANE_ID", "pane-1"},
                 {"KORVAT_STATUS_SECRET", kSecret},
                 {"KORVAT_STATUS_URL", url}};
    return o;
  }

  // Runs the hook, which must end at once with status 0 and print nothing.
  void run_silent(const RunOptions& o, const std::string& input = "") {
    auto r = testing::run(o, input, std::chrono::seconds(20));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }

  // Lies in the fixture's own folder, and each test gets a new fixture, so tests don't meet at one
  // socket path.
  std::string socket_path() { return dir_ / "status.sock"; }

  TempDir dir_;
};

// One run of the hook: arguments, standard input and pane id going in, and the body that must come
// out.
struct MappedCase {
  std::vector<std::string> args;
  std::string input;
  std::string pane_id;
  std::string body;  // with {TS} for the time stamp
};

TEST_F(HookTest, EachMappedCallbackSendsExactSignedBytes) {
  const std::string ts_field = R"("ts":{TS})";
  // The pane and payload arrive as finished JSON text, quotes and escapes included, while the
  // event gets its quotes here. An empty pane literal with "done" and "{}" gives
  // {"v":1,"pane_id":"","event":"done","ts":{TS},"payload":{}}.
  auto body = [&](const std::string& pane, const std::string& event, const std::string& payload) {
    return R"({"v":1,"pane_id":)" + pane + R"(,"event":")" + event + "\"," + ts_field +
           R"(,"payload":)" + payload + "}";
  };
  // An event named in the input wins over the argument: PreToolUse with an input naming Stop
  // reports "done". The argument counts when the input is empty, isn't JSON or names no event.
  // Prompt text and file content must not be sent on; a prompt shows up only as true.
  const MappedCase cases[] = {
      {{"claude", "UserPromptSubmit"},
       R"({"session_id":"abc","transcript_path":"/h/t.jsonl","prompt":"hi"})",
       "pane-1",
       body(R"("pane-1")", "working",
            R"({"session_id":"abc","transcript_path":"/h/t.jsonl","prompt":true})")},
      {{"claude", "PreToolUse"},
       R"({"hook_event_name":"PreToolUse","tool_name":"Write","session_id":"s",)"
       R"("tool_input":{"file_path":"/r/a \"q\".txt","content":"x"}})",
       "pane-1",
       body(R"("pane-1")", "working",
            R"({"tool":"Write","session_id":"s","paths":["/r/a \"q\".txt"]})")},
      {{"claude", "PreToolUse"},
       R"({"tool_name":"Bash","tool_input":{"command":"ls"}})",
       "pane-1",
       body(R"("pane-1")", "working", R"({"tool":"Bash"})")},
      {{"claude", "Notification"},
       R"({"notification_type":"permission_prompt","transcript_path":""})",
       "pane-1",
       body(R"("pane-1")", "waiting", R"({"reason":"approval","transcript_path":""})")},
      {{"claude", "Notification"},
       R"({"notification_type":"elicitation_dialog"})",
       "pane-1",
       body(R"("pane-1")", "waiting", R"({"reason":"question"})")},
      {{"claude", "Notification"},
       "{}",
       "pane-1",
       body(R"("pane-1")", "waiting", R"({"reason":"input"})")},
      {{"claude", "SubagentStop"}, "{}", "pane-1", body(R"("pane-1")", "working", "{}")},
      {{"claude", "Stop"}, "not json at all", "pane-1", body(R"("pane-1")", "done", "{}")},
      {{"claude", "Stop"}, "", "pane-1", body(R"("pane-1")", "done", "{}")},
      {{"claude", "PreToolUse"},
       R"({"hook_event_name":"Stop"})",
       "pane-1",
       body(R"("pane-1")", "done", "{}")},
      {{"claude", "SessionEnd", "extra", "args"},
       "{}",
       "pane-1",
       body(R"("pane-1")", "idle", "{}")},
      {{"claude", "SessionStart"},
       R"({"session_id":"é\u0001"})",
       "pane-1",
       body(R"("pane-1")", "session", "{\"session_id\":\"\xc3\xa9\\u0001\"}")},
      {{"claude", "\xff"},
       R"({"hook_event_name":"Stop"})",
       "pane-1",
       body(R"("pane-1")", "done", "{}")},
      {{"codex",
        R"({"type":"agent-turn-complete","thread-id":"t-9","last-assistant-message":"ok"})"},
       "",
       "pane-1",
       body(R"("pane-1")", "done", R"({"session_id":"t-9"})")},
      {{"codex", R"({"type":"agent-turn-complete"})"},
       "",
       "a\"b\nc\\d\t\xe2\x80\xa6",
       body(R"("a\"b\nc\\d\t)"
            "\xe2\x80\xa6\"",
            "done", "{}")},
      {{"codex", R"({"type":"agent-turn-complete"})"}, "", "", body(R"("")", "done", "{}")},
  };
  for (const auto& c : cases) {
    // Reads the second argument unchecked, so a new case needs at least two.
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    auto ep = Endpoint::on_unix(socket_path(), answer(kAccepted));
    auto o = options(c.args, ep->url());
    o.env_set["KORVAT_PANE_ID"] = c.pane_id;
    // The two clock readings bracket the run, which bounds the time stamp without knowing it
    // beforehand.
    int64_t before = wall_ms();
    run_silent(o, c.input);
    int64_t after = wall_ms();
    std::string req = ep->request();
    size_t head_end = req.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << req;
    auto [ts, templ] = take_ts(req.substr(head_end + 4));
    EXPECT_EQ(templ, c.body);
    EXPECT_GE(ts, before);
    EXPECT_LE(ts, after);
    // With the real time stamp put back, length and signature can be computed, and the whole
    // request compared exactly.
    std::string sent_body = c.body;
    sent_body.replace(sent_body.find("{TS}"), 4, std::to_string(ts));
    EXPECT_EQ(req, expected_request("/v1/status", kSecret, sent_body));
    // The next case binds the same path, which fails while the old socket file is still there.
    ep.reset();
    ::unlink(socket_path().c_str());
  }
}

TEST_F(HookTest, PostsOverLoopbackTcpAndEndsSilentlyWhateverTheReply) {
  const std::string replies[] = {
      kAccepted,
      "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n",
      "HTTP/1.1 500 Oops\r\n\r\nlots of body",
      "not http",
      "",
  };
  for (const auto& reply : replies) {
    auto ep = Endpoint::on_tcp(answer(reply));
    run_silent(options({"codex", R"({"type":"agent-turn-complete"})"}, ep->url() + "/x"));
    // Exactly one request means that neither an error status nor a garbled or empty reply leads to
    // another try.
    EXPECT_EQ(ep->requests().size(), 1u) << reply;
  }
}

TEST_F(HookTest, SilentRefusalsMakeNoConnection) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string input;
    std::vector<std::string> unset;
    std::map<std::string, std::string> set;
  };
  // Names a usable event, so the cases that pass it can be refused only for their arguments.
  const std::string stop_input = R"({"hook_event_name":"Stop"})";
  const Case cases[] = {
      {"no pane id", {"claude", "Stop"}, "", {"KORVAT_PANE_ID"}, {}},
      {"no secret", {"claude", "Stop"}, "", {"KORVAT_STATUS_SECRET"}, {}},
      {"no url", {"codex", R"({"type":"agent-turn-complete"})"}, "", {"KORVAT_STATUS_URL"}, {}},
      {"pane id not UTF-8", {"claude", "Stop"}, "", {}, {{"KORVAT_PANE_ID", "p\xff"}}},
      {"secret not UTF-8", {"claude", "Stop"}, "", {}, {{"KORVAT_STATUS_SECRET", "\xc3"}}},
      {"no arguments", {}, "", {}, {}},
      {"agent only", {"claude"}, stop_input, {}, {}},
      {"codex without notification", {"codex"}, "", {}, {}},
      {"unknown agent", {"gemini", "Stop"}, stop_input, {}, {}},
      {"agent case", {"Claude", "Stop"}, stop_input, {}, {}},
      {"agent not UTF-8", {"claude\xff", "Stop"}, stop_input, {}, {}},
      {"unknown event", {"claude", "PostToolUse"}, "{}", {}, {}},
      {"input names unknown event", {"claude", "Stop"}, R"({"hook_event_name":"Nope"})", {}, {}},
      {"codex bad JSON", {"codex", "{not json"}, "", {}, {}},
      {"codex other type", {"codex", R"({"type":"agent-turn-completed"})"}, "", {}, {}},
      {"codex array", {"codex", R"([{"type":"agent-turn-complete"}])"}, "", {}, {}},
      {"codex not UTF-8", {"codex", "\xff"}, "", {}, {}},
  };
  auto ep = Endpoint::on_unix(socket_path(), answer(kAccepted));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = options(c.args, ep->url());
    o.env_unset = c.unset;
    // options() has already set the variable, so it must leave env_set too; env_unset deals with
    // one inherited from the test's own environment.
    for (const auto& k : c.unset) o.env_set.erase(k);
    for (const auto& [k, v] : c.set) o.env_set[k] = v;
    run_silent(o, c.input);
    EXPECT_FALSE(ep->saw_connection());
  }
}

// Refused before the input is read: the hook ends even though its standard
// input stays open and never ends.
TEST_F(HookTest, EarlyRefusalsLeaveStandardInputUnread) {
  auto ep = Endpoint::on_unix(socket_path(), answer(kAccepted));
  // The input written below does name an event, but without the event argument the hook must not
  // wait for it.
  auto no_event_name = options({"claude"}, ep->url());
  auto no_pane = options({"claude", "Stop"}, ep->url());
  no_pane.env_set.erase("KORVAT_PANE_ID");
  no_pane.env_unset = {"KORVAT_PANE_ID"};
  for (const auto* o : {&no_event_name, &no_pane}) {
    testing::Child child(*o);
    // The hook may already have ended without reading: then the write finds
    // the pipe closed, which is as good a sign as any that it stayed unread.
    try {
      child.write(R"({"hook_event_name":"Stop"})");
    } catch (const std::runtime_error&) {
    }
    // Standard input is still open here, so a hook that read to its end would run into this limit.
    EXPECT_EQ(child.wait(std::chrono::seconds(10)), 0);
  }
  EXPECT_FALSE(ep->saw_connection());
}

TEST_F(HookTest, BadUrlsAndMissingEndpointsEndSilently) {
  // The second path has 121 bytes, more than the 108 that a Unix socket address holds on Linux.
  // Only status and silence are checked here.
  const std::string urls[] = {
      "unix://" + (dir_ / "missing.sock"),
      "unix:///" + std::string(120, 'x'),
      "http://10.0.0.1:80",
      "http://localhost:80",
      "ftp://127.0.0.1:21",
      "",
  };
  for (const auto& url : urls) {
    run_silent(options({"codex", R"({"type":"agent-turn-complete"})"}, url));
  }
}

TEST_F(HookTest, InputBeyondOneMebibyteIsDrainedAndOnlyItsStartDecoded) {
  auto ep = Endpoint::on_unix(socket_path(), answer(kAccepted));
  const size_t mib = 1024 * 1024;
  // A complete value padded to exactly 1 MiB, then bytes that would spoil it.
  std::string value = R"({"hook_event_name":"SessionEnd"})";
  // The value takes 32 bytes, so 1,048,544 spaces bring it to exactly 1 MiB. The garbage starts at
  // the first byte past the limit.
  std::string fits =
      value + std::string(mib - value.size(), ' ') + "garbage" + std::string(mib, 'g');
  // A value that runs past the first MiB doesn't decode: the argument names the event.
  std::string spills = R"({"hook_event_name":"SessionEnd","x":")" + std::string(mib, 'a') + "\"}";
  run_silent(options({"claude", "Stop"}, ep->url()), fits);
  run_silent(options({"claude", "Stop"}, ep->url()), spills);
  auto reqs = ep->requests();
  ASSERT_EQ(reqs.size(), 2u);
  // "idle" comes from the SessionEnd in the input, "done" from the Stop argument, so the two
  // results show which source was used.
  EXPECT_NE(reqs[0].find(R"("event":"idle")"), std::string::npos);
  EXPECT_NE(reqs[1].find(R"("event":"done")"), std::string::npos);
}

TEST_F(HookTest, RunsAsHookUnderAnyNameButPelmora) {
  auto ep = Endpoint::on_unix(socket_path(), answer(kAccepted));
  auto o = options({"codex", R"({"type":"agent-turn-complete"})"}, ep->url());
  // This name merely begins with pelmora, so choosing the mode by prefix would fail here.
  o.arg0 = "/usr/bin/pelmora-hook";
  run_silent(o);
  EXPECT_EQ(ep->requests().size(), 1u);
}

// A listener whose queue is full must not hold the hook past its time-out.
TEST_F(HookTest, FullListenQueueDoesNotHoldTheHook) {
  std::string path = socket_path();
  sys::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // Nothing ever accepts on this socket. Even a backlog of 0 lets Linux queue a connection, hence
  // the fillers below.
  ASSERT_EQ(::listen(listener.get(), 0), 0);
  std::vector<sys::UniqueFd> fillers;
  for (int i = 0; i < 64; ++i) {
    // Non-blocking, so that connecting to a full queue fails at once instead of hanging the test.
    // The successful ones are kept open to hold their places.
    sys::UniqueFd c(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (::connect(c.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) break;
    fillers.push_back(std::move(c));
  }
  // Fewer than 64 proves that the loop ended on a refused connection, so the queue really is full.
  ASSERT_LT(fillers.size(), 64u);
  testing::Child child(options({"claude", "Stop"}, "unix://" + path));
  // The hook reads its input before reporting, so it needs the end of input to get as far as
  // connecting.
  child.close_stdin();
  EXPECT_EQ(child.wait(std::chrono::seconds(10)), 0);
  EXPECT_EQ(child.read_all(std::chrono::seconds(1)), "");
}

}  // namespace
}  // namespace korvat
