#include "host/serve.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "core/sys/io.h"
#include "core/sys/process.h"
#include "core/sys/socket.h"
#include "core/sys/thread.h"
#include "host/daemon_socket.h"
#include "host/paths.h"

namespace korvat::serve {
namespace {

constexpr auto kStartTimeout = std::chrono::seconds(10);
constexpr auto kRetryPause = std::chrono::milliseconds(50);
constexpr int kRetriesPerStart = 10;
constexpr size_t kCopyBuffer = 65536;
// Once our input has ended, how long the daemon's last bytes may still take
// to reach an application that reads them. Past it `serve` ends anyway: an
// output nobody reads must not keep it.
constexpr auto kEndGrace = std::chrono::milliseconds(500);

// Whether the main thread's relay has ended, for the thread "stdin".
struct RelayEnd {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;

  void mark() {
    std::lock_guard<std::mutex> g(mu);
    done = true;
    cv.notify_all();
  }
  bool wait(std::chrono::milliseconds grace) {
    std::unique_lock<std::mutex> g(mu);
    return cv.wait_for(g, grace, [&] { return done; });
  }
};

sys::IoResult<void> start_daemon(const std::string& executable, const std::string& home) {
  sys::UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd) return tl::unexpected(sys::IoError::last());
  sys::SpawnOptions opts;
  opts.argv = {executable, "daemon"};
  opts.program_path = executable;
  opts.cwd = home;
  opts.stdin_fd = opts.stdout_fd = opts.stderr_fd = null_fd.get();
  opts.group = sys::ProcessGroup::NewSession;
  // Neither waited for nor reaped: the daemon outlives this process.
  auto pid = sys::spawn(opts);
  if (!pid) return tl::unexpected(pid.error());
  return {};
}

// Thread "stdin": our input to the daemon; its end shuts the connection down,
// which ends the main loop too, unless that loop is stuck writing to an
// output nobody reads: then the process ends here, dropping what is unsent.
void stdin_thread(sys::UniqueFd writer, sys::UniqueFd shutter, std::shared_ptr<RelayEnd> end) {
  std::string buf(kCopyBuffer, '\0');
  while (true) {
    auto n = sys::read_some(STDIN_FILENO, buf.data(), buf.size());
    if (!n || *n == 0) break;
    if (!sys::send_all(writer.get(), std::string_view(buf.data(), *n))) break;
  }
  ::shutdown(shutter.get(), SHUT_RDWR);
  if (!end->wait(kEndGrace)) std::_Exit(0);
}

// The main thread's copy of the connection to our output, until the
// connection ends.
sys::IoResult<void> relay(int conn) {
  // One buffer for the whole relay: terminal output passes here by the
  // hundred megabytes.
  std::string buf(kCopyBuffer, '\0');
  while (true) {
    auto n = sys::read_some(conn, buf.data(), buf.size());
    if (!n) return tl::unexpected(n.error());
    if (*n == 0) return {};
    if (auto w = sys::write_all(STDOUT_FILENO, std::string_view(buf.data(), *n)); !w) return w;
  }
}

}  // namespace

sys::IoResult<sys::UniqueFd> connect_or_start(const std::string& executable,
                                              const std::string& home) {
  const std::string socket = paths::daemon_socket_path(paths::run_dir(home));
  auto conn = daemon::connect_daemon(socket);
  if (conn) return conn;
  if (auto started = start_daemon(executable, home); !started) {
    return tl::unexpected(started.error());
  }
  auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  for (int tries = 1;; ++tries) {
    conn = daemon::connect_daemon(socket);
    if (conn || std::chrono::steady_clock::now() >= deadline) return conn;
    std::this_thread::sleep_for(kRetryPause);
    // The daemon started above gives way to one that still held the lock
    // while it ended: another is started once that one has gone.
    if (tries % kRetriesPerStart == 0) (void)start_daemon(executable, home);
  }
}

sys::IoResult<void> serve_bridge(const std::string& executable, const std::string& home) {
  if (auto r = daemon::prepare_run_dir(paths::run_dir(home)); !r) return r;
  auto conn = connect_or_start(executable, home);
  if (!conn) return tl::unexpected(conn.error());

  auto writer_fd = sys::dup_fd(conn->get());
  if (!writer_fd) return tl::unexpected(writer_fd.error());
  auto shutter_fd = sys::dup_fd(conn->get());
  if (!shutter_fd) return tl::unexpected(shutter_fd.error());
  auto writer = std::make_shared<sys::UniqueFd>(std::move(*writer_fd));
  auto shutter = std::make_shared<sys::UniqueFd>(std::move(*shutter_fd));
  auto end = std::make_shared<RelayEnd>();
  if (!sys::start_detached("stdin", [writer, shutter, end] {
        stdin_thread(std::move(*writer), std::move(*shutter), end);
      })) {
    return tl::unexpected(
        sys::IoError::custom(sys::IoKind::Other, "failed to start the stdin thread"));
  }
  auto relayed = relay(conn->get());
  end->mark();
  return relayed;
}

std::string choose_executable(const std::string& system_path, const char* first_word) {
  if (!system_path.empty() || first_word == nullptr) return system_path;
  return first_word;
}

int main(const std::vector<std::string>&) {
  // glibc keeps the first command-line word for us.
  std::string exe = choose_executable(paths::executable_path(), program_invocation_name);
  auto r = serve_bridge(exe, paths::home_dir());
  if (!r) {
    std::string line = "korvat-host: " + r.error().text() + "\n";
    (void)sys::write_all(STDERR_FILENO, line);
    return 1;
  }
  return 0;
}

}  // namespace korvat::serve
