// Task store: listing 10,000 issues (first page, and a search) against simply
// reading every issue file; reading a listing of 50,000 issues to its end
// against its first page alone (one whole scan); the resident memory of a real korvat-tasks process
// over MCP stdio with 50,000 issues, after one list_issues call and after 64;
// and saves per second of 4 contending processes against the same locks,
// syncs and renames done alone.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/sys/fd.h"
#include "core/sys/io.h"
#include "tasks/store/store.h"
#include "tests/support/process.h"

namespace {

using korvat::store::Issue;
using korvat::store::IssueFilter;
using korvat::store::SaveIssue;
using korvat::store::Session;
using korvat::store::Status;
using korvat::store::Store;

constexpr int kIssues = 10'000;
constexpr int kMemoryIssues = 50'000;
constexpr int kSaveProcesses = 4;

// What main prints after the run, each row beside its floor.
std::map<std::string, double> g_figures;

std::string make_temp_folder() {
  std::string tmpl = "/tmp/korvat-bench-XXXXXX";
  if (!::mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

// A folder with kIssues issue files, written directly (the store's own saves
// would spend minutes syncing) in the store's file format.
class Corpus {
 public:
  explicit Corpus(int issues) : root_(make_temp_folder()) {
    auto store = Store::open(root_ + "/tasks");
    if (!store) std::abort();
    store_.emplace(std::move(*store));
    for (int n = 1; n <= issues; ++n) {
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
  std::string folder() const { return root_ + "/tasks"; }
  std::string issues_dir() const { return root_ + "/tasks/issues"; }

 private:
  std::string root_;
  std::optional<Store> store_;
};

const Corpus& corpus() {
  static Corpus c(kIssues);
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

// ---- Paging through a whole listing ----

const Corpus& big_corpus() {
  static Corpus c(kMemoryIssues);
  return c;
}

// Pages of 50 from the first to the last; the number of rows, or -1.
long page_to_the_end(const Store& store) {
  long rows = 0;
  std::optional<std::string> cursor;
  do {
    auto page = store.list_issues(IssueFilter{}, cursor, 50);
    if (!page) return -1;
    rows += static_cast<long>(page->issues.size());
    cursor = page->next_cursor;
  } while (cursor);
  return rows;
}

// Reading a listing of 50,000 issues to its end, page by page, beside one
// whole scan (the first page alone), in turns so that the machine's load
// weighs on both alike. The goal: within 3 times the scan.
void BM_ListIssuesToTheEnd(benchmark::State& state) {
  const Store& store = big_corpus().store();
  constexpr int kRounds = 3;
  double scan_sum = 0, all_sum = 0;
  std::vector<double> ratios;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      auto t0 = std::chrono::steady_clock::now();
      auto first = store.list_issues(IssueFilter{}, std::nullopt, 50);
      auto t1 = std::chrono::steady_clock::now();
      const long rows = page_to_the_end(store);
      auto t2 = std::chrono::steady_clock::now();
      if (!first || rows != kMemoryIssues) return state.SkipWithError("paging failed");
      const double scan = std::chrono::duration<double>(t1 - t0).count();
      const double all = std::chrono::duration<double>(t2 - t1).count();
      scan_sum += scan;
      all_sum += all;
      ratios.push_back(all / scan);
    }
  }
  std::sort(ratios.begin(), ratios.end());
  const double n = static_cast<double>(ratios.size());
  state.counters["first_page_ms"] = scan_sum / n * 1000;
  state.counters["to_the_end_ms"] = all_sum / n * 1000;
  state.counters["ratio_median"] = ratios[ratios.size() / 2];
  g_figures["paging_scan_ms"] = scan_sum / n * 1000;
  g_figures["paging_all_ms"] = all_sum / n * 1000;
  g_figures["paging_ratio_min"] = ratios.front();
  g_figures["paging_ratio_max"] = ratios.back();
}
BENCHMARK(BM_ListIssuesToTheEnd)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- Resident memory of korvat-tasks ----

// A figure of the process's status in KiB: "VmRSS:" (resident now) or
// "VmHWM:" (its peak so far).
int64_t status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stoll(line.substr(field.size()));
  }
  return -1;
}

int64_t rss_kib(pid_t pid) { return status_kib(pid, "VmRSS:"); }
int64_t peak_kib(pid_t pid) { return status_kib(pid, "VmHWM:"); }

// Reads lines until the answers to `count` requests have come; false on a
// missing or failed answer.
bool await_answers(korvat::testing::Child& child, int count) {
  for (int got = 0; got < count;) {
    auto line = child.read_line(std::chrono::minutes(5));
    if (!line) return false;
    auto m = nlohmann::json::parse(*line, nullptr, false);
    if (!m.is_object() || !m.contains("id")) continue;
    if (!m.contains("result") || m["result"].value("isError", false)) return false;
    ++got;
  }
  return true;
}

std::string list_issues_call(int id) {
  return nlohmann::json{{"jsonrpc", "2.0"},
                        {"id", id},
                        {"method", "tools/call"},
                        {"params", {{"name", "list_issues"}, {"arguments", {{"limit", 50}}}}}}
             .dump() +
         "\n";
}

// korvat-tasks over MCP stdio on 50,000 issues: its resident memory after one
// list_issues call, and after 63 more sent at once (so every worker of the
// tool pool scans at the same time), and its peak by then. The goals: at most
// 1.5 times the first for what stays resident, 3 times for the peak.
void BM_TasksMemory(benchmark::State& state) {
  const Corpus& big = big_corpus();
  std::ofstream(big.folder() + "/connections.json")
      << R"({"bench": {"id": "bench", "created_at": 1, "label": "bench", "actor": "me"}})";
  for (auto _ : state) {
    korvat::testing::RunOptions opts;
    opts.argv = {korvat::testing::program("korvat-tasks"),
                 "mcp",
                 "--dir",
                 big.folder(),
                 "--connection",
                 "bench"};
    korvat::testing::Child child(opts);
    child.write(nlohmann::json{{"jsonrpc", "2.0"},
                               {"id", 0},
                               {"method", "initialize"},
                               {"params",
                                {{"protocolVersion", "2025-11-25"},
                                 {"capabilities", nlohmann::json::object()},
                                 {"clientInfo", {{"name", "bench"}, {"version", "1"}}}}}}
                    .dump() +
                "\n");
    if (!await_answers(child, 1)) return state.SkipWithError("initialize failed");
    child.write(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                "\n");
    const int64_t before = rss_kib(child.pid());
    child.write(list_issues_call(1));
    if (!await_answers(child, 1)) return state.SkipWithError("list_issues failed");
    const int64_t one = rss_kib(child.pid());
    const int64_t one_peak = peak_kib(child.pid());
    std::string burst;
    for (int id = 2; id <= 64; ++id) burst += list_issues_call(id);
    child.write(burst);
    if (!await_answers(child, 63)) return state.SkipWithError("list_issues failed");
    const int64_t all = rss_kib(child.pid());
    const int64_t all_peak = peak_kib(child.pid());
    child.close_stdin();
    child.wait();
    state.counters["rss_start_MiB"] = static_cast<double>(before) / 1024;
    state.counters["rss_1_call_MiB"] = static_cast<double>(one) / 1024;
    state.counters["rss_64_calls_MiB"] = static_cast<double>(all) / 1024;
    g_figures["rss_1_call_MiB"] = static_cast<double>(one) / 1024;
    g_figures["rss_64_calls_MiB"] = static_cast<double>(all) / 1024;
    state.counters["peak_1_call_MiB"] = static_cast<double>(one_peak) / 1024;
    state.counters["peak_64_calls_MiB"] = static_cast<double>(all_peak) / 1024;
    g_figures["peak_1_call_MiB"] = static_cast<double>(one_peak) / 1024;
    g_figures["peak_64_calls_MiB"] = static_cast<double>(all_peak) / 1024;
  }
}
BENCHMARK(BM_TasksMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- Saves with processes contending ----

// Runs `body(process)` in `processes` forked children at once; the seconds
// until the last has ended, or a negative value when one failed.
double run_processes(int processes, const std::function<bool(int)>& body) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<pid_t> kids;
  for (int p = 0; p < processes; ++p) {
    pid_t pid = ::fork();
    if (pid == 0) _exit(body(p) ? 0 : 1);
    kids.push_back(pid);
  }
  bool ok = true;
  for (pid_t pid : kids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return ok ? took.count() : -1;
}

constexpr int kSavesEach = 100;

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

// The floor of a save: the same durable steps with nothing around them. A
// lock is a blocking flock on its lock file; a whole-file write is a new
// temporary file, written, synced, renamed over the target, and the folder
// synced; a history line is an append with a data sync.
class FloorWriter {
 public:
  explicit FloorWriter(const std::string& folder)
      : folder_(folder), issues_(folder + "/issues"), locks_(folder + "/locks") {}

  bool create(uint64_t n, const std::string& issue_text, const std::string& meta_text) {
    {
      auto meta = lock("meta");
      if (!meta || !write_whole(folder_, "meta.json", meta_text)) return false;
    }
    return save(n, issue_text);
  }

  bool save(uint64_t n, const std::string& issue_text) {
    auto issue = lock("ISSUE-" + std::to_string(n));
    const std::string name = "ISSUE-" + std::to_string(n);
    return issue && write_whole(issues_, name + ".json", issue_text) &&
           append(issues_ + "/" + name + ".history.jsonl", history_line_);
  }

 private:
  korvat::sys::UniqueFd lock(const std::string& name) {
    korvat::sys::UniqueFd fd(
        ::open((locks_ + "/" + name + ".lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
    if (fd && ::flock(fd.get(), LOCK_EX) != 0) fd.reset();
    return fd;
  }

  bool write_whole(const std::string& dir, const std::string& name, const std::string& text) {
    const std::string tmp = dir + "/." + name + "." + std::to_string(::getpid()) + "." +
                            std::to_string(counter_++) + ".tmp";
    korvat::sys::UniqueFd fd(
        ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd || !korvat::sys::write_all(fd.get(), text) || ::fsync(fd.get()) != 0) return false;
    fd.reset();
    if (::rename(tmp.c_str(), (dir + "/" + name).c_str()) != 0) return false;
    korvat::sys::UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return d && ::fsync(d.get()) == 0;
  }

  static bool append(const std::string& path, const std::string& line) {
    korvat::sys::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    return fd && korvat::sys::write_all(fd.get(), line) && ::fdatasync(fd.get()) == 0;
  }

  std::string folder_, issues_, locks_;
  uint64_t counter_ = 0;
  const std::string history_line_ =
      R"({"ts":1700000000000,"actor":"me","connection":"bench","field":"description",)"
      R"("from":"edit 1","to":"edit 3"})"
      "\n";
};

bool floor_loop(const std::string& folder, int process, int saves) {
  FloorWriter w(folder);
  Issue issue;
  issue.title = "p" + std::to_string(process);
  issue.labels = {};
  const std::string meta_text = korvat::store::meta_file_text(korvat::store::Meta::new_default());
  uint64_t mine = 0;
  for (int i = 0; i < saves; ++i) {
    issue.description = "edit " + std::to_string(i);
    if (mine != 0 && i % 2 == 1) {
      if (!w.save(mine, korvat::store::issue_file_text(issue))) return false;
    } else {
      mine = static_cast<uint64_t>(process) * 100'000 + static_cast<uint64_t>(i) + 1;
      issue.number = mine;
      issue.id = "KOR-" + std::to_string(mine);
      if (!w.create(mine, korvat::store::issue_file_text(issue), meta_text)) return false;
    }
  }
  return true;
}

// Saves per second of `processes` running `loop` at once in a fresh folder.
double saves_per_second(int processes, bool (*loop)(const std::string&, int, int)) {
  const std::string root = make_temp_folder();
  const std::string folder = root + "/tasks";
  double took = -1;
  if (Store::open(folder)) {
    took = run_processes(processes, [&](int p) { return loop(folder, p, kSavesEach); });
  }
  std::filesystem::remove_all(root);
  return took > 0 ? processes * kSavesEach / took : -1;
}

void BM_SavesContended(benchmark::State& state) {
  const int processes = static_cast<int>(state.range(0));
  double rate = 0;
  for (auto _ : state) {
    rate = saves_per_second(processes, save_loop);
    if (rate < 0) state.SkipWithError("a saver failed");
  }
  state.counters["saves_per_s"] = rate;
}
BENCHMARK(BM_SavesContended)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The store and its floor in turns, each round in fresh folders, so that the
// machine's load and the file system's state weigh on both alike; the ratio
// is taken per round.
void BM_SavesBesideFloor(benchmark::State& state) {
  const int processes = static_cast<int>(state.range(0));
  constexpr int kRounds = 7;
  std::vector<double> ratios;
  double store_sum = 0, floor_sum = 0;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      const double ours = saves_per_second(processes, save_loop);
      const double floor = saves_per_second(processes, floor_loop);
      if (ours < 0 || floor < 0) return state.SkipWithError("a saver failed");
      ratios.push_back(ours / floor);
      store_sum += ours;
      floor_sum += floor;
    }
  }
  std::sort(ratios.begin(), ratios.end());
  const double n = static_cast<double>(ratios.size());
  state.counters["store_saves_per_s"] = store_sum / n;
  state.counters["floor_saves_per_s"] = floor_sum / n;
  state.counters["ratio_median"] = ratios[ratios.size() / 2];
  g_figures["store_saves_per_s"] = store_sum / n;
  g_figures["floor_saves_per_s"] = floor_sum / n;
  g_figures["ratio_min"] = ratios.front();
  g_figures["ratio_median"] = ratios[ratios.size() / 2];
  g_figures["ratio_max"] = ratios.back();
}
BENCHMARK(BM_SavesBesideFloor)
    ->Arg(kSaveProcesses)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  auto figure = [](const std::string& name) {
    auto it = g_figures.find(name);
    return it == g_figures.end() ? 0.0 : it->second;
  };
  const double one = figure("rss_1_call_MiB"), all = figure("rss_64_calls_MiB");
  if (one > 0) {
    std::printf(
        "korvat-tasks VmRSS, %d issues: %.1f MiB after 1 list_issues call, %.1f MiB after "
        "64; ratio %.2f (goal <= 1.5)\n",
        kMemoryIssues, one, all, all / one);
    const double one_peak = figure("peak_1_call_MiB"), all_peak = figure("peak_64_calls_MiB");
    std::printf(
        "korvat-tasks VmHWM: %.1f MiB after 1 call, %.1f MiB after 64; ratio %.2f (goal <= 3)\n",
        one_peak, all_peak, all_peak / one_peak);
  }
  if (figure("paging_scan_ms") > 0) {
    std::printf(
        "list_issues, %d issues: the first page %.0f ms, every page to the end %.0f ms; ratio "
        "%.2f of the means (goal <= 3), per round %.2f to %.2f\n",
        kMemoryIssues, figure("paging_scan_ms"), figure("paging_all_ms"),
        figure("paging_all_ms") / figure("paging_scan_ms"), figure("paging_ratio_min"),
        figure("paging_ratio_max"));
  }
  if (figure("floor_saves_per_s") > 0) {
    const double ours = figure("store_saves_per_s"), floor = figure("floor_saves_per_s");
    std::printf(
        "saves per second, %d processes: store %.0f, floor %.0f (means of the rounds), ratio "
        "%.2f (goal >= 0.8); per round %.2f / %.2f / %.2f (min / median / max)\n",
        kSaveProcesses, ours, floor, ours / floor, figure("ratio_min"), figure("ratio_median"),
        figure("ratio_max"));
  }
  benchmark::Shutdown();
  return 0;
}
