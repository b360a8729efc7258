// git.status through the daemon socket on repositories of 1,000 and 10,000
// files with a few percent changed, against `git status --porcelain=v2 -z
// --branch --untracked-files=all` run directly in the same repository. The
// two are timed alternately in every iteration, so machine load hits both
// alike; the counters give each one's mean time and their ratio. The
// daemon starts one git too once it has seen the repository: the top folder
// and the filter drivers are kept between runs while the files git finds
// them from stay unchanged.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "bench/bench_support.h"
#include "core/sys/line_reader.h"
#include "core/sys/process.h"
#include "core/sys/run.h"
#include "core/sys/socket.h"

namespace {

namespace fs = std::filesystem;
using namespace korvat;
using Clock = std::chrono::steady_clock;

constexpr int kFilesPerFolder = 100;

using bench::make_temp;
using bench::must_run;

// `files` committed files; then 2% changed, 0.5% deleted, 1% new untracked.
struct Repo {
  std::string dir = make_temp("kvt-git-bench");
  int folders;
  explicit Repo(int files) : folders(files / kFilesPerFolder) {
    must_run({"git", "init", "-q"}, dir);
    for (int d = 0; d < folders; ++d) {
      fs::create_directories(dir + "/d" + std::to_string(d));
      for (int f = 0; f < kFilesPerFolder; ++f) {
        std::ofstream(path(d, f)) << "file " << d << "/" << f << "\n";
      }
    }
    must_run({"git", "add", "-A"}, dir);
    must_run({"git", "-c", "user.name=b", "-c", "user.email=b@b", "commit", "-q", "-m", "init"},
             dir);
    for (int i = 0; i < files / 50; ++i)
      std::ofstream(path(i, i % kFilesPerFolder), std::ios::app) << "x\n";
    for (int i = 0; i < files / 200; ++i) fs::remove(path(i, (i + 50) % kFilesPerFolder));
    fs::create_directories(dir + "/new");
    for (int i = 0; i < files / 100; ++i) std::ofstream(dir + "/new/n" + std::to_string(i)) << i;
  }
  ~Repo() { fs::remove_all(dir); }
  std::string path(int d, int f) const {
    return dir + "/d" + std::to_string(d % folders) + "/f" + std::to_string(f) + ".txt";
  }
};

std::string korvat_host() {
  if (const char* bin = std::getenv("KORVAT_BIN")) return std::string(bin) + "/korvat-host";
  return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "korvat-host")
      .string();
}

// A daemon under a temporary home, for the whole run.
struct Daemon {
  std::string home = make_temp("kvt-git-home");
  pid_t pid = -1;
  std::string socket;

  Daemon() {
    sys::SpawnOptions o;
    o.argv = {korvat_host(), "daemon"};
    const char* path = std::getenv("PATH");
    o.env = sys::EnvList{{"HOME", home},
                         {"PATH", path ? path : "/usr/bin:/bin"},
                         {"KORVAT_HOST_LINGER_SECS", "600"}};
    auto started = sys::spawn(o);
    if (!started) std::abort();
    pid = *started;
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (socket.empty() && Clock::now() < until) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(home + "/.korvat-host/run", ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("daemon-", 0) == 0 && e.path().extension() == ".sock") {
          socket = e.path().string();
        }
      }
      if (socket.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~Daemon() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      (void)sys::wait_for(pid);
    }
    fs::remove_all(home);
  }
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_GitStatus(benchmark::State& state) {
  static std::map<int64_t, std::unique_ptr<Repo>> repos;
  auto& made = repos[state.range(0)];
  if (!made) made = std::make_unique<Repo>(static_cast<int>(state.range(0)));
  const Repo& repo = *made;
  static Daemon daemon;
  auto fd = sys::connect_unix(daemon.socket);
  if (!fd) {
    state.SkipWithError("cannot connect to the daemon");
    return;
  }
  sys::LineReader reader(fd->get(), 64 << 20, 1 << 16);
  const std::string request =
      R"({"jsonrpc":"2.0","id":1,"method":"git.status","params":{"root":")" + repo.dir + "\"}}\n";
  double ours = 0, direct = 0;
  std::string line;
  for (auto _ : state) {
    auto start = Clock::now();
    if (!sys::send_all(fd->get(), request)) state.SkipWithError("send failed");
    auto status = reader.next(line);
    const double took = seconds_since(start);
    if (!status || *status != sys::LineReader::Status::Line ||
        line.find("\"result\":{\"status\"") == std::string::npos) {
      state.SkipWithError("git.status failed");
      break;
    }
    state.SetIterationTime(took);
    ours += took;

    start = Clock::now();
    must_run({"git", "status", "--porcelain=v2", "-z", "--branch", "--untracked-files=all"},
             repo.dir);
    direct += seconds_since(start);
  }
  const double n = static_cast<double>(state.iterations());
  if (n == 0) return;
  state.counters["daemon_ms"] = ours / n * 1000;
  state.counters["direct_ms"] = direct / n * 1000;
  state.counters["ratio"] = direct > 0 ? ours / direct : 0;
}

BENCHMARK(BM_GitStatus)
    ->ArgName("files")
    ->Arg(1000)
    ->Arg(10000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
