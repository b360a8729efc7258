// Folder watching through a real daemon socket. Starting a watch (fs.watch
// answered) on a repository of 20,000 folders, beside its floor: the
// gitignore-aware walk with the watch filter alone over the same tree. And
// the time from a change to its fs.changed line, less the 500 ms window.
//
// Measured (unoptimised build, 2026-12-17, shared 8-core machine, load 20-30):
//   BM_WatchStart           450-740 ms
//   BM_WalkWithWatchFilter  210-500 ms  (ratio 1.5-2.4; the kernel's second path
//                           lookup per folder in inotify_add_watch and git
//                           rev-parse make most of the difference)
//   BM_ChangeToBatch        2.5-3.6 ms beyond the window
// And a watch under changes that never stop (BM_ChurningWatch, see NOTES.md),
// and another watch's change while a 100,000-folder tree is moved into a
// watched repository's refs (BM_RefsTreeMovedIn, RelWithDebInfo, load 6-7):
// 3.1-4.4 ms beyond the window with 20,002 kernel watches; the build before
// the refs folders counted toward the cap: 740-880 ms, 100,007 watches.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/files/walk.h"
#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;
using namespace korvat;
using Clock = std::chrono::steady_clock;

constexpr int kTop = 100;
constexpr int kFolders = 20000;  // below the root, as many as a watch may hold with it
constexpr auto kDebounce = std::chrono::milliseconds(500);

// A git repository holding kFolders folders in two levels, one file in each
// top folder, and an ignore file.
struct Tree {
  std::string root;
  Tree() {
    char tmpl[] = "/tmp/kvt-watch-bench.XXXXXX";
    root = fs::canonical(::mkdtemp(tmpl)).string();
    std::string cmd = "git init -q '" + root + "'";
    if (std::system(cmd.c_str()) != 0) std::abort();
    std::ofstream(root + "/.gitignore") << "build/\n*.o\n";
    int made = 0;
    for (int t = 0; t < kTop; ++t) {
      std::string top = root + "/d" + std::to_string(t);
      fs::create_directory(top);
      std::ofstream(top + "/file.txt") << "x";
      ++made;
      for (int i = 0; made < kFolders && i < kFolders / kTop - 1; ++i, ++made) {
        fs::create_directory(top + "/s" + std::to_string(i));
      }
    }
    fs::create_directories(root + "/change");
  }
  ~Tree() { fs::remove_all(root); }
};

Tree& tree() {
  static Tree t;
  return t;
}

std::string korvat_host() {
  if (const char* bin = std::getenv("KORVAT_BIN")) return std::string(bin) + "/korvat-host";
  auto self = fs::read_symlink("/proc/self/exe");
  return (self.parent_path().parent_path() / "bin" / "korvat-host").string();
}

// One connection to the daemon.
struct Link {
  int fd = -1;
  std::string buf;
  uint64_t next_id = 0;

  Link() = default;
  explicit Link(int f) : fd(f) {}
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  ~Link() {
    if (fd >= 0) ::close(fd);
  }

  bool send(const std::string& method, const std::string& params) {
    std::string req = R"({"jsonrpc":"2.0","id":)" + std::to_string(++next_id) + R"(,"method":")" +
                      method + R"(","params":)" + params + "}\n";
    return ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
  }
  // The next whole line, or "" once the connection ends.
  std::string line() {
    for (;;) {
      size_t lf = buf.find('\n');
      if (lf != std::string::npos) {
        std::string l = buf.substr(0, lf);
        buf.erase(0, lf + 1);
        return l;
      }
      char b[65536];
      ssize_t n = ::recv(fd, b, sizeof b, 0);
      if (n <= 0) return "";
      buf.append(b, static_cast<size_t>(n));
    }
  }
  // Whether a line has come, or more bytes, within `wait`.
  bool readable(std::chrono::milliseconds wait) {
    if (buf.find('\n') != std::string::npos) return true;
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
  }
  // The answer to the last request (notifications before it are dropped).
  std::string answer() {
    std::string want = R"("id":)" + std::to_string(next_id) + ",";
    for (std::string l = line(); !l.empty(); l = line()) {
      if (l.find(want) != std::string::npos) return l;
    }
    return "";
  }
  // The watch id in an fs.watch answer, or "".
  static std::string watch_id(const std::string& answer) {
    size_t at = answer.find(R"("result":{"id":")");
    if (at == std::string::npos) return "";
    at += 16;
    return answer.substr(at, answer.find('"', at) - at);
  }
};

// A daemon under a temporary home, and one connection to it.
struct Daemon : Link {
  std::string home;
  pid_t pid = -1;

  Daemon() {
    char tmpl[] = "/tmp/kvwbench.XXXXXX";
    home = ::mkdtemp(tmpl);
    std::string exe = korvat_host();
    std::string home_env = "HOME=" + home;
    std::string linger = "KORVAT_HOST_LINGER_SECS=5";
    std::string path = "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "");
    char* argv[] = {exe.data(), const_cast<char*>("daemon"), nullptr};
    char* envp[] = {home_env.data(), linger.data(), path.data(), nullptr};
    ::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp);
    for (int i = 0; i < 500 && fd < 0; ++i) {
      fd = connect();
      if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // A new connection to the daemon's socket, or -1.
  int connect() const {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(home + "/.korvat-host/run", ec)) {
      std::string name = e.path().filename().string();
      if (name.rfind("daemon-", 0) == 0 && e.path().extension() == ".sock") {
        return connect_to(e.path().string());
      }
    }
    return -1;
  }
  ~Daemon() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(home, ec);
  }

  static int connect_to(const std::string& path) {
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      ::close(s);
      return -1;
    }
    return s;
  }
};

Daemon& daemon() {
  static Daemon d;
  return d;
}

std::string root_params(const std::string& root) { return R"({"root":")" + root + R"("})"; }

void BM_WatchStart(benchmark::State& state) {
  const auto& t = tree();
  auto& d = daemon();
  for (auto _ : state) {
    d.send("fs.watch", root_params(t.root));
    std::string id = Link::watch_id(d.answer());
    state.PauseTiming();
    if (id.empty()) {
      state.SkipWithError("fs.watch failed");
      break;
    }
    d.send("fs.unwatch", R"({"id":")" + id + R"("})");
    d.answer();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_WatchStart)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// The floor: the walk the watcher does, without adding any watch.
void BM_WalkWithWatchFilter(benchmark::State& state) {
  const auto& t = tree();
  for (auto _ : state) {
    size_t folders = 0;
    files::WalkOptions o;
    o.filter = [](const files::WalkEntry& e) { return e.name != ".git"; };
    files::walk(t.root, o, [&](const files::WalkEntry& e) {
      folders += e.is_dir;
      return true;
    });
    if (folders < kFolders) state.SkipWithError("walk missed folders");
  }
}
BENCHMARK(BM_WalkWithWatchFilter)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// From a file's change to its fs.changed line, less the window.
void BM_ChangeToBatch(benchmark::State& state) {
  const auto& t = tree();
  auto& d = daemon();
  d.send("fs.watch", root_params(t.root + "/change"));
  std::string id = Link::watch_id(d.answer());
  if (id.empty()) {
    state.SkipWithError("fs.watch failed");
    return;
  }
  int n = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    std::ofstream(t.root + "/change/f.txt") << ++n;
    std::string l;
    while (l.find("fs.changed") == std::string::npos) {
      l = d.line();
      if (l.empty()) break;
    }
    auto waited = Clock::now() - start - kDebounce;
    state.SetIterationTime(std::chrono::duration<double>(waited).count());
  }
  d.send("fs.unwatch", R"({"id":")" + id + R"("})");
  d.answer();
}
BENCHMARK(BM_ChangeToBatch)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

// A tree of 100,000 folders moved into the refs of a watched repository
// while another connection watches a folder of its own: the time from that
// folder's change to its fs.changed line, less the window, and the kernel
// watches the daemon then holds (the watch's folder cap is 20,000).
void BM_RefsTreeMovedIn(benchmark::State& state) {
  constexpr int kRefsTop = 100;
  constexpr int kRefsFolders = 100000;
  char tmpl[] = "/tmp/kvt-refs-bench.XXXXXX";
  std::string base = fs::canonical(::mkdtemp(tmpl)).string();
  std::string repo = base + "/repo";
  std::string other = base + "/other";
  std::string staged = base + "/big";
  std::string moved = repo + "/.git/refs/big";
  std::string cmd = "git init -q '" + repo + "'";
  if (std::system(cmd.c_str()) != 0) std::abort();
  fs::create_directories(other);
  for (int t = 0, made = 0; t < kRefsTop; ++t) {
    std::string top = staged + "/a" + std::to_string(t);
    fs::create_directories(top);
    ++made;
    for (int i = 0; made < kRefsFolders && i < kRefsFolders / kRefsTop - 1; ++i, ++made) {
      fs::create_directory(top + "/b" + std::to_string(i));
    }
  }
  Daemon d;
  Link b(d.connect());
  b.send("fs.watch", root_params(other));
  if (Link::watch_id(b.answer()).empty()) {
    state.SkipWithError("fs.watch failed");
    return;
  }
  size_t most = 0;
  int n = 0;
  double other_overflows = 0;
  for (auto _ : state) {
    // A fresh watch of the repository each time: a watch's count of
    // folders never goes down.
    Link a(d.connect());
    a.send("fs.watch", root_params(repo));
    if (Link::watch_id(a.answer()).empty()) {
      state.SkipWithError("fs.watch failed");
      break;
    }
    fs::rename(staged, moved);
    auto start = Clock::now();
    std::ofstream(other + "/f.txt") << ++n;
    for (std::string l = b.line(); l.find("fs.changed") == std::string::npos; l = b.line()) {
      if (l.empty()) break;
    }
    auto waited = Clock::now() - start - kDebounce;
    state.SetIterationTime(std::chrono::duration<double>(waited).count());
    most = std::max(most, korvat::testing::kernel_watches(d.pid));
    // The connection's end stops its watch; its kernel watches go before
    // the next round.
    ::close(std::exchange(a.fd, -1));
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (korvat::testing::kernel_watches(d.pid) > 10 && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    fs::rename(moved, staged);
    // What the other watch is told meanwhile is no part of the next round.
    while (b.readable(std::chrono::milliseconds(900))) {
      if (b.line().find(R"("overflow":true)") != std::string::npos) ++other_overflows;
    }
  }
  state.counters["kernel_watches"] = static_cast<double>(most);
  state.counters["other_overflows"] = other_overflows;
  std::error_code ec;
  fs::remove_all(base, ec);
}
BENCHMARK(BM_RefsTreeMovedIn)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// A process's line of /proc/<pid>/status in MiB ("VmRSS", "VmHWM").
double status_mib(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string word;
  for (double kib = 0; status >> word;) {
    if (word == key + ":" && status >> kib) return kib / 1024;
  }
  return 0;
}

// A watch under changes that never stop: folders named long enough for
// 3.5 KB paths, 500 files, 4 writers touching them all without pause; beside
// it a connection that never reads holds range(0) more watches of the tree.
// Counts the reading connection's batches per second and the daemon's memory.
void BM_ChurningWatch(benchmark::State& state) {
  std::string dir = tree().root + "/churn";
  for (int i = 0; i < 14; ++i) dir += "/" + std::string(248, static_cast<char>('a' + i));
  fs::create_directories(dir);
  for (int i = 0; i < 500; ++i) std::ofstream(dir + "/f" + std::to_string(i)) << "x";
  std::string watched = tree().root + "/churn";
  Daemon reader;
  reader.send("fs.watch", root_params(watched));
  if (Link::watch_id(reader.answer()).empty()) {
    state.SkipWithError("fs.watch failed");
    return;
  }
  int silent = reader.connect();
  for (int64_t i = 0; i < state.range(0); ++i) {
    std::string req = R"({"jsonrpc":"2.0","id":)" + std::to_string(i + 1) +
                      R"(,"method":"fs.watch","params":)" + root_params(watched) + "}\n";
    (void)::send(silent, req.data(), req.size(), MSG_NOSIGNAL);
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  double before = status_mib(reader.pid, "VmRSS");

  std::vector<pid_t> writers;
  std::string script = "cd \"$0\" && while :; do touch f*; done";
  for (int i = 0; i < 4; ++i) {
    pid_t w = -1;
    char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), script.data(),
                    dir.data(), nullptr};
    ::posix_spawn(&w, "/bin/sh", nullptr, nullptr, argv, environ);
    writers.push_back(w);
  }
  double batches = 0;
  double seconds = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    while (Clock::now() - start < std::chrono::seconds(3)) {
      std::string l = reader.line();
      if (l.empty()) break;
      if (l.find("fs.changed") != std::string::npos) ++batches;
    }
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  for (pid_t w : writers) {
    ::kill(w, SIGKILL);
    ::waitpid(w, nullptr, 0);
  }
  ::close(silent);
  state.counters["batches_per_s"] = batches / seconds;
  state.counters["rss_before_MiB"] = before;
  state.counters["rss_MiB"] = status_mib(reader.pid, "VmRSS");
  state.counters["peak_MiB"] = status_mib(reader.pid, "VmHWM");
}
BENCHMARK(BM_ChurningWatch)
    ->Arg(0)
    ->Arg(32)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
