/*
 * Checks the HTTP client from URL text to parsed reply. Table tests call parse_url, parse_status
 * and find_head_end directly, while the Post tests run whole exchanges against Endpoint servers on
 * a Unix socket or a TCP port. Two tests use bare listeners that never accept, and go through
 * post_bounded so that a hang becomes a failure. Tests that need a socket path create their own
 * TempDir, which keeps the paths apart.
 */
#include "engines/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/un.h>

#include <future>

#include "core/sys/thread.h"
#include "engines/testing/endpoint.h"
#include "tests/support/process.h"

namespace korvat::hook {
namespace {

using std::chrono::milliseconds;
using sys::IoKind;
using testing::answer;
using testing::Endpoint;

// One URL and the exact error text it must give; a refusal must also have the kind InvalidInput.
struct UrlCase {
  std::string url;
  std::string error;  // empty: accepted
};

TEST(ParseUrl, Table) {
  // Sits on the socket path limit: a slash plus 106 letters makes 107 bytes and is accepted, a
  // slash plus all 107 makes 108 and is refused.
  const std::string p107(107, 'p');
  // The row with an embedded NUL passes its length, 15, because a plain literal would stop at the
  // NUL. The foreign addresses carry valid ports, as otherwise the syntax error would come first
  // and hide the loopback error.
  const UrlCase cases[] = {
      {"unix:///tmp/s.sock", ""},
      {"unix://rel/s.sock", ""},
      {"unix://", ""},
      {"unix:///" + p107.substr(1), ""},
      {"unix:///" + p107, "path must be shorter than SUN_LEN"},
      {std::string("unix:///tmp/a\0b", 15), "paths must not contain interior null bytes"},
      {"http://127.0.0.1:80", ""},
      {"http://127.0.0.2:8080/any/path?x", ""},
      {"http://127.255.255.254:1/", ""},
      {"http://[::1]:9000", ""},
      {"http://[::1]:9000/v1", ""},
      {"http://127.0.0.1:0080", ""},
      {"http://localhost:80", "status url"},
      {"http://127.0.0.1", "status url"},
      {"http://127.0.0.1:", "status url"},
      {"http://127.0.0.1:65536", "status url"},
      {"http://127.0.0.1:+80", "status url"},
      {"http://127.0.0.01:80", "status url"},
      {"http://127.1:80", "status url"},
      {"http://[::1]", "status url"},
      {"http://[::1]80", "status url"},
      {"http://::1:80", "status url"},
      {"http://", "status url"},
      {"http://127.0.0.1:80?q", "status url"},
      {"http://10.0.0.1:80", "status url must be loopback"},
      {"http://0.0.0.0:80", "status url must be loopback"},
      {"http://[::]:80", "status url must be loopback"},
      {"http://[::ffff:127.0.0.1]:80", "status url must be loopback"},
      {"https://127.0.0.1:80", "status url"},
      {"HTTP://127.0.0.1:80", "status url"},
      {"UNIX:///tmp/s", "status url"},
      {"unix:/", "status url"},
      {"", "status url"},
  };
  for (const auto& c : cases) {
    auto r = parse_url(c.url);
    if (c.error.empty()) {
      // The message is evaluated only when the check fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(r.has_value()) << c.url << ": " << r.error().text();
    } else {
      // Must be an ASSERT: the next lines call error(), which needs a failed result.
      ASSERT_FALSE(r.has_value()) << c.url;
      EXPECT_EQ(r.error().text(), c.error) << c.url;
      EXPECT_EQ(r.error().kind, IoKind::InvalidInput) << c.url;
    }
  }
}

TEST(ParseUrl, TcpAddressAndPort) {
  auto r = parse_url("http://127.0.0.2:8080/x");
  ASSERT_TRUE(r.has_value());
  const auto& t = std::get<TcpTarget>(*r);
  const auto* sa = reinterpret_cast<const sockaddr_in*>(&t.addr);
  EXPECT_EQ(ntohs(sa->sin_port), 8080);
  EXPECT_EQ(ntohl(sa->sin_addr.s_addr), 0x7f000002u);
  auto u = parse_url("unix://rel/s");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(std::get<UnixTarget>(*u).path, "rel/s");
}

TEST(StatusLine, Table) {
  // A status of -1 means the head must be refused. The NO-BREAK SPACE row splits its literal
  // because a hex escape swallows the hex digits after it, and 201 would join \xa0. In the \xff
  // row the bad byte becomes U+FFFD and serves as the first word, leaving 203 as the second.
  const std::pair<std::string, int> cases[] = {
      {"HTTP/1.1 202 Accepted\r\n\r\n", 202},
      {"HTTP/1.1 202 Accepted", 202},
      {"HTTP/1.1 401", 401},
      {"HTTP/1.0\t500\r\nX: y\r\n\r\n", 500},
      {"  HTTP/1.1   200   OK", 200},
      {"HTTP/1.1 +204 No", 204},
      {"HTTP/1.1\xc2\xa0"
       "201 x",
       201},  // NO-BREAK SPACE is white space
      {"\xff 203 x", 203},
      {"HTTP/1.1 65535 x", 65535},
      {"HTTP/1.1 65536 x", -1},
      {"HTTP/1.1 -1 x", -1},
      {"HTTP/1.1 2O2 x", -1},
      {"HTTP/1.1", -1},
      {"HTTP/1.1 ", -1},
      {"", -1},
      {"\r\n\r\n", -1},
  };
  for (const auto& [head, status] : cases) {
    auto r = parse_status(head);
    if (status >= 0) {
      ASSERT_TRUE(r.has_value()) << head;
      EXPECT_EQ(*r, status) << head;
    } else {
      ASSERT_FALSE(r.has_value()) << head;
      EXPECT_EQ(r.error().text(), "no status line");
      EXPECT_EQ(r.error().kind, IoKind::InvalidData);
    }
  }
}

TEST(FindHeadEnd, Table) {
  // The status line is 15 bytes and the blank line sequence 4, so the head ends at 19.
  EXPECT_EQ(find_head_end("HTTP/1.1 200 OK\r\n\r\nbody"), 19u);
  EXPECT_EQ(find_head_end("HTTP/1.1 200 OK\r\n\r\n"), 19u);
  // No blank line, so the answer is the full size: 15 + 2 + 4 = 21.
  EXPECT_EQ(find_head_end("HTTP/1.1 200 OK\r\nX: y"), 21u);
  EXPECT_EQ(find_head_end(""), 0u);
  // The first blank line wins; the second one is part of the body.
  EXPECT_EQ(find_head_end("a\r\n\r\nb\r\n\r\nc"), 5u);
}

// A complete request, because post adds nothing to it; Content-Length matches the two bytes of the
// body.
const std::string kRequest = "POST /v1/status HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}";

TEST(Post, UnixAndTcpCarryExactBytes) {
  korvat::testing::TempDir dir;
  auto unix_ep = Endpoint::on_unix(dir / "s.sock", answer("HTTP/1.1 202 Accepted\r\n\r\n"));
  auto tcp_ep = Endpoint::on_tcp(answer("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"));
  auto a = post(unix_ep->url(), kRequest, milliseconds(2000), 4096);
  ASSERT_TRUE(a.has_value()) << a.error().text();
  EXPECT_EQ(a->status, 202);
  EXPECT_EQ(a->body, "");
  EXPECT_EQ(unix_ep->request(), kRequest);
  // The added path must be accepted in the URL yet leave no trace in the bytes the server
  // receives.
  auto b = post(tcp_ep->url() + "/ignored", kRequest, milliseconds(2000), 4096);
  ASSERT_TRUE(b.has_value()) << b.error().text();
  EXPECT_EQ(b->status, 200);
  EXPECT_EQ(b->body, "hello");
  EXPECT_EQ(tcp_ep->request(), kRequest);
}

TEST(Post, RepliesWithoutBlankLineOrWithoutStatus) {
  korvat::testing::TempDir dir;
  struct Case {
    std::string reply;
    int status;  // -1: "no status line"
    std::string body;
  };
  // The second row looks like chunked data after the head and must come back untouched. An empty
  // reply and a single word both lack the second word that holds the status.
  const Case cases[] = {
      {"HTTP/1.1 204 No Content", 204, ""},
      {"HTTP/1.1 500 X\r\n\r\nnot chunked\r\n0\r\n\r\n", 500, "not chunked\r\n0\r\n\r\n"},
      {"", -1, ""},
      {"garbage", -1, ""},
  };
  for (const auto& c : cases) {
    auto ep = Endpoint::on_unix(dir / "s.sock", answer(c.reply));
    auto r = post(ep->url(), kRequest, milliseconds(2000), 4096);
    if (c.status < 0) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), "no status line");
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(r->status, c.status);
      EXPECT_EQ(r->body, c.body);
    }
    // All cases share one path. The endpoint goes first, then its socket file, because bind fails
    // on a path that still exists.
    ep.reset();
    ::unlink((dir / "s.sock").c_str());
  }
}

TEST(Post, ReadsNoMoreThanTheCap) {
  std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  auto ep = Endpoint::on_tcp(answer(head + std::string(10000, 'x')));
  auto r = post(ep->url(), kRequest, milliseconds(2000), 4096);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  // The cap covers head and body together: 4096 - 19 leaves 4077 bytes of the 10000 sent.
  EXPECT_EQ(r->body.size(), 4096 - head.size());
  // A cap that ends inside the head still yields the status.
  auto ep2 = Endpoint::on_tcp(answer(head + "body"));
  // Twelve bytes are exactly "HTTP/1.1 200". With no blank line in sight all of it is head, so the
  // body is empty.
  auto r2 = post(ep2->url(), kRequest, milliseconds(2000), 12);
  ASSERT_TRUE(r2.has_value());
  EXPECT_EQ(r2->status, 200);
  EXPECT_EQ(r2->body, "");
}

TEST(Post, NoListenerIsAnError) {
  korvat::testing::TempDir dir;
  auto r = post("unix://" + (dir / "none.sock"), kRequest, milliseconds(500), 4096);
  ASSERT_FALSE(r.has_value());
  // The directory exists but the socket file does not, which sets this apart from a refused
  // connection.
  EXPECT_EQ(r.error().kind, IoKind::NotFound);
  // Refused while parsing the URL, before any socket is opened.
  auto bad = post("http://10.0.0.1:80", kRequest, milliseconds(500), 4096);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "status url must be loopback");
}

// A listening socket that nobody serves. The path must be shorter than sun_path, since the copy is
// unchecked and the zeroed struct supplies the terminator. The checks are EXPECT because ASSERT
// needs a function returning void.
sys::UniqueFd unix_listener(const std::string& path, int backlog) {
  sys::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  EXPECT_EQ(::listen(fd.get(), backlog), 0);
  return fd;
}

// Runs post on another thread and fails (instead of hanging) when it blocks.
sys::IoResult<Reply> post_bounded(const std::string& url, milliseconds timeout,
                                  sys::UniqueFd& listener) {
  std::promise<sys::IoResult<Reply>> done;
  auto fut = done.get_future();
  // The thread borrows the locals by reference, so it has to be joined before this function
  // returns.
  auto t = sys::start_thread("post", [&] { done.set_value(post(url, kRequest, timeout, 4096)); });
  if (fut.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "post blocked";
    // Closing the listener drops connections still waiting in its queue, which should wake a stuck
    // post so that join can finish.
    listener.reset();
  }
  t.join();
  return fut.get();
}

TEST(Post, SilentPeerEndsAfterTheTimeout) {
  korvat::testing::TempDir dir;
  // The kernel completes the connect through the queue without an accept, and the small request
  // fits the socket buffer. Only the receive times out; its error is dropped, and the empty reply
  // then has no status.
  auto listener = unix_listener(dir / "s.sock", 4);  // never accepts, never answers
  auto r = post_bounded("unix://" + (dir / "s.sock"), milliseconds(100), listener);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "no status line");
}

TEST(Post, FullListenQueueDoesNotBlockTheConnect) {
  korvat::testing::TempDir dir;
  auto listener = unix_listener(dir / "s.sock", 0);
  std::vector<sys::UniqueFd> fillers;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::string path = dir / "s.sock";
  std::memcpy(sa.sun_path, path.data(), path.size());
  // Non-blocking connects fill the queue until one fails instead of waiting. The sockets are kept
  // in fillers because closing them could end the pressure on the queue.
  for (int i = 0; i < 64; ++i) {
    sys::UniqueFd c(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (::connect(c.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) break;
    fillers.push_back(std::move(c));
  }
  // Without a full queue the next check would exercise the receive timeout, not the connect
  // timeout.
  ASSERT_LT(fillers.size(), 64u) << "the listen queue never filled";
  auto r = post_bounded("unix://" + path, milliseconds(100), listener);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, IoKind::TimedOut);
}

}  // namespace
}  // namespace korvat::hook
