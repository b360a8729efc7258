// Task store: listing 10,000 issues (first page, and a search) against simply
// reading every issue file, and saves per second with 4 processes contending.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/sys/io.h"
#include "tasks/store/store.h"

namespace {

using korvat::store::Issue;
using korvat::store::IssueFilter;
using korvat::store::SaveIssue;
using korvat::store::Session;
using korvat::store::Status;
using korvat::store::Store;

constexpr int kIssues = 10'000;

std::string make_temp_folder() {
  std::string tmpl = "/tmp/korvat-bench-XXXXXX";
  if (!::mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

// A folder with kIssues issue files, written directly (the store's own saves
// would spend minutes syncing) in the store's file format.
class Corpus {
 public:
  Corpus() : root_(make_temp_folder()) {
    auto store = Store::open(root_ + "/tasks");
    if (!store) std::abort();
    store_.emplace(std::move(*store));
    for (int n = 1; n <= kIssues; ++n) {
      Issue i;
      i.number = static_cast<uint64_t>(n);
      i.id = "KOR-" + std::to_string(n);
      i.revision = 1 + static_cast<uint64_t>(n % 5);
      i.title = "Issue number " + std::to_string(n) + (n % 100 == 0 ? " with the Needle" : "");
      i.description = std::string(400, 'd') + " Σ details for item " + std::to_string(n);
      i.status = static_cast<Status>(n % 6);
      i.priority = static_cast<uint8_t>(n % 5);
      i.labels = {"lbl_01J00000000000000000000000"};
      i.created_at = 1'700'000'000'000 + n;
      i.updated_at = i.created_at + (n * 7919) % 100'000;
      std::ofstream(issues_dir() + "/ISSUE-" + std::to_string(i.number) + ".json", std::ios::binary)
          << korvat::store::issue_file_text(i);
    }
  }
  ~Corpus() { std::filesystem::remove_all(root_); }
  const Store& store() const { return *store_; }
  std::string issues_dir() const { return root_ + "/tasks/issues"; }

 private:
  std::string root_;
  std::optional<Store> store_;
};

const Corpus& corpus() {
  static Corpus c;
  return c;
}

void BM_ListIssuesFirstPage(benchmark::State& state) {
  const Store& store = corpus().store();
  for (auto _ : state) {
    auto page = store.list_issues(IssueFilter{}, std::nullopt, std::nullopt);
    if (!page || page->issues.size() != 50) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(page);
  }
  state.counters["issues"] = kIssues;
}
BENCHMARK(BM_ListIssuesFirstPage)->Unit(benchmark::kMillisecond);

void BM_ListIssuesSearch(benchmark::State& state) {
  const Store& store = corpus().store();
  IssueFilter filter;
  filter.text = " NEEDLE ";
  filter.include_archived = true;
  for (auto _ : state) {
    auto page = store.list_issues(filter, std::nullopt, std::nullopt);
    if (!page || page->issues.size() != 50) state.SkipWithError("search failed");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_ListIssuesSearch)->Unit(benchmark::kMillisecond);

// The floor: list the folder and read every issue file into memory.
void BM_ReadAllIssueFiles(benchmark::State& state) {
  const std::string dir = corpus().issues_dir();
  for (auto _ : state) {
    size_t bytes = 0;
    DIR* d = ::opendir(dir.c_str());
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      auto text = korvat::sys::read_file(dir + "/" + e->d_name);
      if (text) bytes += text->size();
    }
    ::closedir(d);
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_ReadAllIssueFiles)->Unit(benchmark::kMillisecond);

// Each process creates issues and then updates one of its own, through the
// store, while the others do the same.
bool save_loop(const std::string& folder, int process, int saves) {
  auto store = Store::open(folder);
  if (!store) return false;
  const Session session{"me", "bench-" + std::to_string(process)};
  std::optional<Issue> mine;
  for (int i = 0; i < saves; ++i) {
    SaveIssue in;
    if (mine && i % 2 == 1) {
      in.id = mine->id;
      in.expected_revision = mine->revision;
      in.description = "edit " + std::to_string(i);
    } else {
      in.title = "p" + std::to_string(process) + " #" + std::to_string(i);
    }
    auto r = store->save_issue(in, session);
    if (!r) return false;
    mine = *r;
  }
  return true;
}

void BM_SavesContended(benchmark::State& state) {
  const int processes = static_cast<int>(state.range(0));
  constexpr int kSavesEach = 100;
  const std::string root = make_temp_folder();
  const std::string folder = root + "/tasks";
  if (!Store::open(folder)) state.SkipWithError("open failed");
  int64_t saves = 0;
  for (auto _ : state) {
    std::vector<pid_t> kids;
    for (int p = 0; p < processes; ++p) {
      pid_t pid = ::fork();
      if (pid == 0) _exit(save_loop(folder, p, kSavesEach) ? 0 : 1);
      kids.push_back(pid);
    }
    for (pid_t pid : kids) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("a saver failed");
    }
    saves += processes * kSavesEach;
  }
  state.counters["saves_per_s"] =
      benchmark::Counter(static_cast<double>(saves), benchmark::Counter::kIsRate);
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_SavesContended)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
