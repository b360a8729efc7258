// host.hello round trips through a real daemon socket, against a plain
// Unix-socket echo of the same request bytes, in one run. The ratio
// (echo rate / hello rate) is the cost of the daemon's framing, parsing,
// dispatch and queueing per request.
//
// Figures and where the time goes: bench/NOTES.md.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

extern char** environ;

namespace {

const std::string kHello =
    R"({"jsonrpc":"2.0","id":1,"method":"host.hello","params":{"protocol":1,"client_version":"bench"}})"
    "\n";

int connect_to(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `req` and reads until one whole line came back.
bool round_trip(int fd, const std::string& req, std::string& buf) {
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    return false;
  }
  for (;;) {
    size_t lf = buf.find('\n');
    if (lf != std::string::npos) {
      buf.erase(0, lf + 1);
      return true;
    }
    char b[4096];
    ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n <= 0) return false;
    buf.append(b, static_cast<size_t>(n));
  }
}

std::string korvat_host() {
  if (const char* bin = std::getenv("KORVAT_BIN")) return std::string(bin) + "/korvat-host";
  auto self = std::filesystem::read_symlink("/proc/self/exe");
  return (self.parent_path().parent_path() / "bin" / "korvat-host").string();
}

// A daemon under a temporary home, for the whole run.
struct Daemon {
  std::string home;
  pid_t pid = -1;
  std::string socket;

  Daemon() {
    char tmpl[] = "/tmp/kvbench.XXXXXX";
    home = ::mkdtemp(tmpl);
    std::string exe = korvat_host();
    std::string home_env = "HOME=" + home;
    std::string linger = "KORVAT_HOST_LINGER_SECS=5";
    char* argv[] = {exe.data(), const_cast<char*>("daemon"), nullptr};
    char* envp[] = {home_env.data(), linger.data(), nullptr};
    ::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp);
    std::string run = home + "/.korvat-host/run";
    for (int i = 0; i < 200 && socket.empty(); ++i) {
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(run, ec)) {
        if (e.path().filename().string().rfind("daemon-", 0) == 0 &&
            e.path().extension() == ".sock") {
          socket = e.path().string();
        }
      }
      if (socket.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~Daemon() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
};

// Echoes every byte it reads on one connection.
struct Echo {
  std::string dir;
  std::string path;
  int listener = -1;
  std::thread th;

  Echo() {
    char tmpl[] = "/tmp/kvecho.XXXXXX";
    dir = ::mkdtemp(tmpl);
    path = dir + "/echo.sock";
    listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(listener, 4);
    th = std::thread([this] {
      int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      char b[8192];
      for (ssize_t n; (n = ::recv(c, b, sizeof b, 0)) > 0;) {
        if (::send(c, b, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
      }
      ::close(c);
    });
  }
  ~Echo() {
    th.join();
    ::close(listener);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

void run_round_trips(benchmark::State& state, const std::string& socket) {
  int fd = connect_to(socket);
  if (fd < 0) {
    state.SkipWithError("cannot connect");
    return;
  }
  std::string buf;
  for (auto _ : state) {
    if (!round_trip(fd, kHello, buf)) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  ::close(fd);
  state.counters["round_trips/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_HelloRoundTrip(benchmark::State& state) {
  static Daemon daemon;
  run_round_trips(state, daemon.socket);
}
BENCHMARK(BM_HelloRoundTrip)->UseRealTime();

void BM_EchoRoundTrip(benchmark::State& state) {
  Echo echo;
  run_round_trips(state, echo.path);
}
BENCHMARK(BM_EchoRoundTrip)->UseRealTime()->Iterations(50000);

}  // namespace

BENCHMARK_MAIN();
