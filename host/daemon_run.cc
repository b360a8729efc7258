// The life of `korvat-host daemon`: run folder, lock, sockets, linger, end.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "core/sys/thread.h"
#include "host/daemon.h"
#include "host/daemon_client.h"
#include "host/daemon_socket.h"
#include "host/dispatch.h"
#include "host/engines.h"
#include "host/gitops.h"
#include "host/paths.h"
#include "host/status.h"
#include "host/terminals.h"

namespace korvat::daemon {
namespace {

constexpr auto kTick = std::chrono::milliseconds(500);

int fail(const std::string& text) {
  std::fprintf(stderr, "korvat-host: %s\n", text.c_str());
  return 1;
}

// A socket file this daemon bound: removed at the end only while it is still
// the same file. Removing the run folder under a live daemon lets a second
// daemon bind anew at the same path, and its files must outlive this one.
struct BoundSocket {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  bool known = false;

  explicit BoundSocket(std::string p) : path(std::move(p)) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      dev = st.st_dev;
      ino = st.st_ino;
      known = true;
    }
  }

  // Where the name goes while the daemon makes up its mind to end.
  std::string aside() const { return path + ".ending"; }

  bool ours(const std::string& name) const {
    struct stat st {};
    return known && ::lstat(name.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino;
  }

  // Takes the name away, so that no client can connect; false when it isn't
  // ours (any more) to take.
  bool move_aside() const { return ours(path) && ::rename(path.c_str(), aside().c_str()) == 0; }
  void put_back() const {
    // Never over a socket another daemon bound there meanwhile.
    if (ours(aside()))
      ::renameat2(AT_FDCWD, aside().c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
  }

  void remove_if_ours() const {
    for (const std::string& name : {path, aside()}) {
      if (ours(name)) ::unlink(name.c_str());
    }
  }
};

enum class LockOutcome { Held, Busy };

// The lock file is held for the daemon's whole life: two daemons of one build
// started at once can't both replace the socket.
sys::IoResult<LockOutcome> take_lock(const std::string& path, sys::UniqueFd& out) {
  sys::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return tl::unexpected(sys::IoError::last());
  int rc;
  do {
    rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) return LockOutcome::Busy;
    return tl::unexpected(sys::IoError::last());
  }
  out = std::move(fd);
  return LockOutcome::Held;
}

// Lock held. No client is registered or being taken, and none has been for
// the linger.
bool lingered_out(Daemon& d) {
  const DaemonState& s = d.state();
  if (!s.clients.empty() || s.accepting || !s.idle_since) return false;
  auto idle = std::chrono::steady_clock::now() - *s.idle_since;
  if (idle < idle.zero()) idle = idle.zero();
  // Compared in whole seconds so a linger near 2^64 seconds can't overflow.
  auto idle_secs =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(idle).count());
  return idle_secs >= d.linger_secs();
}

bool connection_waiting(int listener) {
  pollfd ready{listener, POLLIN, 0};
  return ::poll(&ready, 1, 0) > 0;
}

// A client that connects while the daemon ends must not find its connection
// dropped unread: the socket's name goes first, so that nobody can connect
// any more, and a connection that came before it keeps the daemon (its name
// back in place). A client that finds no name starts a daemon of its own.
bool should_end(Daemon& d, int listener, const BoundSocket& socket) {
  {
    auto l = d.lock();
    if (!lingered_out(d)) return false;
  }
  const bool aside = socket.move_aside();
  {
    auto l = d.lock();
    if (lingered_out(d) && !connection_waiting(listener)) {
      d.state().ending = true;  // no client is taken from here on
      terminals::hangup_all(d.state());
      return true;
    }
  }
  if (aside) socket.put_back();
  return false;
}

void run_loop(Daemon& d, int listener, const BoundSocket& socket) {
  const auto start_accepting = [&d, listener] {
    return sys::start_detached("accept", [&d, listener] { accept_loop(d, listener); });
  };
  // A connection waiting keeps the daemon, so the thread that takes it is
  // tried again at every check until it starts.
  bool accepting = start_accepting();
  do {
    std::this_thread::sleep_for(kTick);
    if (!accepting) accepting = start_accepting();
  } while (!should_end(d, listener, socket));
}

void start_status(Daemon& d, sys::UniqueFd listener) {
  auto fd = std::make_shared<sys::UniqueFd>(std::move(listener));
  sys::start_detached("status", [&d, fd] { status::serve_endpoint(d, std::move(*fd)); });
}

// For the tests, which see git's runs stopped at a limit of a second or so
// (and killed a moment after), or at a memory bound of some MiB: each at
// most the limit in use.
void set_git_limits() {
  gitops::RunLimits limits = gitops::run_limits();
  if (auto ms = positive_count(std::getenv("KORVAT_HOST_GIT_READ_LIMIT_MS"))) {
    limits.read = std::min(limits.read, std::chrono::milliseconds(*ms));
  }
  if (auto ms = positive_count(std::getenv("KORVAT_HOST_GIT_CHANGE_LIMIT_MS"))) {
    limits.change = std::min(limits.change, std::chrono::milliseconds(*ms));
  }
  if (auto ms = positive_count(std::getenv("KORVAT_HOST_GIT_STOP_GRACE_MS"))) {
    limits.grace = std::min(limits.grace, std::chrono::milliseconds(*ms));
  }
  if (auto mib = positive_count(std::getenv("KORVAT_HOST_GIT_MEMORY_LIMIT_MB"))) {
    if (static_cast<uint64_t>(*mib) < (limits.memory >> 20)) {
      limits.memory = static_cast<uint64_t>(*mib) << 20;
    }
  }
  gitops::set_run_limits(limits);
}

// For the tests, which hold calls in a login file for as long as they need,
// or see the shell stopped within a second. At most a day, so that a
// deadline never overflows the clock.
void set_detect_limit() {
  constexpr std::chrono::milliseconds kLongest = std::chrono::hours(24);
  if (auto ms = positive_count(std::getenv("KORVAT_HOST_DETECT_LIMIT_MS"))) {
    engines::set_probe_limit(std::min(std::chrono::milliseconds(*ms), kLongest));
  }
}

}  // namespace

int run_daemon(const std::string& home) {
  const std::string run = paths::run_dir(home);
  if (auto r = prepare_run_dir(run); !r) return fail(r.error().text());
  const std::string sock = paths::daemon_socket_path(run);
  // Another daemon of this build answers; a listener of another user there is
  // no daemon of ours and is replaced below.
  if (connect_daemon(sock)) return 0;
  sys::UniqueFd lock;
  auto locked = take_lock(paths::lock_path(run), lock);
  if (!locked) return fail(locked.error().text());
  if (*locked == LockOutcome::Busy) return 0;
  ::unlink(sock.c_str());
  ::unlink((sock + ".ending").c_str());  // left by a daemon that died while ending
  auto listener = sys::listen_unix(sock);
  if (!listener) return fail(listener.error().text());
  if (::fcntl(listener->get(), F_SETFL, ::fcntl(listener->get(), F_GETFL) | O_NONBLOCK) != 0) {
    return fail(sys::IoError::last().text());
  }
  const BoundSocket bound(sock);
  const std::string status_sock = paths::status_socket_path(run);
  ::unlink(status_sock.c_str());
  auto status_listener = sys::listen_unix(status_sock);
  const BoundSocket status_bound(status_listener ? status_sock : std::string());
  std::optional<std::string> url;
  if (status_listener) url = "unix://" + status_sock;
  uint64_t linger = parse_linger(std::getenv("KORVAT_HOST_LINGER_SECS"));
  set_git_limits();
  set_detect_limit();
  // Threads keep using the daemon until the process ends, so it is never freed.
  auto* d = new Daemon(home, url, linger, dispatch::build_table());
  if (status_listener) start_status(*d, std::move(*status_listener));
  run_loop(*d, listener->get(), bound);
  bound.remove_if_ours();  // still under the lock file's lock
  if (status_listener) status_bound.remove_if_ours();
  std::fflush(nullptr);
  std::_Exit(0);  // detached threads end with the process
}

}  // namespace korvat::daemon
