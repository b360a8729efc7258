// Black-box helpers for the host daemon's wire: a daemon started under a
// temporary home, and raw connections to its socket that read lines with
// deadlines.
#pragma once

#include <glob.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "core/sys/fd.h"
#include "tests/support/process.h"

namespace korvat::testing::wire {

using namespace std::chrono_literals;

// The address sanitizer holds freed memory back, so a daemon built with it
// shows peaks that say nothing of the daemon's own, and it runs several
// times slower.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kKeepsFreedMemory = true;
#elif defined(__has_feature)
inline constexpr bool kKeepsFreedMemory = __has_feature(address_sanitizer);
#else
inline constexpr bool kKeepsFreedMemory = false;
#endif

inline std::string run_dir(const std::string& home) { return home + "/.korvat-host/run"; }

// The one file matching a pattern in the run folder, or "".
inline std::string find_in_run(const std::string& home, const std::string& pattern) {
  glob_t g{};
  std::string out;
  if (::glob((run_dir(home) + "/" + pattern).c_str(), 0, nullptr, &g) == 0 && g.gl_pathc == 1) {
    out = g.gl_pathv[0];
  }
  ::globfree(&g);
  return out;
}

inline sys::UniqueFd connect_to(const std::string& path) {
  sys::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return {};
  return fd;
}

// One connection to the daemon socket.
class Conn {
 public:
  explicit Conn(sys::UniqueFd fd) : fd_(std::move(fd)) {}
  bool ok() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }

  // Sends every byte; false once the daemon has closed the connection.
  bool send(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::send(fd_.get(), bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  void shut_write() { ::shutdown(fd_.get(), SHUT_WR); }

  // The next line without its LF; nullopt at end of input or deadline.
  std::optional<std::string> line(std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      size_t lf = buf_.find('\n', scanned_);
      if (lf != std::string::npos) {
        std::string l = buf_.substr(0, lf);
        buf_.erase(0, lf + 1);
        scanned_ = 0;
        return l;
      }
      scanned_ = buf_.size();  // a long line is searched once, not once per read
      if (eof_) return std::nullopt;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char b[65536];
      ssize_t n = ::recv(fd_.get(), b, sizeof(b), 0);
      if (n <= 0) {
        eof_ = true;
      } else {
        buf_.append(b, static_cast<size_t>(n));
      }
    }
  }

  // True when the daemon ends the connection (after any pending lines) before
  // the deadline; the lines still read are counted in `lines`.
  bool closed(std::chrono::milliseconds timeout = 10s, size_t* lines = nullptr) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto l = line(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()));
      if (l && lines) ++*lines;
      if (!l) return eof_;
    }
    return eof_;
  }

  // No line arrives within `quiet` (the connection staying open).
  bool silent(std::chrono::milliseconds quiet = 300ms) {
    auto l = line(quiet);
    return !l && !eof_;
  }

 private:
  sys::UniqueFd fd_;
  std::string buf_;
  size_t scanned_ = 0;  // no line feed in buf_[0, scanned_)
  bool eof_ = false;
};

// `korvat-host daemon` under a fresh home folder.
class DaemonProc {
 public:
  // `env` is added to the daemon's environment; `korvat_host` is the program
  // run, this build's when empty.
  explicit DaemonProc(const std::string& linger = "60", const std::string& home = "",
                      std::map<std::string, std::string> env = {},
                      const std::string& korvat_host = "")
      : env_(std::move(env)),
        korvat_host_(korvat_host.empty() ? program("korvat-host") : korvat_host) {
    home_ = home.empty() ? dir_.path() : home;
    start(linger);
  }

  void start(const std::string& linger) {
    RunOptions o;
    o.argv = {korvat_host_, "daemon"};
    o.env_set = env_;
    o.env_set["HOME"] = home_;
    o.env_set["KORVAT_HOST_LINGER_SECS"] = linger;
    o.pipe_stdin = false;
    child_ = std::make_unique<Child>(o);
    bool up = wait_until([&] {
      std::string s = socket_path();
      return !s.empty() && connect_to(s).valid();
    });
    EXPECT_TRUE(up) << "daemon did not start";
  }

  const std::string& home() const { return home_; }
  std::string socket_path() const { return find_in_run(home_, "daemon-*.sock"); }
  std::string status_path() const { return find_in_run(home_, "status-*.sock"); }
  Child& child() { return *child_; }
  Conn connect() const { return Conn(connect_to(socket_path())); }

 private:
  TempDir dir_;
  std::string home_;
  std::map<std::string, std::string> env_;
  std::string korvat_host_;
  std::unique_ptr<Child> child_;
};

// Threads of a process now.
inline size_t thread_count(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end;
       !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return n;
}

// A memory figure of a process's status in KiB (its `field`, "VmRSS:" or
// "VmHWM:"), or 0 when it can't be read.
inline size_t status_kib(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  size_t kib = 0;
  while (status >> key) {
    if (key == field && status >> kib) return kib;
    status.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return 0;
}

// A process's resident memory in KiB (VmRSS), or 0 when it can't be read.
inline size_t resident_kib(pid_t pid) { return status_kib(pid, "VmRSS:"); }

// The most memory the process has held resident so far, in KiB (VmHWM).
inline size_t peak_resident_kib(pid_t pid) { return status_kib(pid, "VmHWM:"); }

// The processor time a process has used so far, user and system, in seconds;
// 0 when it can't be read.
inline double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text) || text.rfind(')') == std::string::npos) return 0;
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skipped;
  for (int i = 0; i < 11; ++i) fields >> skipped;  // state up to cmajflt
  unsigned long long user = 0, system = 0;
  fields >> user >> system;
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Waits until the process has used no processor time for `quiet`: it has
// done what it was given and waits. False when it is still busy at the
// deadline.
inline bool wait_until_idle(pid_t pid, std::chrono::milliseconds quiet = 500ms,
                            std::chrono::milliseconds timeout = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  double before = cpu_seconds(pid);
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(quiet);
    const double now = cpu_seconds(pid);
    if (now == before) return true;
    before = now;
  }
  return false;
}

inline std::string hello(uint64_t id, int protocol = 1) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"host.hello","params":{"protocol":)" + std::to_string(protocol) +
         R"(,"client_version":"test"}})" + "\n";
}

inline std::string request(uint64_t id, const std::string& method, const std::string& params) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method +
         R"(","params":)" + params + "}\n";
}

inline std::string notification(const std::string& method, const std::string& params) {
  return R"({"jsonrpc":"2.0","method":")" + method + R"(","params":)" + params + "}\n";
}

inline std::string null_reply(uint64_t id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":null})";
}

inline std::string error_reply(uint64_t id, int code, const std::string& message,
                               const std::string& kind) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"error":{"code":)" +
         std::to_string(code) + R"(,"message":")" + message + R"(","kind":")" + kind + "\"}}";
}

}  // namespace korvat::testing::wire
