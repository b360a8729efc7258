// A small HTTP endpoint for tests, on a Unix-domain socket or on loopback TCP.
// Its thread accepts one connection at a time, records the exact request bytes
// (head and Content-Length body), writes the reply the test chose and closes.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/sys/fd.h"
#include "core/sys/thread.h"

namespace korvat::hook::testing {

// The zero length tells the client that no body follows.
inline constexpr char kAccepted[] =
    "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// The reply for a request; returning nullopt closes without answering.
using Responder = std::function<std::optional<std::string>(const std::string& request)>;

// The reason phrase is a fixed "X", whatever the status. http_reply(200, "hi") announces
// Content-Length: 2.
inline std::string http_reply(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         body;
}

// The constructor starts one thread, which runs the accept loop and calls the responder; the test
// reads the results from its own thread. The request list is therefore guarded by mu_ and the
// connection count is atomic. The thread holds `this`, so the object has to stay at one address.
class Endpoint {
 public:
  // Listens on the Unix socket `path`.
  static std::unique_ptr<Endpoint> on_unix(const std::string& path, Responder r) {
    sys::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // Copies at most one byte less than the array holds, so the last zero from `sa{}` stays as the
    // terminator.
    std::memcpy(sa.sun_path, path.data(), std::min(path.size(), sizeof sa.sun_path - 1));
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      throw std::runtime_error("bind " + path + ": " + std::strerror(errno));
    }
    return std::unique_ptr<Endpoint>(new Endpoint(std::move(fd), "unix://" + path, std::move(r)));
  }

  // Listens on 127.0.0.1 at a free port.
  static std::unique_ptr<Endpoint> on_tcp(Responder r) {
    sys::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The port stays 0, which asks the kernel for a free one; getsockname then writes the chosen
    // port back into `sa`.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), len) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      throw std::runtime_error(std::string("bind tcp: ") + std::strerror(errno));
    }
    std::string url = "http://127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
    return std::unique_ptr<Endpoint>(new Endpoint(std::move(fd), url, std::move(r)));
  }

  // The write makes stop_ readable and wakes the poll in serve(). The join waits for a connection
  // being handled, so a responder that blocks also holds up the destructor.
  ~Endpoint() {
    uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
    if (thread_.joinable()) thread_.join();
  }

  const std::string& url() const { return url_; }
  // Counted before the request is read, so it can be ahead of requests().size().
  int accepted() const { return accepted_.load(); }
  std::vector<std::string> requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  // The only request so far (empty when there is none).
  std::string request() const {
    auto r = requests();
    // More than one request also gives an empty string, so a test expecting a single request
    // notices a second one.
    return r.size() == 1 ? r[0] : std::string();
  }
  // True when a connection was accepted or is still waiting to be.
  bool saw_connection() const {
    // A timeout of 0 only looks: a connection still in the backlog makes the listening socket
    // readable.
    pollfd p{listen_.get(), POLLIN, 0};
    return accepted() > 0 || ::poll(&p, 1, 0) > 0;
  }

 private:
  Endpoint(sys::UniqueFd fd, std::string url, Responder r)
      : listen_(std::move(fd)),
        stop_(::eventfd(0, EFD_CLOEXEC)),
        url_(std::move(url)),
        responder_(std::move(r)) {
    if (::listen(listen_.get(), 16) != 0) throw std::runtime_error("listen");
    // Started last, when the members that serve() uses are built.
    thread_ = sys::start_thread("test-endpoint", [this] { serve(); });
  }

  void serve() {
    for (;;) {
      pollfd p[2] = {{listen_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
      // Checked before the listening socket, so connections still waiting are not served once a
      // stop is asked for. After EINTR both revents are 0 and the loop simply polls again.
      if (p[1].revents) return;
      if (!(p[0].revents & POLLIN)) continue;
      // Owned by this turn of the loop; its destructor closes the connection after handle()
      // returns.
      sys::UniqueFd conn(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) continue;
      accepted_.fetch_add(1);
      handle(conn.get());
    }
  }

  static size_t content_length(const std::string& head) {
    std::string lower;
    for (char c : head) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    // Lowering keeps the length, so the offset found in `lower` also fits `head`. 17 is the length
    // of "\r\ncontent-length:"; strtoull skips the blank and stops at the line end.
    return std::strtoull(head.c_str() + at + 17, nullptr, 10);
  }

  // Reads the head and its body, or whatever arrives before the peer stops.
  static std::string read_request(int fd) {
    // Limits each recv to two seconds. A silent peer then ends the read with what has arrived,
    // instead of blocking the thread for good.
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string req;
    char buf[65536];
    for (;;) {
      size_t end = req.find("\r\n\r\n");
      // With the head ending at 100 and a Content-Length of 5, the request is complete at 109
      // bytes.
      if (end != std::string::npos && req.size() >= end + 4 + content_length(req.substr(0, end))) {
        return req;
      }
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return req;
      req.append(buf, static_cast<size_t>(n));
    }
  }

  void handle(int fd) {
    std::string req = read_request(fd);
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Recorded before the reply is sent, so a client that has its answer can already find its
      // request here. The lock is released before the responder runs, which may thus call
      // requests() itself.
      requests_.push_back(req);
    }
    auto reply = responder_(req);
    if (!reply) return;
    std::string_view rest = *reply;
    while (!rest.empty()) {
      // May send only part, hence the loop. MSG_NOSIGNAL turns a closed peer into an error instead
      // of a SIGPIPE that would end the test process.
      ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }

  sys::UniqueFd listen_;
  sys::UniqueFd stop_;
  std::string url_;
  Responder responder_;
  std::atomic<int> accepted_{0};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

inline Responder answer(std::string reply) {
  return
      [reply = std::move(reply)](const std::string&) { return std::optional<std::string>(reply); };
}

}  // namespace korvat::hook::testing
