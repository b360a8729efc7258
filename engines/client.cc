/*
 * Sends one prepared request to a Unix socket or a loopback TCP address and turns what comes back
 * into a status and a body. post runs the steps in order: parse the URL, connect, send, receive up
 * to the cap, close, split off the head, read the status. A failing step ends the call with its
 * error, except receiving, which keeps whatever arrived. Host names are not resolved: only numeric
 * loopback addresses parse.
 */
#include "engines/client.h"

#include <arpa/inet.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "core/sys/fd.h"
#include "core/sys/io.h"
#include "core/text/utf8.h"

namespace korvat::hook {
namespace {

using sys::IoError;
using sys::IoKind;
using sys::IoResult;

constexpr std::string_view kUnixScheme = "unix://";
constexpr std::string_view kHttpScheme = "http://";
constexpr std::string_view kPathNul = "paths must not contain interior null bytes";

tl::unexpected<IoError> invalid(IoKind kind, std::string_view text) {
  return tl::unexpected(IoError::custom(kind, std::string(text)));
}

// Digits only (no sign, any leading zeros), fitting in 16 bits.
bool parse_port(std::string_view text, uint16_t& port) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  // With digits already ensured, range is what can still fail: 0080 gives 80, while 65536 is out
  // of range for the 16-bit result.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  return ec == std::errc() && end == text.data() + text.size();
}

IoResult<Target> parse_ipv6(std::string_view authority) {
  size_t close = authority.find(']');
  // A port is required, so the bracket must be followed by a colon; [::1] alone is refused.
  if (close == std::string_view::npos || close + 1 >= authority.size() ||
      authority[close + 1] != ':') {
    return invalid(IoKind::InvalidInput, kBadUrl);
  }
  // inet_pton needs a terminated string, which a view does not promise.
  std::string host(authority.substr(1, close - 1));
  TcpTarget t;
  auto* sa = reinterpret_cast<sockaddr_in6*>(&t.addr);
  uint16_t port = 0;
  // Syntax is judged before the loopback rule, so a malformed port reports kBadUrl even when the
  // address is foreign.
  if (::inet_pton(AF_INET6, host.c_str(), &sa->sin6_addr) != 1 ||
      !parse_port(authority.substr(close + 2), port)) {
    return invalid(IoKind::InvalidInput, kBadUrl);
  }
  if (std::memcmp(&sa->sin6_addr, &in6addr_loopback, sizeof(in6_addr)) != 0) {
    return invalid(IoKind::InvalidInput, kNotLoopback);
  }
  sa->sin6_family = AF_INET6;
  sa->sin6_port = htons(port);
  t.len = sizeof(sockaddr_in6);
  return t;
}

IoResult<Target> parse_ipv4(std::string_view authority) {
  size_t colon = authority.find(':');
  if (colon == std::string_view::npos) return invalid(IoKind::InvalidInput, kBadUrl);
  std::string host(authority.substr(0, colon));
  TcpTarget t;
  auto* sa = reinterpret_cast<sockaddr_in*>(&t.addr);
  uint16_t port = 0;
  if (::inet_pton(AF_INET, host.c_str(), &sa->sin_addr) != 1 ||
      !parse_port(authority.substr(colon + 1), port)) {
    return invalid(IoKind::InvalidInput, kBadUrl);
  }
  if ((ntohl(sa->sin_addr.s_addr) >> 24) != 127) {
    return invalid(IoKind::InvalidInput, kNotLoopback);
  }
  sa->sin_family = AF_INET;
  sa->sin_port = htons(port);
  t.len = sizeof(sockaddr_in);
  return t;
}

IoResult<Target> parse_http(std::string_view rest) {
  // The path is dropped, since the prepared request carries its own. Without a slash, find returns
  // npos and substr keeps everything. A query with no slash before it stays in the port text and
  // fails there.
  std::string_view authority = rest.substr(0, rest.find('/'));
  if (!authority.empty() && authority.front() == '[') return parse_ipv6(authority);
  return parse_ipv4(authority);
}

IoResult<sys::UniqueFd> connect_target(const Target& target, std::chrono::nanoseconds timeout) {
  if (const auto* tcp = std::get_if<TcpTarget>(&target)) {
    return sys::connect_stream(tcp->addr.ss_family, reinterpret_cast<const sockaddr*>(&tcp->addr),
                               tcp->len, timeout);
  }
  return sys::connect_unix(std::get<UnixTarget>(target).path, timeout);
}

// Reads until end of stream, the cap, or the first error (which is dropped).
std::string receive_capped(int fd, size_t cap) {
  std::string reply;
  std::vector<char> buf(std::min<size_t>(cap, 65536));
  while (reply.size() < cap) {
    // The last read shrinks to the room left, so the reply never exceeds the cap.
    size_t want = std::min(buf.size(), cap - reply.size());
    ssize_t n = ::recv(fd, buf.data(), want, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero is end of stream; a negative value covers errors, a timed-out wait among them. What was
    // read before still counts.
    if (n <= 0) break;
    reply.append(buf.data(), static_cast<size_t>(n));
  }
  return reply;
}

}  // namespace

IoResult<Target> parse_url(std::string_view url) {
  if (url.size() < kUnixScheme.size()) return invalid(IoKind::InvalidInput, kBadUrl);
  if (url.starts_with(kUnixScheme)) {
    std::string_view path = url.substr(kUnixScheme.size());
    if (path.find('\0') != std::string_view::npos) return invalid(IoKind::InvalidInput, kPathNul);
    if (path.size() > kMaxSocketPath) return invalid(IoKind::InvalidInput, sys::kSocketPathTooLong);
    return UnixTarget{std::string(path)};
  }
  if (url.starts_with(kHttpScheme)) return parse_http(url.substr(kHttpScheme.size()));
  return invalid(IoKind::InvalidInput, kBadUrl);
}

size_t find_head_end(std::string_view reply) {
  size_t pos = reply.find("\r\n\r\n");
  // The four bytes of the blank line belong to the head, so the body starts right at the returned
  // offset.
  return pos == std::string_view::npos ? reply.size() : pos + 4;
}

IoResult<uint16_t> parse_status(std::string_view head) {
  // next_code_point needs valid UTF-8, so stray bytes become U+FFFD first. The string must outlive
  // the views in words. Its name does not hide the namespace, because lookup before :: ignores
  // variables.
  std::string text = text::decode_lossy(head);
  std::string_view rest = text;
  // Words are separated by Unicode white space; the status is the second.
  std::vector<std::string_view> words;
  size_t i = 0, start = 0;
  bool in_word = false;
  while (i < rest.size() && words.size() < 2) {
    size_t at = i;
    char32_t cp = text::next_code_point(rest, i);
    bool space = text::is_white_space(cp);
    if (space && in_word) words.push_back(rest.substr(start, at - start));
    if (!space && !in_word) start = at;
    in_word = !space;
  }
  // A word that runs to the end of the text has no space to close it, as with the 401 in "HTTP/1.1
  // 401".
  if (in_word && words.size() < 2) words.push_back(rest.substr(start));
  if (words.size() < 2) return invalid(IoKind::InvalidData, kNoStatusLine);
  std::string_view word = words[1];
  // One plus sign is tolerated, so +204 reads as 204; -1 still fails the digit check.
  if (word.starts_with('+')) word.remove_prefix(1);
  uint16_t status = 0;
  if (!parse_port(word, status)) return invalid(IoKind::InvalidData, kNoStatusLine);
  return status;
}

IoResult<Reply> post(std::string_view url, std::string_view request,
                     std::chrono::nanoseconds timeout, size_t cap) {
  auto target = parse_url(url);
  if (!target) return tl::unexpected(target.error());
  auto fd = connect_target(*target, timeout);
  if (!fd) return tl::unexpected(fd.error());
  if (auto sent = sys::send_all(fd->get(), request); !sent) return tl::unexpected(sent.error());
  std::string reply = receive_capped(fd->get(), cap);
  // Closes the socket held inside the result; parsing needs only the bytes already copied.
  fd->reset();
  std::string_view view = reply;
  size_t head_end = find_head_end(view);
  auto status = parse_status(view.substr(0, head_end));
  if (!status) return tl::unexpected(status.error());
  // The body is the raw remainder: neither Content-Length nor chunked coding is interpreted.
  return Reply{*status, std::string(view.substr(head_end))};
}

}  // namespace korvat::hook
