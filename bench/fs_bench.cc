// Listing a folder of 10,000 entries (with ignore files) and reading a
// 5 MiB file, against `git ls-files --others --exclude-standard` and
// `sha256sum` on the same data. Prints the ratios after the runs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "bench/ratio_reporter.h"
#include "core/files/list.h"
#include "core/files/read.h"
#include "core/sys/fd.h"
#include "core/sys/process.h"

namespace {

namespace fs = std::filesystem;
using namespace korvat;

struct Data {
  std::string dir;   // the repository with 10,000 entries
  std::string file;  // a 5 MiB text file
  Data() {
    char tmpl[] = "/tmp/kvt-fs-bench.XXXXXX";
    dir = fs::canonical(::mkdtemp(tmpl)).string();
    std::string cmd = "git init -q '" + dir + "'";
    if (std::system(cmd.c_str()) != 0) std::abort();
    std::ofstream(dir + "/.gitignore") << "*.log\nbuild/\n/tmp-*\n!keep.log\n# note\n*.o\n";
    std::ofstream(dir + "/.git/info/exclude", std::ios::app) << "*.bak\n";
    fs::create_directories(dir + "/build");
    fs::create_directories(dir + "/sub");
    std::ofstream(dir + "/sub/.gitignore") << "*.tmp\n";
    const char* exts[] = {".txt", ".log", ".o", ".bak", ".rs", ".md", ".tmp", ".cc"};
    for (int i = 0; i < 10000; ++i) {
      std::string name = (i % 50 == 0 ? "tmp-" : "file") + std::to_string(i) + exts[i % 8];
      std::ofstream(dir + "/" + name);
    }
    file = dir + "/big.txt";
    std::string line(79, 'x');
    line += '\n';
    std::ofstream out(file, std::ios::binary);
    for (size_t n = 0; n < files::kFiveMiB / line.size(); ++n) out << line;
  }
  ~Data() { fs::remove_all(dir); }
};

Data& data() {
  static Data d;
  return d;
}

void run_quiet(std::vector<std::string> argv, const std::string& cwd) {
  sys::UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  sys::SpawnOptions o;
  o.argv = std::move(argv);
  o.cwd = cwd;
  o.stdout_fd = null.get();
  auto pid = sys::spawn(o);
  if (!pid) std::abort();
  (void)sys::wait_for(*pid);
}

void BM_FsList(benchmark::State& state) {
  const auto& d = data();
  for (auto _ : state) {
    auto r = files::list_folder(d.dir, "", true);
    benchmark::DoNotOptimize(r);
    if (!r || r->size() < 10000) state.SkipWithError("listing failed");
  }
}

void BM_GitLsFilesOthers(benchmark::State& state) {
  const auto& d = data();
  for (auto _ : state) run_quiet({"git", "ls-files", "--others", "--exclude-standard"}, d.dir);
}

void BM_FsRead5MiB(benchmark::State& state) {
  const auto& d = data();
  for (auto _ : state) {
    auto r = files::read_file(d.file);
    benchmark::DoNotOptimize(r);
    if (!r || r->kind != files::ContentKind::Text) state.SkipWithError("read failed");
  }
}

void BM_Sha256sum5MiB(benchmark::State& state) {
  const auto& d = data();
  for (auto _ : state) run_quiet({"sha256sum", d.file}, d.dir);
}

BENCHMARK(BM_FsList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitLsFilesOthers)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FsRead5MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256sum5MiB)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  korvat::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const char* ours, const char* theirs) {
    auto a = reporter.times.find(ours), b = reporter.times.find(theirs);
    if (a == reporter.times.end() || b == reporter.times.end() || b->second == 0) return;
    std::printf("%s / %s = %.2f\n", ours, theirs, a->second / b->second);
  };
  ratio("BM_FsList", "BM_GitLsFilesOthers");
  ratio("BM_FsRead5MiB", "BM_Sha256sum5MiB");
  benchmark::Shutdown();
  return 0;
}
