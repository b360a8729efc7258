/*
 * Drives serve() end to end over two pipes: Harness runs it on a thread, feeds request lines into
 * one pipe and reads answer lines from the other, while FakeHandler plays the program behind the
 * protocol. Most tests initialize the session first, because ordinary requests are refused until
 * then, and afterwards compare the JSON that comes back. Answers are taken in order of arrival, so
 * a test with several requests in flight compares ids instead. The handler has to be declared
 * before the harness, whose destructor joins the thread that still uses it.
 */
#include "tasks/mcp/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "core/sys/fd.h"
#include "core/sys/io.h"

namespace korvat::mcp {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// A handler whose tool calls named "block" wait until released.
class FakeHandler : public Handler {
 public:
  // Has no protocolVersion member; the negotiation test finds one in the answer because serve()
  // adds it.
  Json info() const override {
    return {{"capabilities", {{"tools", Json::object()}}},
            {"serverInfo", {{"name", "fake"}, {"version", "1"}}}};
  }
  // Oldest first, as Handler requires. The default below is one of these, so a client that asked
  // for something else is still answered with a supported version.
  std::vector<std::string> supported_versions() const override {
    return {"2025-03-26", "2025-06-18", "2025-11-25"};
  }
  std::string default_version() const override { return "2025-11-25"; }
  Json list_tools() const override { return {{"tools", Json::array()}}; }
  Json list_resource_templates() const override { return {{"resourceTemplates", Json::array()}}; }

  // A "block" call counts itself as running and then sleeps on the condition variable, which gives
  // up the mutex, so other calls can enter and be counted too. It holds the mutex again when it
  // wakes, so the decrement is guarded as well.
  RpcResult<Json> call_tool(const std::string& name, const json::Value& args) override {
    if (name == "block") {
      std::unique_lock lock(mu_);
      ++running_;
      // A high-water mark: it keeps the largest overlap seen even after calls have finished.
      max_running_ = std::max(max_running_, running_);
      // Has to be notify_all: the test thread in wait_running() and the blocked calls share one
      // condition variable, and a single wake-up could go to a blocked call that just sleeps on.
      cv_.notify_all();
      cv_.wait(lock, [this] { return released_; });
      --running_;
    }
    if (name == "throw") throw std::runtime_error("boom");
    // Echoes the name and the number of argument members, so a test can tell from the answer what
    // reached the handler.
    return Json{{"name", name}, {"members", args.members.size()}};
  }
  RpcResult<Json> read_resource(const std::string& uri) override {
    if (uri == "missing") return tl::unexpected(RpcError{kResourceNotFound, "gone", {}});
    return Json{{"uri", uri}};
  }

  // Stays in force: released_ is never set back, so later "block" calls pass straight through.
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Returns false after 10 seconds rather than hanging the test when fewer than n calls ever
  // start.
  bool wait_running(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return running_ >= n; });
  }
  int max_running() {
    std::lock_guard lock(mu_);
    return max_running_;
  }

 private:
  // Guards the three fields below, which pool threads and the test thread both touch.
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  int max_running_ = 0;
  bool released_ = false;
};

// Runs serve() on a thread over two pipes.
class Harness {
 public:
  explicit Harness(Handler& handler, size_t max_line_bytes = 64u << 20) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    in_r_.reset(in[0]);
    in_w_.reset(in[1]);
    out_r_.reset(out[0]);
    out_w_.reset(out[1]);
    ServeOptions options;
    options.in_fd = in_r_.get();
    options.out_fd = out_w_.get();
    options.max_line_bytes = max_line_bytes;
    // The options are captured by value because the local is gone once the constructor returns;
    // the handler is captured by reference and must outlive the thread.
    thread_ = std::thread([this, &handler, options] {
      result_ = serve(handler, options);
      // Closes the only write end of the answer pipe, so a read() after serve() has returned sees
      // the end of the stream at once instead of waiting out its timeout.
      out_w_.reset();
    });
  }
  // Ending the input first is what lets serve() return; joining before that would wait forever.
  ~Harness() {
    close_input();
    if (thread_.joinable()) thread_.join();
  }

  void send_line(const std::string& line) { ASSERT_TRUE(sys::write_all(in_w_.get(), line + "\n")); }
  void send_raw(const std::string& bytes) { ASSERT_TRUE(sys::write_all(in_w_.get(), bytes)); }
  void send(const Json& msg) { send_line(msg.dump()); }
  void close_input() { in_w_.reset(); }

  // Returns the next answer line, or nothing on timeout, poll failure or end of stream. The
  // deadline is fixed up front, so answers arriving in pieces can't stretch the total wait.
  std::optional<Json> read(std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // One chunk may carry several lines or part of one, so the buffer is searched before the
      // pipe is polled; otherwise a line already received could wait for bytes that never come.
      auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return Json::parse(line);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_r_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      auto chunk = sys::read_some(out_r_.get(), 65536);
      if (!chunk || chunk->empty()) return std::nullopt;
      buffer_ += *chunk;
    }
  }

  // Sends a request and returns its answer (nothing else may be in flight).
  Json call(const Json& request) {
    send(request);
    auto r = read();
    EXPECT_TRUE(r.has_value()) << request.dump();
    // A missing answer becomes a null value, so the caller's comparisons fail normally instead of
    // dereferencing an empty optional.
    return r.value_or(Json());
  }

  void initialize(const std::string& version = "2025-06-18") {
    call(request(0, "initialize", {{"protocolVersion", version}}));
  }

  // Joins before reading result_, which the serving thread writes without a lock. Call it once: a
  // second join on the same thread would throw.
  tl::expected<ServeOutcome, std::string> finish() {
    close_input();
    thread_.join();
    return result_;
  }

  // A null params leaves the member out altogether instead of sending "params": null.
  static Json request(Json id, const std::string& method, Json params = nullptr) {
    Json m{{"jsonrpc", "2.0"}, {"id", std::move(id)}, {"method", method}};
    if (!params.is_null()) m["params"] = std::move(params);
    return m;
  }

 private:
  sys::UniqueFd in_r_, in_w_, out_r_, out_w_;
  // Bytes received beyond the last line returned; the next read() starts with them.
  std::string buffer_;
  std::thread thread_;
  tl::expected<ServeOutcome, std::string> result_;
};

Json req(Json id, const std::string& method, Json params = nullptr) {
  return Harness::request(std::move(id), method, std::move(params));
}

TEST(ServerTest, NegotiatesTheProtocolVersion) {
  struct Case {
    std::string asked, answered;
  };
  // The three supported versions are echoed. An older one, a later one and a string that is no
  // version at all get the default, 2025-11-25.
  for (const Case& c : {Case{"2025-06-18", "2025-06-18"}, Case{"2025-03-26", "2025-03-26"},
                        Case{"2025-11-25", "2025-11-25"}, Case{"2024-11-05", "2025-11-25"},
                        Case{"2026-07-28", "2025-11-25"}, Case{"not a version", "2025-11-25"}}) {
    // Each case needs a new session, since a second initialize on the same one is refused with
    // -32600.
    FakeHandler h;
    Harness s(h);
    Json r = s.call(req(1, "initialize", {{"protocolVersion", c.asked}, {"capabilities", {}}}));
    EXPECT_EQ(r["result"]["protocolVersion"], c.answered) << c.asked;
    EXPECT_EQ(r["result"]["serverInfo"]["name"], "fake");
    EXPECT_EQ(r["id"], 1);
    EXPECT_TRUE(s.finish().has_value());
  }
}

TEST(ServerTest, AnswersQuickMethodsAndRefusesUnknownOnes) {
  FakeHandler h;
  Harness s(h);
  // Ping and discover are sent before initialize on purpose: both must work on a session not yet
  // established.
  EXPECT_EQ(s.call(req("p", "ping"))["result"], Json::object());
  Json discovered = s.call(req(2, "server/discover"));
  EXPECT_EQ(discovered["result"]["supportedVersions"],
            Json::array({"2025-03-26", "2025-06-18", "2025-11-25"}));
  EXPECT_EQ(discovered["result"]["serverInfo"]["name"], "fake");
  s.initialize();
  EXPECT_EQ(s.call(req(3, "resources/list"))["result"], (Json{{"resources", Json::array()}}));
  EXPECT_EQ(s.call(req(4, "prompts/list"))["result"], (Json{{"prompts", Json::array()}}));
  EXPECT_EQ(s.call(req(5, "completion/complete"))["result"]["completion"]["values"], Json::array());
  EXPECT_EQ(s.call(req(6, "tools/list", {{"cursor", "x"}}))["result"],
            (Json{{"tools", Json::array()}}));
  for (std::string m :
       {"prompts/get", "logging/setLevel", "resources/subscribe", "resources/unsubscribe",
        "subscriptions/listen", "tasks/get", "tasks/update", "tasks/cancel", "no/such"}) {
    Json r = s.call(req(7, m));
    EXPECT_EQ(r["error"]["code"], -32601) << m;
    EXPECT_EQ(r["error"]["message"], m);
  }
}

TEST(ServerTest, AnswersMalformedInputAsJsonRpcPrescribes) {
  FakeHandler h;
  Harness s(h);
  s.initialize();
  struct Case {
    std::string line;
    int code;
    Json id;
  };
  // Unparsable text gives -32700, JSON that is no proper request -32600, and a known method with
  // bad params -32602. The id is echoed where it is usable and is null otherwise, as for the
  // object id {}. The last case is refused because the session is already initialized.
  const Case cases[] = {
      {"{", -32700, nullptr},
      {"\xff", -32700, nullptr},
      {"[]", -32600, nullptr},
      {"42", -32600, nullptr},
      {R"({"jsonrpc":"2.0","id":1})", -32600, 1},
      {R"({"jsonrpc":"2.0","id":{},"method":"ping"})", -32600, nullptr},
      {R"({"jsonrpc":"1.0","id":2,"method":"ping"})", -32600, 2},
      {R"({"jsonrpc":"2.0","id":3,"method":7})", -32600, 3},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":[1]})", -32602, 4},
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{}})", -32602, 5},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":1}})", -32602, 6},
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"a","arguments":[]}})",
       -32602, 7},
      {R"({"jsonrpc":"2.0","id":8,"method":"resources/read","params":{}})", -32602, 8},
      {R"({"jsonrpc":"2.0","id":9,"method":"initialize","params":{"protocolVersion":"x"}})", -32600,
       9},
  };
  // All cases share one session, which also shows that a bad line doesn't end it.
  for (const auto& c : cases) {
    s.send_line(c.line);
    auto r = s.read();
    ASSERT_TRUE(r) << c.line;
    EXPECT_EQ((*r)["error"]["code"], c.code) << c.line;
    EXPECT_EQ((*r)["id"], c.id) << c.line;
  }
  // Notifications, client responses and blank lines get no answer: the next
  // line out answers the ping that follows them.
  s.send_line(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  s.send_line(R"({"jsonrpc":"2.0","method":"notifications/whatever","params":{}})");
  s.send_line(R"({"jsonrpc":"2.0","id":"srv-1","result":{}})");
  s.send_line("   ");
  EXPECT_EQ(s.call(req("after", "ping"))["id"], "after");
}

TEST(ServerTest, RefusesALineOverTheLimitAndGoesOn) {
  FakeHandler h;
  Harness s(h, 64);
  s.initialize();
  // 101 bytes without a newline against a limit of 64: the refusal has to come before the line is
  // complete.
  s.send_raw(std::string(100, ' ') + "{");
  auto refused = s.read();
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["error"]["code"], -32700);
  // The tail of the refused line must be dropped up to its newline. Were it parsed as a line of
  // its own, its error would arrive first and the id check below would fail.
  s.send_raw("\"rest of that line\"}\n");
  EXPECT_EQ(s.call(req("next", "ping"))["id"], "next");
}

TEST(ServerTest, RefusesRequestsBeforeInitializeExceptPingAndDiscover) {
  FakeHandler h;
  Harness s(h);
  // No such version is supported, yet discover answers: the version in _meta is checked only once
  // the session is initialized.
  Json meta{{"_meta", {{kProtocolVersionMetaKey, "2099-01-01"}}}};
  EXPECT_TRUE(s.call(req(1, "server/discover", meta)).contains("result"));
  EXPECT_EQ(s.call(req(2, "tools/list"))["error"]["code"], -32600);
  s.initialize();
  EXPECT_TRUE(s.call(req(3, "tools/list")).contains("result"));
}

TEST(ServerTest, ChecksTheProtocolVersionOfLaterRequests) {
  FakeHandler h;
  Harness s(h);
  s.initialize();
  Json bad{{"_meta", {{kProtocolVersionMetaKey, "2026-07-28"}}}, {"name", "x"}};
  for (std::string m : {"tools/call", "ping", "server/discover", "tools/list"}) {
    Json r = s.call(req(1, m, bad));
    EXPECT_EQ(r["error"]["code"], -32022) << m;
    EXPECT_EQ(r["error"]["message"], "Unsupported protocol version");
    EXPECT_EQ(r["error"]["data"],
              (Json{{"requested", "2026-07-28"},
                    {"supported", {"2025-03-26", "2025-06-18", "2025-11-25"}}}));
  }
  // Supported, though not the 2025-06-18 negotiated above: a later request may name any supported
  // version.
  Json good{{"_meta", {{kProtocolVersionMetaKey, "2025-03-26"}}}, {"name", "x"}};
  EXPECT_EQ(s.call(req(2, "tools/call", good))["result"]["name"], "x");
}

TEST(ServerTest, PassesArgumentsAndReportsHandlerFailures) {
  FakeHandler h;
  Harness s(h);
  s.initialize();
  // Absent and null arguments both reach the handler with 0 members; {"a": 1} arrives with 1.
  EXPECT_EQ(s.call(req(1, "tools/call", {{"name", "t"}}))["result"]["members"], 0);
  EXPECT_EQ(
      s.call(req(2, "tools/call", {{"name", "t"}, {"arguments", nullptr}}))["result"]["members"],
      0);
  EXPECT_EQ(
      s.call(req(3, "tools/call", {{"name", "t"}, {"arguments", {{"a", 1}}}}))["result"]["members"],
      1);
  EXPECT_EQ(s.call(req(4, "tools/call", {{"name", "throw"}}))["error"]["code"], -32603);
  Json missing = s.call(req(5, "resources/read", {{"uri", "missing"}}));
  EXPECT_EQ(missing["error"]["code"], -32002);
  EXPECT_EQ(missing["error"]["message"], "gone");
  EXPECT_EQ(s.call(req(6, "resources/read", {{"uri", "u"}}))["result"]["uri"], "u");
}

TEST(ServerTest, ResourceNotFoundIsInvalidParamsForLaterProtocolClients) {
  // Both are answered with 2025-11-25, so the error code must follow the version the client asked
  // for, not the one it was given.
  for (std::string version : {"2026-07-28", "2027-01-01"}) {
    FakeHandler h;
    Harness s(h);
    s.initialize(version);
    EXPECT_EQ(s.call(req(1, "resources/read", {{"uri", "missing"}}))["error"]["code"], -32602);
  }
}

TEST(ServerTest, BoundsToolCallsWhileQuickMethodsAnswer) {
  FakeHandler h;
  Harness s(h);
  s.initialize();
  // Nine calls against the default of eight tool workers. They are sent without reading, since
  // none can answer before release().
  for (int i = 0; i < 9; ++i) s.send(req(100 + i, "tools/call", {{"name", "block"}}));
  ASSERT_TRUE(h.wait_running(8));
  // Eight run, the ninth waits; quick methods and resource reads still answer.
  EXPECT_EQ(s.call(req("p", "ping"))["id"], "p");
  EXPECT_EQ(s.call(req("r", "resources/read", {{"uri", "u"}}))["id"], "r");
  EXPECT_EQ(h.max_running(), 8);
  h.release();
  // Answers may come in any order, so ids are collected in a set; nine distinct ones mean that
  // none was lost or sent twice.
  std::set<int> ids;
  for (int i = 0; i < 9; ++i) {
    auto r = s.read();
    ASSERT_TRUE(r);
    ids.insert((*r)["id"].get<int>());
  }
  EXPECT_EQ(ids.size(), 9u);
  EXPECT_EQ(h.max_running(), 8);
}

TEST(ServerTest, AnswersWorkInProgressAfterTheInputEnds) {
  FakeHandler h;
  Harness s(h);
  s.initialize();
  s.send(req(1, "tools/call", {{"name", "block"}}));
  // Makes sure the call has started before the input closes, so that the answer really comes from
  // the drain phase.
  ASSERT_TRUE(h.wait_running(1));
  s.close_input();
  h.release();
  auto r = s.read();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["id"], 1);
  auto outcome = s.finish();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->drained);
}

TEST(ServerTest, FailsWhenTheInputEndsBeforeInitialize) {
  FakeHandler h;
  Harness s(h);
  // An answered ping doesn't establish the session, so ending the input now still counts as
  // closing before initialize.
  EXPECT_TRUE(s.call(req(1, "ping")).contains("result"));
  auto outcome = s.finish();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), kClosedBeforeInitializeText);
}

TEST(ServerTest, NegotiateVersionPicksSupportedOrDefault) {
  std::vector<std::string> v{"a", "b"};
  EXPECT_EQ(negotiate_version("a", v, "b"), "a");
  EXPECT_EQ(negotiate_version("c", v, "b"), "b");
}

}  // namespace
}  // namespace korvat::mcp
