// The status endpoint of a live daemon, with terminals owned through serve.
#include <poll.h>
#include <unistd.h>

#include "core/sys/io.h"
#include "tests/host_serve_client.h"

namespace korvat::testing {
namespace {

// Replies are compared byte for byte with these two strings, so a change in header order, spelling
// or spacing fails the tests.
const std::string kAccepted =
    "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const std::string kRefused =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Sends raw bytes to the status socket and returns the whole reply.
std::string post_raw(const std::string& socket_path, const std::string& bytes,
                     bool end_input = true) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sys::UniqueFd conn(fd);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path too long for sun_path is cut short and still null-terminated, so the buffer is never
  // overrun.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
  // Failures come back as plain text that equals neither expected reply, so the caller's EXPECT_EQ
  // fails and prints the reason.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "connect failed";
  (void)sys::write_all(fd, bytes);
  // Closing only the sending half tells the daemon that no more bytes follow, while the reply can
  // still be read. Leaving it open lets a test act as a sender that stalls.
  if (end_input) ::shutdown(fd, SHUT_WR);
  return sys::read_to_end(fd).value_or("read failed");
}

std::string request(const std::string& body, const std::string& extra_headers = "") {
  // Each extra header must bring its own \r\n, because the \r\n added after them is the blank line
  // that ends the headers.
  return "POST /v1/status HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         extra_headers + "\r\n" + body;
}

TEST(HostStatus, ForwardsToTheOwnerOfThePane) {
  Host host;
  Conn& owner = host.connect();
  Conn& other = host.connect();
  ASSERT_TRUE(
      owner.call("pty.spawn", spawn_params("pane-1", {"/bin/sleep", "30"})).contains("result"));
  const std::string sock = host.status_socket();
  ASSERT_FALSE(sock.empty());

  std::string body = R"({"v":1,"pane_id":"pane-1","event":"working","ts":1,"payload":{}})";
  // The odd capitals check that the header's name is matched without regard to case.
  EXPECT_EQ(post_raw(sock, request(body, "X-Korvat-SIGNATURE: sig-1\r\n")), kAccepted);
  auto ev = owner.next("status.event");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->dump(), R"({"jsonrpc":"2.0","method":"status.event","params":{"body_b64":")" +
                            b64(body) + R"(","signature":"sig-1"}})");

  // This body has no pane_id key, only an array holding the id, and it still reaches the owner.
  // Without a signature header the field is null.
  EXPECT_EQ(post_raw(sock, request(R"(["pane-1"])")), kAccepted);
  ev = owner.next("status.event");
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["params"]["signature"], nullptr);
  EXPECT_EQ((*ev)["params"]["body_b64"], b64(R"(["pane-1"])"));

  // Well framed but naming nobody: accepted and dropped.
  EXPECT_EQ(post_raw(sock, request(R"({"pane_id":"nobody"})")), kAccepted);
  EXPECT_EQ(post_raw(sock, "POST /v1/status HTTP/1.1\r\n\r\n"), kAccepted);

  // The other client takes the terminal over and gets the next report.
  other.call("pty.attach", {{"id", "pane-1"}, {"from_seq", 0}});
  EXPECT_EQ(post_raw(sock, request(body)), kAccepted);
  ASSERT_TRUE(other.next("status.event"));
  // Checked after the new owner has its copy, so the short wait looks for a duplicate, not a late
  // report.
  EXPECT_FALSE(owner.next("status.event", 300ms));

  owner.call("pty.kill", {{"id", "pane-1"}});
  // The kill came from the former owner, yet the exit is told to the client that holds the
  // terminal now.
  ASSERT_TRUE(other.next("pty.exit"));
}

TEST(HostStatus, RefusesBadRequests) {
  Host host;
  Conn& c = host.connect();
  ASSERT_TRUE(c.call("pty.spawn", spawn_params("p", {"/bin/sleep", "30"})).contains("result"));
  const std::string sock = host.status_socket();
  // The 4097 case sends no body, so the length alone is refused. The last case promises 20 bytes
  // but ends after 15.
  const std::vector<std::string> bad = {
      "POST /v1/run HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}",
      "GET /v1/status HTTP/1.1\r\n\r\n",
      "POST /v1/status HTTP/1.1\r\nContent-Length: 4097\r\n\r\n",
      "POST /v1/status HTTP/1.1\r\nContent-Length: -2\r\n\r\n{}",
      "POST /v1/status HTTP/1.1\r\nBroken header\r\n\r\n",
      "POST /v1/status HTTP/1.1\r\nContent-Length: 20\r\n\r\n{\"pane_id\":\"p\"}",
  };
  for (const auto& b : bad) EXPECT_EQ(post_raw(sock, b), kRefused) << b;
  // A sender that stalls in the headers is refused after the read time-out.
  EXPECT_EQ(post_raw(sock, "POST /v1/status HTTP/1.1\r\nContent-", /*end_input=*/false), kRefused);
  // Still serving afterwards; nothing was forwarded for the refused ones.
  EXPECT_EQ(post_raw(sock, request(R"({"pane_id":"p"})", "Content-Length: +15\r\n")), kAccepted);
  // That request carried Content-Length twice, 15 from request() and then +15, and was accepted.
  auto ev = c.next("status.event");
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["params"]["body_b64"], b64(R"({"pane_id":"p"})"));
  // The truncated request held this same body, so only the absence of a second event shows it
  // wasn't forwarded.
  EXPECT_FALSE(c.next("status.event", 300ms));
  c.call("pty.kill", {{"id", "p"}});
  ASSERT_TRUE(c.next("pty.exit"));
}

}  // namespace
}  // namespace korvat::testing
