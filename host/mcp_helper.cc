// `korvat-host mcp --channel <id>`: the MCP server command an agent starts.
// Its standard input goes to the channel as mcp.line; every mcp.line from the
// daemon comes out on its standard output.
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>

#include "core/sys/line_reader.h"
#include "core/sys/socket.h"
#include "core/sys/thread.h"
#include "core/text/utf8.h"
#include "host/daemon.h"
#include "host/daemon_socket.h"
#include "host/mcp.h"
#include "host/paths.h"
#include "host/rpc.h"

namespace korvat::mcp {
namespace {

constexpr std::string_view kUsage = "usage: korvat-host mcp --channel <id>\n";
constexpr std::string_view kPrefix = "korvat-host mcp: ";
constexpr std::string_view kNotConnected = "Pelmora isn't connected to this host (";
constexpr std::string_view kClosedEarly = "the helper closed the channel";
constexpr std::string_view kOutputStuck =
    "the channel ended while the agent wasn't reading its output";
constexpr std::string_view kLineTooLong =
    "the agent wrote a line too long for the channel (a message holds at most 33554432 bytes)";
static_assert(daemon::kMaxLine == 33554432);
constexpr uint64_t kAttachId = 1;
// The daemon takes no message longer than this, so a longer input line could
// never reach the channel; escaping makes a message longer than its line.
constexpr size_t kMaxInputLine = daemon::kMaxLine;
// What the daemon sends is one of its own messages, a little longer at most
// than a line it took.
constexpr size_t kMaxDaemonLine = 64u << 20;

// How long standard output may take nothing once the channel has ended,
// before the helper gives up on the agent; tests shorten it.
constexpr std::chrono::milliseconds kOutputGrace{10000};
constexpr const char* kOutputGraceVar = "KORVAT_MCP_OUTPUT_GRACE_MS";

using Error = std::string;
using Status = sys::LineReader::Status;

tl::expected<void, Error> wait_for_attach(sys::LineReader& in) {
  std::string line;
  for (;;) {
    auto status = in.next(line);
    if (!status) return tl::unexpected(status.error().text());
    if (*status == Status::End) return tl::unexpected(Error(kClosedEarly));
    if (*status == Status::TooLong) continue;
    auto msg = rpc::Message::parse(line);
    if (!msg || msg->id != kAttachId) continue;
    if (msg->error) return tl::unexpected(msg->error->message);
    return {};
  }
}

std::chrono::milliseconds output_grace() {
  auto ms = daemon::parse_whole(std::getenv(kOutputGraceVar));
  if (!ms || *ms > static_cast<uint64_t>(kOutputGrace.count())) return kOutputGrace;
  return std::chrono::milliseconds(*ms);
}

// Trailing CR and LF removed; lossy UTF-8.
std::string clean_line(std::string_view raw) {
  while (!raw.empty() && (raw.back() == '\r' || raw.back() == '\n')) raw.remove_suffix(1);
  return text::decode_lossy(raw);
}

// `too_long` is set when a line the agent wrote was lost by the input's end:
// the helper then fails, never reports success.
void stdin_thread(const std::string& channel, int writer, int shutter,
                  std::atomic<bool>& too_long) {
  sys::LineReader in(STDIN_FILENO, kMaxInputLine);
  std::string line;
  for (;;) {
    auto status = in.next(line);
    if (!status || *status == Status::End) break;
    // The daemon would end the connection for a message over its line
    // limit, losing this line and every later one: the helper fails instead.
    if (*status == Status::TooLong) {
      too_long = true;
      break;
    }
    std::string text = clean_line(line);
    if (text.empty()) continue;
    auto note =
        rpc::notification_line("mcp.line", nlohmann::json{{"channel", channel}, {"line", text}});
    if (note.size() > daemon::kMaxLine) {
      too_long = true;
      break;
    }
    if (!sys::send_all(writer, note)) break;
  }
  ::shutdown(shutter, SHUT_RDWR);
}

// One write to standard output that can't block: a socket is sent to without
// waiting, anything else gets at most PIPE_BUF bytes, which a pipe reported
// writable always takes whole.
ssize_t write_some_out(std::string_view bytes, bool out_is_socket) {
  for (;;) {
    ssize_t n =
        out_is_socket
            ? ::send(STDOUT_FILENO, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
            : ::write(STDOUT_FILENO, bytes.data(), std::min<size_t>(bytes.size(), PIPE_BUF));
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Standard output and what decides how long a write to it may wait.
struct Output {
  bool is_socket = false;
  int conn = -1;  // the daemon connection, watched for its end
  std::chrono::milliseconds grace{};
  bool channel_ended = false;
};

// Writes `bytes` to standard output. While the channel lasts, the agent reads
// at its own pace. Once the connection has ended, what the helper still holds
// goes on out while the agent takes it; only an agent that takes nothing for
// the grace ends the write with an error, so it can't keep the helper for ever.
tl::expected<void, Error> write_out(std::string_view bytes, Output& out) {
  using Clock = std::chrono::steady_clock;
  auto last_taken = Clock::now();
  while (!bytes.empty()) {
    pollfd p[2] = {{STDOUT_FILENO, POLLOUT, 0}, {out.conn, POLLRDHUP, 0}};
    int timeout = -1;
    if (out.channel_ended) {
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(last_taken + out.grace - Clock::now());
      if (left.count() <= 0) return tl::unexpected(Error(kOutputStuck));
      timeout = static_cast<int>(std::min<int64_t>(left.count(), INT_MAX));
    }
    if (::poll(p, out.channel_ended ? 1 : 2, timeout) < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(sys::IoError::last().text());
    }
    if (p[0].revents != 0) {
      ssize_t n = write_some_out(bytes, out.is_socket);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n < 0) return tl::unexpected(sys::IoError::last().text());
      if (n == 0) return tl::unexpected(Error("failed to write whole buffer"));
      bytes.remove_prefix(static_cast<size_t>(n));
      last_taken = Clock::now();
    } else if (!out.channel_ended && p[1].revents != 0) {
      out.channel_ended = true;
      last_taken = Clock::now();  // the grace starts when the end is seen
    }
  }
  return {};
}

tl::expected<void, Error> relay_to_stdout(sys::LineReader& in, int conn,
                                          std::chrono::milliseconds grace) {
  struct stat st {};
  Output out;
  out.is_socket = ::fstat(STDOUT_FILENO, &st) == 0 && S_ISSOCK(st.st_mode);
  out.conn = conn;
  out.grace = grace;
  std::string line;
  for (;;) {
    auto status = in.next(line);
    if (!status) return tl::unexpected(status.error().text());
    if (*status == Status::End) return {};
    if (*status == Status::TooLong) continue;
    auto msg = rpc::Message::parse(line);
    if (!msg || msg->method != "mcp.line" || !msg->params) continue;
    auto l = read_mcp_line(&*msg->params);
    if (!l) continue;
    l->line.push_back('\n');
    if (auto w = write_out(l->line, out); !w) return w;
  }
}

tl::expected<sys::UniqueFd, Error> connect(const std::string& home) {
  const std::string run = paths::run_dir(home);
  if (auto fits = paths::check_socket_paths(run); !fits) return tl::unexpected(fits.error().text());
  auto conn = daemon::check_run_dir(run).and_then(
      [&] { return daemon::connect_daemon(paths::daemon_socket_path(run)); });
  if (!conn) return tl::unexpected(std::string(kNotConnected) + conn.error().text() + ")");
  return std::move(*conn);
}

tl::expected<void, Error> run_helper(const std::string& home, const std::string& channel) {
  auto conn = connect(home);
  if (!conn) return tl::unexpected(conn.error());
  auto writer_fd = sys::dup_fd(conn->get());
  if (!writer_fd) return tl::unexpected(writer_fd.error().text());
  auto writer = std::make_shared<sys::UniqueFd>(std::move(*writer_fd));
  // Built with the JSON writer: the id is data, never pasted into the text.
  auto attach = rpc::request_line(kAttachId, "mcp.attach", nlohmann::json{{"channel", channel}});
  if (auto w = sys::send_all(writer->get(), attach); !w) return tl::unexpected(w.error().text());
  auto reader_fd = sys::dup_fd(conn->get());
  if (!reader_fd) return tl::unexpected(reader_fd.error().text());
  sys::LineReader in(reader_fd->get(), kMaxDaemonLine);
  if (auto a = wait_for_attach(in); !a) return a;
  auto shutter_fd = sys::dup_fd(conn->get());
  if (!shutter_fd) return tl::unexpected(shutter_fd.error().text());
  auto shutter = std::make_shared<sys::UniqueFd>(std::move(*shutter_fd));
  auto too_long = std::make_shared<std::atomic<bool>>(false);
  bool started = sys::start_detached("mcp-in", [channel, writer, shutter, too_long] {
    stdin_thread(channel, writer->get(), shutter->get(), *too_long);
    writer->reset();
    shutter->reset();
  });
  if (!started) return tl::unexpected(Error("failed to start the thread mcp-in"));
  auto relayed = relay_to_stdout(in, reader_fd->get(), output_grace());
  if (!relayed) return relayed;
  // Set before the thread shut the connection, whose end this loop read.
  if (*too_long) return tl::unexpected(Error(kLineTooLong));
  return {};
}

}  // namespace

int helper_main(const std::vector<std::string>& args) {
  if (args.size() < 2 || args[0] != "--channel") {
    std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
    return 2;
  }
  auto r = run_helper(paths::home_dir(), args[1]);
  if (!r) {
    std::string line = std::string(kPrefix) + r.error() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
  }
  return 0;
}

}  // namespace korvat::mcp
