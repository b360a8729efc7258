// Terminal output throughput: a child writes 100 MB as fast as it can, and
// the clock stops once the client has every byte. Through the daemon
// (pty.output notifications read from `korvat-host serve`), for this build
// and, with KORVAT_PREVIOUS_BIN set, for the previous build too, and from a
// bare pseudo-terminal read by a plain C loop; they take turns in every
// round. The counters give each one's rate and the daemons' rates as a share
// of the bare terminal's in the same round; the shares of the rounds are
// printed at the end (run with --benchmark_repetitions for more rounds).
//
// This build's daemon is found through KORVAT_BIN, or in the build's bin.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_support.h"
#include "bench/host_builds.h"
#include "bench/ratio_reporter.h"
#include "core/sys/fd.h"
#include "core/sys/io.h"
#include "core/sys/process.h"
#include "core/sys/pty.h"
#include "tests/host_wire_support.h"

namespace {

using korvat::sys::UniqueFd;

constexpr uint64_t kTotal = 100'000'000;
const std::vector<std::string> kWriter = {"/usr/bin/head", "-c", std::to_string(kTotal),
                                          "/dev/zero"};

// The floor: a plain blocking read loop on the terminal's master.
uint64_t bare_run() {
  auto pair = korvat::sys::open_pty(24, 80);
  if (!pair) return 0;
  int master = pair->master.get();
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) & ~O_NONBLOCK);
  korvat::sys::SpawnOptions opts;
  opts.argv = kWriter;
  opts.stdin_fd = opts.stdout_fd = opts.stderr_fd = pair->slave.get();
  opts.group = korvat::sys::ProcessGroup::NewSession;
  opts.controlling_tty = pair->slave.get();
  auto pid = korvat::sys::spawn(opts);
  pair->slave.reset();
  uint64_t got = 0;
  static char buf[65536];
  for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);) {
    if (n > 0) got += static_cast<uint64_t>(n);
  }
  if (pid) korvat::sys::wait_for(*pid);
  return got;
}

// Bytes carried by one pty.output line, from the length of its base64 text.
uint64_t decoded_size(std::string_view line) {
  static constexpr std::string_view key = "\"data_b64\":\"";
  size_t at = line.find(key);
  if (at == std::string_view::npos) return 0;
  size_t start = at + key.size();
  size_t end = line.find('"', start);
  size_t n = end - start;
  uint64_t bytes = n / 4 * 3;
  if (n >= 1 && line[end - 1] == '=') --bytes;
  if (n >= 2 && line[end - 2] == '=') --bytes;
  return bytes;
}

// One serve session: spawn the writer, count pty.output bytes until pty.exit.
uint64_t daemon_run(const std::string& korvat_host, const std::string& home) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) < 0 || ::pipe2(out, O_CLOEXEC) < 0) return 0;
  UniqueFd in_r(in[0]), in_w(in[1]), out_r(out[0]), out_w(out[1]);
  korvat::sys::SpawnOptions opts;
  opts.argv = {korvat_host, "serve"};
  // The daemon runs under `home` (a program reads the first of two entries
  // of a name, so ours replace the inherited ones), and lingers long enough
  // for the kept connection to be made after the first session.
  auto env = korvat::sys::current_environment();
  std::erase_if(
      env, [](const auto& e) { return e.first == "HOME" || e.first == "KORVAT_HOST_LINGER_SECS"; });
  env.emplace_back("HOME", home);
  env.emplace_back("KORVAT_HOST_LINGER_SECS", "3");
  opts.env = env;
  opts.stdin_fd = in_r.get();
  opts.stdout_fd = out_w.get();
  auto pid = korvat::sys::spawn(opts);
  if (!pid) return 0;
  in_r.reset();
  out_w.reset();
  std::string argv_json;
  for (const auto& w : kWriter) argv_json += (argv_json.empty() ? "\"" : ",\"") + w + "\"";
  std::string req =
      R"({"jsonrpc":"2.0","id":1,"method":"pty.spawn","params":{"id":"bench","cwd":"/","cols":80,"rows":24,"argv":[)" +
      argv_json + "]}}\n";
  (void)korvat::sys::write_all(in_w.get(), req);

  uint64_t got = 0;
  std::string buf(1 << 20, '\0');
  size_t held = 0;  // bytes of a line not yet complete, at the front of buf
  bool done = false;
  while (!done) {
    if (held == buf.size()) buf.resize(buf.size() * 2);
    auto n = korvat::sys::read_some(out_r.get(), buf.data() + held, buf.size() - held);
    if (!n || *n == 0) break;
    std::string_view data(buf.data(), held + *n);
    size_t start = 0;
    for (size_t lf; (lf = data.find('\n', start)) != std::string_view::npos; start = lf + 1) {
      std::string_view line = data.substr(start, lf - start);
      if (line.starts_with(R"({"jsonrpc":"2.0","method":"pty.output")")) {
        got += decoded_size(line);
      } else if (line.find("\"pty.exit\"") != std::string_view::npos) {
        done = true;
      }
    }
    held = data.size() - start;
    std::memmove(buf.data(), buf.data() + start, held);
  }
  in_w.reset();
  korvat::sys::wait_for(*pid);
  return got;
}

// One build's daemon, started by its first `serve` under a home of its own
// and kept from lingering out between the rounds by a connection of ours.
struct Side {
  korvat::bench::HostBuild build;
  std::string home = korvat::bench::make_temp("kvt-pty-bench");
  korvat::sys::UniqueFd kept;

  explicit Side(korvat::bench::HostBuild b) : build(std::move(b)) {}
  ~Side() {
    kept.reset();
    // The daemon lingers out on its own; its folder goes once it has.
    for (int i = 0; i < 100 && !socket().empty(); ++i) ::usleep(100'000);
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }

  std::string socket() const { return korvat::testing::wire::find_in_run(home, "daemon-*.sock"); }

  // The first session, untimed: the daemon starts and computes its id. What
  // failed, or "".
  std::string warm_up() {
    if (daemon_run(build.korvat_host, home) != kTotal) return "the first session fell short";
    kept = korvat::testing::wire::connect_to(socket());
    return kept.valid() ? "" : "the daemon was gone after its first session";
  }
};

std::vector<std::unique_ptr<Side>>& sides() {
  static std::vector<std::unique_ptr<Side>> s;
  return s;
}

void BM_TerminalOutput(benchmark::State& state) {
  auto& s = sides();
  if (s.empty()) {
    for (auto& b : korvat::bench::host_builds()) {
      s.push_back(std::make_unique<Side>(std::move(b)));
      const std::string failed = s.back()->warm_up();
      if (!failed.empty()) {
        return state.SkipWithError((s.back()->build.name + ": " + failed).c_str());
      }
    }
  }
  const size_t n = s.size() + 1;  // the builds, then the bare terminal
  const auto seconds = korvat::bench::time_in_turns(state, n, [&](size_t k) {
    return (k < s.size() ? daemon_run(s[k]->build.korvat_host, s[k]->home) : bare_run()) == kTotal;
  });
  const double rounds = static_cast<double>(state.iterations());
  if (!seconds || rounds == 0) return;
  const double bare = seconds->back() / rounds;
  state.counters["bare_MBps"] = kTotal / bare / 1e6;
  for (size_t k = 0; k < s.size(); ++k) {
    const auto& b = s[k]->build;
    const double daemon = (*seconds)[k] / rounds;
    state.counters[b.counter("daemon_MBps")] = kTotal / daemon / 1e6;
    state.counters[b.counter("rate_ratio")] = bare / daemon;
  }
}
BENCHMARK(BM_TerminalOutput)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  korvat::bench::run_printing_ratios(argc, argv);
  sides().clear();
  benchmark::Shutdown();
  return 0;
}
