// host.hello round trips through a real daemon socket, against a plain
// Unix-socket echo of the same request bytes, in one run; with
// KORVAT_PREVIOUS_BIN set, through the previous build's daemon too. Each
// iteration makes a block of round trips on every connection, in turns; its
// time is this build's block, and the counters give each one's time per
// round trip. The ratio
// (hello time / echo time) is the cost of the daemon's framing, parsing,
// dispatch and queueing per request.
//
// Figures and where the time goes: bench/NOTES.md.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/host_builds.h"
#include "bench/ratio_reporter.h"
#include "tests/host_wire_support.h"

namespace {

const std::string kHello =
    R"({"jsonrpc":"2.0","id":1,"method":"host.hello","params":{"protocol":1,"client_version":"bench"}})"
    "\n";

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

// One build's daemon and a connection kept to it.
struct Side {
  korvat::bench::HostBuild build;
  korvat::testing::wire::DaemonProc daemon;
  korvat::sys::UniqueFd fd;
  std::string buf;

  explicit Side(korvat::bench::HostBuild b)
      : build(std::move(b)),
        daemon("5", "", {}, build.korvat_host),
        fd(korvat::testing::wire::connect_to(daemon.socket_path())) {}
};

// Round trips one connection makes before the next takes its turn: a client
// sending one request after another keeps the daemon's reading thread busy,
// which a turn of one round trip each would not.
constexpr int kBlock = 200;

// The daemons and the echo, for the whole run.
struct Rig {
  std::vector<std::unique_ptr<Side>> sides;
  Echo echo;
  korvat::sys::UniqueFd echo_fd = korvat::testing::wire::connect_to(echo.path);
  std::string echo_buf;

  Rig() {
    for (auto& b : korvat::bench::host_builds()) sides.push_back(std::make_unique<Side>(b));
  }
  ~Rig() { echo_fd.reset(); }  // before the echo's thread is joined
};

std::unique_ptr<Rig> g_rig;

void BM_HelloRoundTrips(benchmark::State& state) {
  if (!g_rig) g_rig = std::make_unique<Rig>();
  auto& sides = g_rig->sides;
  const int echo_fd = g_rig->echo_fd.get();
  std::string& echo_buf = g_rig->echo_buf;
  const size_t n = sides.size() + 1;  // the builds, then the echo
  const auto total = korvat::bench::time_in_turns(state, n, [&](size_t k) {
    for (int i = 0; i < kBlock; ++i) {
      const bool ok = k < sides.size() ? round_trip(sides[k]->fd.get(), kHello, sides[k]->buf)
                                       : round_trip(echo_fd, kHello, echo_buf);
      if (!ok) return false;
    }
    return true;
  });
  if (!total) return;
  std::vector<korvat::bench::HostBuild> builds;
  for (const auto& side : sides) builds.push_back(side->build);
  korvat::bench::report_in_turns(state, builds, *total,
                                 static_cast<double>(state.iterations()) * kBlock, 1e-6, "hello_us",
                                 "echo_us");
}
BENCHMARK(BM_HelloRoundTrips)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  korvat::bench::run_printing_ratios(argc, argv);
  g_rig.reset();
  benchmark::Shutdown();
  return 0;
}
