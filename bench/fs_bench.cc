// fs.read of a 5 MiB text file and fs.list of folders of 10,000 and 100,000
// entries (with ignore files), through a real daemon's socket on one kept
// connection, each beside its floor: reading the file and hashing it with
// SHA-256 in this process, and `git ls-files --others --exclude-standard` in
// the listed folder, its output read whole. With KORVAT_PREVIOUS_BIN set, the
// previous build's daemon answers the same requests on a connection of its
// own. The builds and the floor are timed in turns in every iteration, so the
// machine's load hits them alike; the counters give each one's mean time and
// the ratios to the floor, and the ratios of the runs are printed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/host_builds.h"
#include "bench/ratio_reporter.h"
#include "core/crypto/sha256.h"
#include "core/sys/fd.h"
#include "core/sys/line_reader.h"
#include "core/sys/socket.h"
#include "tests/host_wire_support.h"

namespace {

namespace fs = std::filesystem;
using namespace korvat;

constexpr size_t kFileBytes = 5ull << 20;
constexpr size_t kMaxLine = 64ull << 20;

using bench::make_temp;
using bench::must_run;

// A repository whose top folder holds `entries` files (a mix that its
// ignore files and info/exclude ignore or keep) and two folders.
void make_repo(const std::string& dir, int entries) {
  must_run({"git", "init", "-q"}, dir);
  std::ofstream(dir + "/.gitignore") << "*.log\nbuild/\n/tmp-*\n!keep.log\n# note\n*.o\n";
  std::ofstream(dir + "/.git/info/exclude", std::ios::app) << "*.bak\n";
  fs::create_directories(dir + "/build");
  fs::create_directories(dir + "/sub");
  std::ofstream(dir + "/sub/.gitignore") << "*.tmp\n";
  const char* exts[] = {".txt", ".log", ".o", ".bak", ".rs", ".md", ".tmp", ".cc"};
  for (int i = 0; i < entries; ++i) {
    std::string name = (i % 50 == 0 ? "tmp-" : "file") + std::to_string(i) + exts[i % 8];
    sys::UniqueFd fd(::open((dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    if (!fd.valid()) std::abort();
  }
}

// One build's daemon and the connection kept to it.
struct Side {
  bench::HostBuild build;
  std::unique_ptr<korvat::testing::wire::DaemonProc> daemon;
  sys::UniqueFd conn;
  std::unique_ptr<sys::LineReader> reader;
  uint64_t id = 0;
  std::string line;

  explicit Side(bench::HostBuild b) : build(std::move(b)) {
    daemon = std::make_unique<korvat::testing::wire::DaemonProc>(
        "60", "", std::map<std::string, std::string>{}, build.korvat_host);
    auto fd = sys::connect_unix(daemon->socket_path());
    if (!fd) std::abort();
    conn = std::move(*fd);
    reader = std::make_unique<sys::LineReader>(conn.get(), kMaxLine, 256 << 10);
  }

  // One request on the kept connection; the reply line, or "" on failure.
  const std::string& call(const std::string& method, const std::string& params) {
    std::string request = R"({"jsonrpc":"2.0","id":)" + std::to_string(++id) + R"(,"method":")" +
                          method + R"(","params":)" + params + "}\n";
    line.clear();
    if (!sys::send_all(conn.get(), request)) return line;
    auto status = reader->next(line);
    if (!status || *status != sys::LineReader::Status::Line) line.clear();
    return line;
  }
};

struct Data {
  std::string dir = make_temp("kvt-fs-bench");
  std::string file = dir + "/small/big.txt";  // 5 MiB of 80-byte lines
  std::vector<std::unique_ptr<Side>> sides;

  Data() {
    for (int n : {10000, 100000}) {
      fs::create_directories(folder(n));
      make_repo(folder(n), n);
    }
    fs::create_directories(dir + "/small");
    std::string line(79, 'x');
    line += '\n';
    std::ofstream out(file, std::ios::binary);
    for (size_t n = 0; n < kFileBytes / line.size(); ++n) out << line;
    out.close();
    for (auto& b : bench::host_builds()) sides.push_back(std::make_unique<Side>(std::move(b)));
  }
  ~Data() { fs::remove_all(dir); }

  std::string folder(int entries) const { return dir + "/r" + std::to_string(entries); }
};

Data& data() {
  static Data d;
  return d;
}

// The floor of fs.read: the file read whole and hashed, in this process.
std::string read_and_hash(const std::string& path) {
  sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) std::abort();
  std::string bytes(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n <= 0) std::abort();
    got += static_cast<size_t>(n);
  }
  return crypto::sha256_hex(bytes);
}

// Times `answered(side)` for every build and `floor()` in turns, once each
// before the timing starts (a daemon's first answers of a kind fault in what
// the later ones reuse). The iteration's time is this build's.
void in_turns(benchmark::State& state, const std::function<bool(Side&)>& answered,
              const std::function<void()>& floor) {
  auto& sides = data().sides;
  const size_t n = sides.size() + 1;  // the builds, then the floor
  auto run = [&](size_t k) { return k < sides.size() ? answered(*sides[k]) : (floor(), true); };
  for (size_t k = 0; k < n; ++k) {
    if (!run(k)) return state.SkipWithError("no answer");
  }
  const auto total = bench::time_in_turns(state, n, run);
  if (!total) return;
  std::vector<bench::HostBuild> builds;
  for (const auto& side : sides) builds.push_back(side->build);
  bench::report_in_turns(state, builds, *total, static_cast<double>(state.iterations()), 1e-3,
                         "daemon_ms", "floor_ms");
}

void BM_FsRead5MiB(benchmark::State& state) {
  auto& d = data();
  const std::string params = R"({"root":")" + d.dir + R"(","path":"small/big.txt"})";
  in_turns(
      state,
      [&](Side& s) {
        const std::string& reply = s.call("fs.read", params);
        return reply.size() >= kFileBytes && reply.find(R"("kind":"text")") != std::string::npos;
      },
      [&] { benchmark::DoNotOptimize(read_and_hash(d.file)); });
}

void BM_FsList(benchmark::State& state) {
  auto& d = data();
  const int entries = static_cast<int>(state.range(0));
  const std::string folder = d.folder(entries);
  const std::string params = R"({"root":")" + folder + R"(","path":"","show_ignored":true})";
  const std::string last = R"("name":"file)" + std::to_string(entries - 1);
  in_turns(
      state, [&](Side& s) { return s.call("fs.list", params).find(last) != std::string::npos; },
      [&] {
        bench::spawn_and_read({"git", "ls-files", "--others", "--exclude-standard"}, folder);
      });
}

BENCHMARK(BM_FsRead5MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_FsList)
    ->Arg(10000)
    ->Arg(100000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  korvat::bench::run_printing_ratios(argc, argv);
  benchmark::Shutdown();
  return 0;
}
