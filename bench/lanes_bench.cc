// lane.diff on a lane with 200 changed files and lane.sweep over 20 lanes,
// through a real daemon's socket, each beside a shell script that runs the
// same git commands directly; and lane.diff of lanes with 10, 100 and 1,000
// changed files beside one `git diff <base>` giving the same patches; and
// lane.diff of lanes with 100 changed files and 10, 100 and 1,000 untracked
// ones beside `git add -N` into a copy of the lane's index and one
// `git diff <base>` over it. Prints the ratios after the runs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>

#include "bench/ratio_reporter.h"
#include "tests/host_wire_support.h"

namespace {

namespace fs = std::filesystem;
using namespace korvat::testing;
using Json = nlohmann::json;

constexpr int kTrackedChanges = 150;
constexpr int kUntracked = 50;
constexpr int kLanes = 20;
// The lane sizes of the rows beside a single git diff.
constexpr int kSizes[] = {10, 100, 1000};
// The changed tracked files beside the untracked ones of those rows.
constexpr int kTrackedBeside = 100;

std::string sh(const std::string& script) {
  RunOptions o;
  o.argv = {"/bin/sh", "-c", script};
  o.pipe_stdin = false;
  auto r = run(o);
  if (r.status != 0) {
    std::fprintf(stderr, "setup failed: %s\n%s", script.c_str(), r.err.c_str());
    std::abort();
  }
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

void put(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string lines(int n, const std::string& word) {
  std::string s;
  for (int i = 0; i < n; ++i) s += word + " " + std::to_string(i) + "\n";
  return s;
}

// Two repositories: `diff_lane` is a lane with 150 changed tracked files and
// 50 untracked ones against `base`; `sweep_repo` has 20 merged lanes, idle
// for 10 days.
struct Data {
  TempDir dir;
  std::string diff_repo, diff_lane, base, sweep_repo;
  // `sized_lanes[n]` changes n of the 1,000 files of `sized_repo` since `sized_base`.
  std::string sized_repo, sized_base;
  std::map<int, std::string> sized_lanes;
  // `untracked_lanes[n]` changes the 100 files of `untracked_repo` and adds n
  // new ones; `scratch_index` is the floor's copy of a lane's index.
  std::string untracked_repo, untracked_base, scratch_index;
  std::map<int, std::string> untracked_lanes;
  std::unique_ptr<wire::DaemonProc> daemon;
  std::unique_ptr<wire::Conn> conn;
  uint64_t id = 0;

  Data() {
    diff_repo = fs::canonical(dir.path()).string() + "/diff";
    for (int i = 0; i < 200; ++i)
      put(diff_repo + "/src/f" + std::to_string(i) + ".txt", lines(40, "line"));
    sh("cd '" + diff_repo + "' && git init -q -b main && git add -A && git commit -qm base");
    base = sh("git -C '" + diff_repo + "' rev-parse HEAD");
    diff_lane = diff_repo + "/.korvat/worktrees/big";
    sh("git -C '" + diff_repo + "' worktree add -q '" + diff_lane + "' -b korvat/big");
    for (int i = 0; i < kTrackedChanges; ++i) {
      put(diff_lane + "/src/f" + std::to_string(i) + ".txt", lines(40, "changed"));
    }
    for (int i = 0; i < kUntracked; ++i) {
      put(diff_lane + "/new/n" + std::to_string(i) + ".txt", lines(20, "new"));
    }

    sweep_repo = fs::canonical(dir.path()).string() + "/sweep";
    put(sweep_repo + "/a.txt", "a\n");
    const std::string old = std::to_string(std::time(nullptr) - 10 * 86400);
    sh("cd '" + sweep_repo + "' && git init -q -b main && git add -A && GIT_COMMITTER_DATE=@" +
       old + " git commit -qm base");
    for (int i = 0; i < kLanes; ++i) {
      const std::string lane = sweep_repo + "/.korvat/worktrees/l" + std::to_string(i);
      sh("git -C '" + sweep_repo + "' worktree add -q '" + lane + "' -b korvat/l" +
         std::to_string(i) + " && d=$(git -C '" + lane +
         "' rev-parse --absolute-git-dir) && touch -d @" + old + " \"$d/index\" \"$d/HEAD\"");
    }
    sized_repo = fs::canonical(dir.path()).string() + "/sized";
    for (int i = 0; i < 1000; ++i)
      put(sized_repo + "/src/f" + std::to_string(i) + ".txt", lines(40, "line"));
    sh("cd '" + sized_repo + "' && git init -q -b main && git add -A && git commit -qm base");
    sized_base = sh("git -C '" + sized_repo + "' rev-parse HEAD");
    for (int n : kSizes) {
      const std::string lane = sized_repo + "/.korvat/worktrees/c" + std::to_string(n);
      sh("git -C '" + sized_repo + "' worktree add -q '" + lane + "' -b korvat/c" +
         std::to_string(n));
      for (int i = 0; i < n; ++i) put(lane + "/src/f" + std::to_string(i) + ".txt", lines(40, "x"));
      sized_lanes[n] = lane;
    }
    untracked_repo = fs::canonical(dir.path()).string() + "/untracked";
    for (int i = 0; i < kTrackedBeside; ++i)
      put(untracked_repo + "/src/f" + std::to_string(i) + ".txt", lines(40, "line"));
    sh("cd '" + untracked_repo + "' && git init -q -b main && git add -A && git commit -qm base");
    untracked_base = sh("git -C '" + untracked_repo + "' rev-parse HEAD");
    for (int n : kSizes) {
      const std::string lane = untracked_repo + "/.korvat/worktrees/u" + std::to_string(n);
      sh("git -C '" + untracked_repo + "' worktree add -q '" + lane + "' -b korvat/u" +
         std::to_string(n));
      for (int i = 0; i < kTrackedBeside; ++i)
        put(lane + "/src/f" + std::to_string(i) + ".txt", lines(40, "x"));
      for (int i = 0; i < n; ++i) put(lane + "/new/n" + std::to_string(i) + ".txt", lines(5, "n"));
      untracked_lanes[n] = lane;
    }
    scratch_index = fs::canonical(dir.path()).string() + "/scratch-index";
    daemon = std::make_unique<wire::DaemonProc>("60");
    conn = std::make_unique<wire::Conn>(daemon->connect());
  }

  Json call(const std::string& method, const Json& params) {
    conn->send(wire::request(++id, method, params.dump()));
    return Json::parse(conn->line(std::chrono::seconds(120)).value_or("{}"), nullptr, false);
  }
};

Data& data() {
  static Data d;
  return d;
}

void BM_LaneDiff(benchmark::State& state) {
  auto& d = data();
  for (auto _ : state) {
    Json r = d.call("lane.diff", {{"root", d.diff_lane}, {"base", d.base}});
    if (!r.contains("result") || r["result"].size() != kTrackedChanges + kUntracked) {
      state.SkipWithError(("lane.diff failed: " + r.dump().substr(0, 200)).c_str());
      break;
    }
  }
}

void BM_LaneDiffScript(benchmark::State& state) {
  auto& d = data();
  const std::string script =
      "cd '" + d.diff_lane + "' && b=" + d.base +
      " && git rev-parse --show-toplevel && git rev-parse --path-format=absolute "
      "--git-common-dir && git worktree list --porcelain"
      " && for f in $(git diff --name-only -M $b); do git diff -M $b -- \"$f\"; done"
      " && for f in $(git ls-files --others --exclude-standard); do"
      " git diff --no-index -- /dev/null \"$f\"; done; true";
  for (auto _ : state) sh(script + " >/dev/null");
}

void lane_diff_files(benchmark::State& state, int n) {
  auto& d = data();
  for (auto _ : state) {
    Json r = d.call("lane.diff", {{"root", d.sized_lanes[n]}, {"base", d.sized_base}});
    if (!r.contains("result") || r["result"].size() != static_cast<size_t>(n)) {
      state.SkipWithError(("lane.diff failed: " + r.dump().substr(0, 200)).c_str());
      break;
    }
  }
}

// The floor: git started directly, all the lane's patches in one run.
void lane_diff_files_git(benchmark::State& state, int n) {
  auto& d = data();
  RunOptions o;
  o.argv = {"/usr/bin/git", "-C", d.sized_lanes[n], "diff", "-M", d.sized_base};
  o.pipe_stdin = false;
  for (auto _ : state) {
    if (run(o).status != 0) {
      state.SkipWithError("git diff failed");
      break;
    }
  }
}

void lane_diff_untracked(benchmark::State& state, int n) {
  auto& d = data();
  const size_t want = static_cast<size_t>(kTrackedBeside + n);
  for (auto _ : state) {
    Json r = d.call("lane.diff", {{"root", d.untracked_lanes[n]}, {"base", d.untracked_base}});
    if (!r.contains("result") || r["result"].size() != want) {
      state.SkipWithError(("lane.diff failed: " + r.dump().substr(0, 200)).c_str());
      break;
    }
  }
}

// The floor: the lane's index copied, the untracked files added to the
// copy as intent-to-add, and one diff over it giving every patch, git
// started directly.
void lane_diff_untracked_git(benchmark::State& state, int n) {
  auto& d = data();
  const std::string& lane = d.untracked_lanes[n];
  const std::string index = sh("git -C '" + lane + "' rev-parse --absolute-git-dir") + "/index";
  RunOptions add;
  add.argv = {"/usr/bin/git", "-C", lane, "add", "-N", "."};
  add.env_set = {{"GIT_INDEX_FILE", d.scratch_index}};
  add.pipe_stdin = false;
  RunOptions diff = add;
  diff.argv = {"/usr/bin/git", "-C", lane, "diff", "-M", d.untracked_base};
  for (auto _ : state) {
    fs::copy_file(index, d.scratch_index, fs::copy_options::overwrite_existing);
    if (run(add).status != 0 || run(diff).status != 0) {
      state.SkipWithError("git add -N or git diff failed");
      break;
    }
  }
}

void BM_LaneSweep(benchmark::State& state) {
  auto& d = data();
  for (auto _ : state) {
    Json r = d.call("lane.sweep", {{"root", d.sweep_repo}});
    if (!r.contains("result") || r["result"].size() != kLanes) {
      state.SkipWithError(("lane.sweep failed: " + r.dump().substr(0, 200)).c_str());
      break;
    }
  }
}

void BM_LaneSweepScript(benchmark::State& state) {
  auto& d = data();
  const std::string script =
      "cd '" + d.sweep_repo +
      "' && git rev-parse --show-toplevel && git rev-parse --path-format=absolute "
      "--git-common-dir && git worktree list --porcelain && git worktree prune"
      " && h=$(git rev-parse --verify -q HEAD) && git worktree list --porcelain"
      " && git for-each-ref --format='%(refname)' refs/tags/korvat/"
      " && for i in $(seq 0 " +
      std::to_string(kLanes - 1) +
      "); do git merge-base --is-ancestor korvat/l$i $h && git log -1 --format=%ct korvat/l$i"
      " && git -C .korvat/worktrees/l$i rev-parse --absolute-git-dir; done";
  for (auto _ : state) sh(script + " >/dev/null");
}

BENCHMARK(BM_LaneDiff)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LaneDiffScript)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LaneSweep)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LaneSweepScript)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Commits and merges need an identity; no configuration of the machine
  // takes part. The daemon inherits these.
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  ::setenv("GIT_AUTHOR_NAME", "Bench", 1);
  ::setenv("GIT_AUTHOR_EMAIL", "bench@example.invalid", 1);
  ::setenv("GIT_COMMITTER_NAME", "Bench", 1);
  ::setenv("GIT_COMMITTER_EMAIL", "bench@example.invalid", 1);
  benchmark::Initialize(&argc, argv);
  // One name per size, so each row's ratio is taken to its own floor.
  for (int n : kSizes) {
    const std::string files = std::to_string(n) + "Files";
    benchmark::RegisterBenchmark(("BM_LaneDiff" + files).c_str(), lane_diff_files, n)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("BM_GitDiff" + files).c_str(), lane_diff_files_git, n)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  for (int n : kSizes) {
    const std::string files = std::to_string(n) + "Untracked";
    benchmark::RegisterBenchmark(("BM_LaneDiff" + files).c_str(), lane_diff_untracked, n)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("BM_GitAddNDiff" + files).c_str(), lane_diff_untracked_git, n)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  korvat::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("BM_LaneDiff", "BM_LaneDiffScript");
  reporter.print_ratio("BM_LaneSweep", "BM_LaneSweepScript");
  for (int n : kSizes) {
    const std::string files = std::to_string(n) + "Files";
    reporter.print_ratio("BM_LaneDiff" + files, "BM_GitDiff" + files);
  }
  for (int n : kSizes) {
    const std::string files = std::to_string(n) + "Untracked";
    reporter.print_ratio("BM_LaneDiff" + files, "BM_GitAddNDiff" + files);
  }
  benchmark::Shutdown();
  return 0;
}
