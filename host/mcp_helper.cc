// `korvat-host mcp --channel <id>`: the MCP server command an agent starts.
// Its standard input goes to the channel as mcp.line; every mcp.line from the
// daemon comes out on its standard output.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>

#include "core/sys/io.h"
#include "core/sys/thread.h"
#include "core/text/utf8.h"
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
constexpr size_t kBuffer = 8192;
constexpr uint64_t kAttachId = 1;

using Error = std::string;

// Reads lines (without their line feed) from a descriptor.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // A line; nullopt at the end of input; an error on a read failure. The last
  // line may lack its line feed.
  tl::expected<std::optional<std::string>, sys::IoError> next() {
    for (;;) {
      size_t lf = buf_.find('\n', scanned_);
      if (lf != std::string::npos) {
        std::string line = buf_.substr(0, lf);
        buf_.erase(0, lf + 1);
        scanned_ = 0;
        return line;
      }
      scanned_ = buf_.size();
      auto chunk = sys::read_some(fd_, kBuffer);
      if (!chunk) return tl::unexpected(chunk.error());
      if (chunk->empty()) {
        if (buf_.empty()) return std::optional<std::string>();
        std::string line = std::move(buf_);
        buf_.clear();
        scanned_ = 0;
        return line;
      }
      buf_ += *chunk;
    }
  }

 private:
  int fd_;
  std::string buf_;
  size_t scanned_ = 0;
};

sys::UniqueFd dup_fd(int fd) { return sys::UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

tl::expected<void, Error> wait_for_attach(LineReader& in) {
  for (;;) {
    auto line = in.next();
    if (!line) return tl::unexpected(line.error().text());
    if (!*line) return tl::unexpected(Error(kClosedEarly));
    auto msg = rpc::Message::parse(**line);
    if (!msg || msg->id != kAttachId) continue;
    if (msg->error) return tl::unexpected(msg->error->message);
    return {};
  }
}

// Trailing CR and LF removed; lossy UTF-8.
std::string clean_line(std::string_view raw) {
  while (!raw.empty() && (raw.back() == '\r' || raw.back() == '\n')) raw.remove_suffix(1);
  return text::decode_lossy(raw);
}

void stdin_thread(const std::string& channel, int writer, int shutter) {
  LineReader in(STDIN_FILENO);
  for (;;) {
    auto line = in.next();
    if (!line || !*line) break;
    std::string text = clean_line(**line);
    if (text.empty()) continue;
    auto note =
        rpc::notification_line("mcp.line", nlohmann::json{{"channel", channel}, {"line", text}});
    if (!daemon::send_all(writer, note)) break;
  }
  ::shutdown(shutter, SHUT_RDWR);
}

tl::expected<void, Error> relay_to_stdout(LineReader& in) {
  for (;;) {
    auto line = in.next();
    if (!line) return tl::unexpected(line.error().text());
    if (!*line) return {};
    auto msg = rpc::Message::parse(**line);
    if (!msg || msg->method != "mcp.line" || !msg->params) continue;
    auto l = read_mcp_line(&*msg->params);
    if (!l) continue;
    if (auto w = sys::write_all(STDOUT_FILENO, l->line + "\n"); !w) {
      return tl::unexpected(w.error().text());
    }
  }
}

tl::expected<void, Error> run_helper(const std::string& home, const std::string& channel) {
  if (auto fits = paths::check_socket_paths(paths::run_dir(home)); !fits) {
    return tl::unexpected(fits.error().text());
  }
  auto conn = daemon::connect_unix(paths::daemon_socket_path(paths::run_dir(home)));
  if (!conn) return tl::unexpected(std::string(kNotConnected) + conn.error().text() + ")");
  auto writer = std::make_shared<sys::UniqueFd>(dup_fd(conn->get()));
  if (!*writer) return tl::unexpected(sys::IoError::last().text());
  // Built with the JSON writer: the id is data, never pasted into the text.
  auto attach = rpc::request_line(kAttachId, "mcp.attach", nlohmann::json{{"channel", channel}});
  if (auto w = daemon::send_all(writer->get(), attach); !w) return tl::unexpected(w.error().text());
  sys::UniqueFd reader_fd = dup_fd(conn->get());
  if (!reader_fd) return tl::unexpected(sys::IoError::last().text());
  LineReader in(reader_fd.get());
  if (auto a = wait_for_attach(in); !a) return a;
  auto shutter = std::make_shared<sys::UniqueFd>(dup_fd(conn->get()));
  if (!*shutter) return tl::unexpected(sys::IoError::last().text());
  bool started = sys::start_detached("mcp-in", [channel, writer, shutter] {
    stdin_thread(channel, writer->get(), shutter->get());
    writer->reset();
    shutter->reset();
  });
  if (!started) return tl::unexpected(Error("failed to start the thread mcp-in"));
  return relay_to_stdout(in);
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
