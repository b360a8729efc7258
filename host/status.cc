#include "host/status.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/json/reader.h"
#include "core/sys/socket.h"
#include "core/text/ascii.h"
#include "core/text/base64.h"
#include "core/text/utf8.h"
#include "host/daemon.h"
#include "host/rpc.h"
#include "host/terminals_record.h"

namespace korvat::status {
namespace {

constexpr std::string_view kRequestPrefix = "POST /v1/status ";
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
constexpr size_t kReadBuffer = 8192;

using Clock = std::chrono::steady_clock;

// A connection read through one buffer, every wait bounded by the per-read
// time-out and by the request's overall deadline.
class Conn {
 public:
  Conn(int fd, const Limits& limits)
      : fd_(fd), timeout_(limits.read_timeout), deadline_(Clock::now() + limits.deadline) {}

  // One line with its line feed, or what is left before the end. nullopt on a
  // failure, a time-out, or a line over `max` bytes.
  std::optional<std::string> line(size_t max) {
    while (true) {
      size_t lf = buf_.find('\n');
      if (lf != std::string::npos) {
        if (lf + 1 > max) return std::nullopt;
        std::string out = buf_.substr(0, lf + 1);
        buf_.erase(0, lf + 1);
        return out;
      }
      if (buf_.size() > max) return std::nullopt;
      int r = fill();
      if (r < 0) return std::nullopt;
      if (r == 0) return std::exchange(buf_, std::string());
    }
  }

  // Exactly n bytes; nullopt when the connection ends first or times out.
  std::optional<std::string> exact(size_t n) {
    while (buf_.size() < n) {
      if (fill() <= 0) return std::nullopt;
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }

 private:
  // Bytes read (0 at the end), or -1 on a failure or time-out.
  int fill() {
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
      if (left.count() <= 0) return -1;
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(std::min(left, timeout_).count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return -1;
      char chunk[kReadBuffer];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return -1;
      buf_.append(chunk, static_cast<size_t>(n));
      return static_cast<int>(n);
    }
  }

  int fd_;
  std::chrono::milliseconds timeout_;
  Clock::time_point deadline_;
  std::string buf_;
};

// Decimal digits after an optional "+", fitting in 64 bits.
std::optional<uint64_t> parse_length(std::string_view v) {
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// Failures are ignored: the connection is closed right after.
void reply(int fd, std::string_view bytes) { (void)sys::send_all(fd, bytes); }

// Reports come only from this user's processes; the socket's modes say so
// too, but they can be loosened.
bool peer_is_us(int fd) {
  auto uid = sys::peer_uid(fd);
  return uid && *uid == ::geteuid();
}

}  // namespace

std::optional<StatusRequest> read_request(int fd, const Limits& limits) {
  Conn conn(fd, limits);
  auto first = conn.line(kMaxLine);
  if (!first || !text::is_valid_utf8(*first) || !first->starts_with(kRequestPrefix)) {
    return std::nullopt;
  }
  size_t head = first->size();
  uint64_t length = 0;
  StatusRequest req;
  while (true) {
    auto line = conn.line(kMaxLine);
    if (!line || !text::is_valid_utf8(*line)) return std::nullopt;
    head += line->size();
    if (head > kMaxHead) return std::nullopt;
    if (text::is_blank(*line)) break;  // also the end of the connection
    size_t colon = line->find(':');
    if (colon == std::string::npos) return std::nullopt;
    std::string name =
        text::ascii_lower(text::trim_white_space(std::string_view(*line).substr(0, colon)));
    std::string_view value = text::trim_white_space(std::string_view(*line).substr(colon + 1));
    if (name == "content-length") {
      auto n = parse_length(value);
      if (!n) return std::nullopt;
      length = *n;
    } else if (name == "x-korvat-signature") {
      req.signature = std::string(value);
    }
  }
  if (length > kMaxBody) return std::nullopt;
  auto body = conn.exact(static_cast<size_t>(length));
  if (!body) return std::nullopt;
  req.body = std::move(*body);
  return req;
}

std::optional<std::string> claim_pane_id(std::string_view body) {
  if (body.size() > kMaxBody) return std::nullopt;
  auto v = json::parse(body);
  if (!v) return std::nullopt;
  if (v->is_array()) {
    if (v->items.size() != 1 || !v->items[0].is_string()) return std::nullopt;
    return v->items[0].text;
  }
  if (!v->is_object()) return std::nullopt;
  const json::Value* found = nullptr;
  for (const auto& m : v->members) {
    if (m.key != "pane_id") continue;
    if (found) return std::nullopt;
    found = &m.value;
  }
  if (!found || !found->is_string()) return std::nullopt;
  return found->text;
}

void forward_status(daemon::Daemon& d, const std::string& body,
                    const std::optional<std::string>& signature) {
  auto pane = claim_pane_id(body);
  if (!pane) return;
  nlohmann::json params = {
      {"body_b64", text::base64_encode(body)},
      {"signature", signature ? nlohmann::json(*signature) : nlohmann::json(nullptr)}};
  std::string line = rpc::notification_line("status.event", params);
  auto lock = d.lock();
  daemon::DaemonState& s = d.state();
  auto it = s.terminals.find(*pane);
  if (it == s.terminals.end() || !it->second->owner) return;
  // A report only says what state an agent is in, and the next one carries
  // the newer state: when the owner is falling behind (its budget spent, or
  // half its queue taken by answers it hasn't read) it is dropped. The
  // endpoint serves every pane one report at a time, so it can't wait for
  // one client.
  const uint64_t owner_id = *it->second->owner;
  auto owner = s.clients.find(owner_id);
  if (owner == s.clients.end() ||
      (owner->second.queue && owner->second.queue->more_than_half_full())) {
    return;
  }
  daemon::send_within_budget(s, owner_id, std::move(line));  // not queued while it is spent
}

void handle_connection(daemon::Daemon& d, sys::UniqueFd conn, const Limits& limits) {
  if (!peer_is_us(conn.get())) {
    reply(conn.get(), kRefused);
    return;
  }
  auto req = read_request(conn.get(), limits);
  if (!req) {
    reply(conn.get(), kRefused);
    return;
  }
  forward_status(d, req->body, req->signature);
  reply(conn.get(), kAccepted);
}

void serve_endpoint(daemon::Daemon& d, sys::UniqueFd listener) {
  while (true) {
    int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // A failure that repeats (no descriptors left, say) must not spin.
      if (errno != EINTR) std::this_thread::sleep_for(kAcceptPause);
      continue;
    }
    handle_connection(d, sys::UniqueFd(fd));
  }
}

}  // namespace korvat::status
