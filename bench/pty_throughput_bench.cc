// Terminal output throughput: a child writes 100 MB as fast as it can, and
// the clock stops once the client has every byte. Once through the daemon
// (pty.output notifications read from `korvat-host serve`), once from a bare
// pseudo-terminal; the ratio of the two is printed at the end.
//
// The daemon is found through KORVAT_BIN, or in ../bin beside this program.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/sys/fd.h"
#include "core/sys/io.h"
#include "core/sys/process.h"
#include "core/sys/pty.h"

namespace {

using korvat::sys::UniqueFd;

constexpr uint64_t kTotal = 100'000'000;
const std::vector<std::string> kWriter = {"/usr/bin/head", "-c", std::to_string(kTotal),
                                          "/dev/zero"};

double g_bare_seconds = 0;
double g_daemon_seconds = 0;

std::string korvat_host() {
  if (const char* bin = std::getenv("KORVAT_BIN")) return std::string(bin) + "/korvat-host";
  auto self = std::filesystem::read_symlink("/proc/self/exe");
  return (self.parent_path().parent_path() / "bin" / "korvat-host").string();
}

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
uint64_t daemon_run(const std::string& home) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) < 0 || ::pipe2(out, O_CLOEXEC) < 0) return 0;
  UniqueFd in_r(in[0]), in_w(in[1]), out_r(out[0]), out_w(out[1]);
  korvat::sys::SpawnOptions opts;
  opts.argv = {korvat_host(), "serve"};
  auto env = korvat::sys::current_environment();
  env.emplace_back("HOME", home);
  env.emplace_back("KORVAT_HOST_LINGER_SECS", "1");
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

void BM_BarePty(benchmark::State& state) {
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    uint64_t got = bare_run();
    g_bare_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (got != kTotal) state.SkipWithError("short read from the bare terminal");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_BarePty)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_ThroughDaemon(benchmark::State& state) {
  char tmpl[] = "/tmp/korvat-bench-XXXXXX";
  std::string home = ::mkdtemp(tmpl);
  // Warm up: the daemon is started and its id computed outside the timing.
  daemon_run(home);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    uint64_t got = daemon_run(home);
    g_daemon_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (got != kTotal) {
      state.SkipWithError(("the client got " + std::to_string(got) + " bytes").c_str());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
  // The daemon lingers out on its own; its folder goes once it has.
  auto has_socket = [&] {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(home + "/.korvat-host/run", ec)) {
      if (e.path().extension() == ".sock") return true;
    }
    return false;
  };
  for (int i = 0; i < 100 && has_socket(); ++i) ::usleep(100'000);
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}
BENCHMARK(BM_ThroughDaemon)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_bare_seconds > 0 && g_daemon_seconds > 0) {
    std::printf("through the daemon / bare pseudo-terminal time ratio: %.2f\n",
                g_daemon_seconds / g_bare_seconds);
  }
  return 0;
}
