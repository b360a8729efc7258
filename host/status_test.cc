/*
 * Tests the status endpoint at three levels: reading a request from a socket, finding the pane id
 * in its body, and passing the body on to the client that owns the pane's terminal. Requests are
 * raw bytes written to one end of a socket pair while the code under test reads the other.
 * Forwarding is checked through the clients' output queues, filled in a daemon whose state the
 * test sets up by hand. The last test runs a whole connection and compares the reply byte for
 * byte.
 */
#include "host/status.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "core/sys/io.h"
#include "core/text/base64.h"
#include "host/daemon.h"
#include "host/dispatch.h"
#include "host/terminals_record.h"

namespace korvat::status {
namespace {

using namespace std::chrono_literals;

// Short limits keep the stall tests quick: 200 ms for a single wait, 1000 ms for the request as a
// whole.
const Limits kFast{std::chrono::milliseconds(200), std::chrono::milliseconds(1000)};

struct Pair {
  sys::UniqueFd ours, theirs;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ours.reset(fds[0]);
    theirs.reset(fds[1]);
  }
};

// Sends `bytes` (then ends the sending side when `close` is set) and reads.
std::optional<StatusRequest> read_from(const std::string& bytes, bool close = true) {
  Pair p;
  // Nothing reads until this returns, so the whole request has to fit in the socket's buffer.
  EXPECT_TRUE(sys::write_all(p.ours.get(), bytes).has_value());
  // Only the sending side ends. Without it the reader meets silence rather than end of stream,
  // since `p` stays open until the read returns.
  if (close) ::shutdown(p.ours.get(), SHUT_WR);
  return read_request(p.theirs.get(), kFast);
}

// Each header brings its own CRLF; the one added here is the blank line that ends them.
// Content-Length is left to the caller, so that a case can state a wrong one.
std::string post(const std::string& headers, const std::string& body) {
  return "POST /v1/status HTTP/1.1\r\n" + headers + "\r\n" + body;
}

TEST(StatusRequest, AcceptedForms) {
  auto r = read_from(post("Content-Length: 5\r\nX-Korvat-Signature:  abc \r\n", "hello"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "hello");
  EXPECT_EQ(r->signature, "abc");

  // Header names match in any case, a leading plus is accepted, and the later of two signatures
  // wins.
  r = read_from(
      post("content-length: +3\r\nx-korvat-signature: a\r\nX-KORVAT-SIGNATURE: b\r\n", "xyz"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "xyz");
  EXPECT_EQ(r->signature, "b");

  r = read_from(post(": ignored\r\nHost: x\r\n", ""));  // empty name ignored, no length
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "");
  EXPECT_EQ(r->signature, std::nullopt);

  // The largest body accepted; one of 4097 bytes is among the refused forms.
  r = read_from(post("Content-Length: 4096\r\n", std::string(4096, 'b')));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body.size(), 4096u);

  // Headers end at the end of the connection, too; the body only counts to the length.
  r = read_from("POST /v1/status HTTP/1.0\nContent-Length: 0");
  ASSERT_TRUE(r.has_value());
  r = read_from(post("Content-Length: 2\r\n", "abMORE"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "ab");
}

TEST(StatusRequest, RefusedForms) {
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer holds.
  const std::vector<std::string> cases = {
      "",
      "GET /v1/status HTTP/1.1\r\n\r\n",
      "POST /v1/run HTTP/1.1\r\n\r\n",
      "POST /v1/statusx HTTP/1.1\r\n\r\n",
      "POST /v1/status\r\n\r\n",
      "POST /v1/status \xff\r\n\r\n",
      post("Content-Length: 4097\r\n", std::string(4097, 'b')),
      post("Content-Length: -1\r\n", ""),
      post("Content-Length: 5x\r\n", "hello"),
      post("Content-Length:\r\n", ""),
      post("Content-Length: +\r\n", ""),
      post("Content-Length: 18446744073709551616\r\n", ""),
      post("NoColonHere\r\n", ""),
      post("X-Bad: \xc3\r\n", ""),
      post("Content-Length: 10\r\n", "short"),
      "POST /v1/status " + std::string(kMaxLine, 'a') + "\r\n\r\n",
      post("X-Long: " + std::string(kMaxLine, 'a') + "\r\n", ""),
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(read_from(c).has_value()) << testing::PrintToString(c.substr(0, 60));
  }
  std::string many;
  // Each line is 7 + 4000 + 2 = 4009 bytes, so the headers come to 80180 bytes.
  for (int i = 0; i < 20; ++i) many += "X-Pad: " + std::string(4000, 'p') + "\r\n";
  EXPECT_FALSE(read_from(post(many, "")).has_value());
}

TEST(StatusRequest, StalledSenderTimesOut) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(read_from("POST /v1/status HTTP/1.1\r\nContent-Le", /*close=*/false).has_value());
  // Stalls inside the body, with 2 of 5 bytes sent; the call before stalls inside a header.
  EXPECT_FALSE(read_from(post("Content-Length: 5\r\n", "ab"), /*close=*/false).has_value());
  // A sender trickling one byte per wait still meets the overall deadline.
  Pair p;
  // Gaps of 100 ms stay under the 200 ms wait, and 30 of them outlast the 1000 ms total, so only
  // the overall deadline can end the read. MSG_NOSIGNAL turns a send to a closed peer into an
  // error instead of a fatal SIGPIPE.
  std::thread trickle([&] {
    for (int i = 0; i < 30 && ::send(p.ours.get(), "X", 1, MSG_NOSIGNAL) == 1; ++i) {
      std::this_thread::sleep_for(100ms);
    }
    ::shutdown(p.ours.get(), SHUT_RDWR);
  });
  EXPECT_FALSE(read_request(p.theirs.get(), kFast).has_value());
  ::shutdown(p.theirs.get(), SHUT_RDWR);
  // The thread uses `p` by reference, so it must end before `p` does; the shutdown above makes its
  // next send fail.
  trickle.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Claim, PaneIdFromObjectOrOneStringArray) {
  // An empty id still counts as a claim, unlike nullopt. The last body is 12 + 4090 + 2 = 4104
  // bytes, over the 4096 a request may carry.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"({"v":1,"pane_id":"p1","event":"working"})", "p1"},
      {" \t\r\n[\"p2\"]\n", "p2"},
      {R"({"pane_id":""})", ""},
      {R"({"pane_id":"a","pane_id":"b"})", std::nullopt},
      {R"({"pane_id":5})", std::nullopt},
      {R"({"PANE_ID":"x"})", std::nullopt},
      {R"(["a","b"])", std::nullopt},
      {R"([5])", std::nullopt},
      {R"({"pane_id":"x"} x)", std::nullopt},
      {"", std::nullopt},
      {"\"p\"", std::nullopt},
      {"{\"pane_id\":\"" + std::string(4090, 'a') + "\"}", std::nullopt},
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(claim_pane_id(body), want) << body.substr(0, 40);
}

TEST(Forward, OnlyToTheOwnerOfThePanesTerminal) {
  daemon::Daemon d("/tmp", std::nullopt, 600, dispatch::Table{});
  auto q1 = std::make_shared<daemon::OutQueue>();
  auto q2 = std::make_shared<daemon::OutQueue>();
  {
    auto l = d.lock();
    d.state().clients[1] = daemon::Client{q1};
    d.state().clients[2] = daemon::Client{q2};
    auto owned = std::make_shared<terminals::Terminal>();
    owned->owner = 2;
    d.state().terminals["pane-a"] = owned;
    d.state().terminals["pane-b"] = std::make_shared<terminals::Terminal>();  // no owner
  }
  std::string body = R"({"pane_id":"pane-a","event":"done"})";
  // Of the four calls, the first and last name pane-a and reach client 2. An unowned pane and an
  // unknown one reach nobody.
  forward_status(d, body, "sig");
  forward_status(d, R"({"pane_id":"pane-b"})", std::nullopt);
  forward_status(d, R"({"pane_id":"nobody"})", std::nullopt);
  forward_status(d, R"(["pane-a"])", std::nullopt);
  // A closed queue still gives out what it holds, then nullopt, so the final pops prove nothing
  // else was sent.
  q1->close_sender();
  q2->close_sender();
  EXPECT_EQ(q1->pop(), std::nullopt);
  EXPECT_EQ(q2->pop(), R"({"jsonrpc":"2.0","method":"status.event","params":{"body_b64":")" +
                           text::base64_encode(body) + R"(","signature":"sig"}})" + "\n");
  EXPECT_EQ(q2->pop(), R"({"jsonrpc":"2.0","method":"status.event","params":{"body_b64":")" +
                           text::base64_encode(R"(["pane-a"])") + R"(","signature":null}})" + "\n");
  EXPECT_EQ(q2->pop(), std::nullopt);
}

TEST(Endpoint, RepliesExactBytesAndClosesAfterOneRequest) {
  daemon::Daemon d("/tmp", std::nullopt, 600, dispatch::Table{});
  for (auto [req, want] : {std::pair{post("Content-Length: 0\r\n", ""), kAccepted},
                           std::pair{std::string("POST /v1/run HTTP/1.1\r\n\r\n"), kRefused}}) {
    Pair p;
    // The request goes out twice, yet exactly one reply may come back.
    ASSERT_TRUE(sys::write_all(p.ours.get(), req + req).has_value());
    handle_connection(d, std::move(p.theirs), kFast);
    EXPECT_EQ(sys::read_to_end(p.ours.get()).value(), want);
  }
  EXPECT_EQ(kAccepted.size(), 63u);
  EXPECT_EQ(kRefused.size(), 66u);
}

}  // namespace
}  // namespace korvat::status
