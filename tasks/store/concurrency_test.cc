// Several processes, each with several threads, saving into one folder.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <set>
#include <thread>
#include <vector>

#include "core/sys/thread.h"
#include "tasks/store/internal.h"
#include "tasks/store/store_test_support.h"

namespace korvat::store::test {
namespace {

// Creates issues and labels and raises one shared counter from four processes of three threads
// each, then checks the folder for lost or doubled work. The test opens the store and creates
// KOR-1 with "0" as its description. Three forked children and the test process then call
// run_threads, where each thread loops in work. Nothing but the folder is shared between
// processes, so a child reports its outcome through its exit status. The final counts are read
// after the children have been waited for.
constexpr int kProcesses = 3;  // children; the test process works too
constexpr int kThreads = 3;
constexpr int kCreates = 4;
constexpr int kBumps = 4;

bool report(const char* what, const StoreError& e) {
  std::fprintf(stderr, "%s: %s\n", what, e.debug().c_str());
  return false;
}

// Adds one to the number in KOR-1's description, retrying on a stale read.
bool bump(const Store& store, const Session& session) {
  for (;;) {
    auto issue = store.get_issue("KOR-1");
    if (!issue) return report("get", issue.error());
    SaveIssue in;
    in.id = "KOR-1";
    in.description = std::to_string(std::stoll(issue->description) + 1);
    // Ties the save to the revision just read. If two workers both read revision 5, one save
    // succeeds and the other gets a RevisionConflict, reads again and adds to the new number.
    in.expected_revision = issue->revision;
    auto saved = store.save_issue(in, session);
    if (saved) return true;
    if (saved.error().kind != StoreErrorKind::RevisionConflict)
      return report("bump", saved.error());
  }
}

bool work(const Store& store, int process, int thread) {
  const Session session{"me", "p" + std::to_string(process) + "t" + std::to_string(thread)};
  for (int i = 0; i < kCreates; ++i) {
    // Process, thread and round make the tag unique, such as "p1t2-0". Labels need this, because
    // save_label refuses a new label whose name is already taken.
    const std::string tag = *session.connection + "-" + std::to_string(i);
    SaveIssue in;
    in.title = "issue " + tag;
    if (auto r = store.save_issue(in, session); !r) return report("create", r.error());
    if (auto r = store.save_label(std::nullopt, "label " + tag, std::nullopt); !r) {
      return report("label", r.error());
    }
    if (!bump(store, session)) return false;
  }
  return true;
}

bool run_threads(const std::string& folder, int process) {
  auto store = Store::open(folder);
  if (!store) return report("open", store.error());
  // Threads only ever change this from true to false, so one failure stays visible whatever the
  // others do.
  std::atomic<bool> ok{true};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it. The other captures are references to
    // locals, which live until the joins below are done.
    threads.push_back(sys::start_thread("saver", [&, t] {
      if (!work(*store, process, t)) ok = false;
    }));
  }
  for (auto& t : threads) t.join();
  return ok;
}

TEST(StoreConcurrency, NoLostUpdateNoDuplicateNumberNoDamagedFile) {
  korvat::testing::TempDir tmp;
  const std::string folder = tmp.path() + "/tasks";
  auto store = Store::open(folder);
  ASSERT_TRUE(store);
  SaveIssue shared;
  shared.title = "shared counter";
  shared.description = "0";
  ASSERT_TRUE(store->save_issue(shared, Session{"me", std::nullopt}));

  std::vector<pid_t> children;
  for (int p = 1; p <= kProcesses; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // _exit ends the child without unwinding the test's frame, so the child runs neither tmp's
    // destructor nor the rest of the test.
    if (pid == 0) _exit(run_threads(folder, p) ? 0 : 1);
    children.push_back(pid);
  }
  // Runs after the forks and before the waits, so the parent's threads work at the same time as
  // the children.
  const bool mine = run_threads(folder, 0);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << pid;
  }
  EXPECT_TRUE(mine);

  const int workers = (kProcesses + 1) * kThreads;
  // 12 workers with 4 creates each, plus the shared counter, make 49 issues.
  const uint64_t issues = 1 + static_cast<uint64_t>(workers) * kCreates;
  auto all = scan_issues(*store);
  ASSERT_TRUE(all);
  std::set<uint64_t> numbers;
  for (const auto& i : *all) EXPECT_TRUE(numbers.insert(i.number).second) << i.id;
  EXPECT_EQ(numbers.size(), issues);
  // 49 different numbers with 49 as the largest leave no gap when numbering starts at 1.
  EXPECT_EQ(*numbers.rbegin(), issues);
  auto meta = store->read_meta();
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->next_number, issues + 1);
  std::set<std::string> names;
  for (const auto& l : meta->labels) names.insert(l.name);
  EXPECT_EQ(names.size(), static_cast<size_t>(workers * kCreates));
  EXPECT_EQ(meta->labels.size(), names.size());

  auto counter = store->get_issue("KOR-1");
  ASSERT_TRUE(counter);
  const int bumps = workers * kCreates;
  EXPECT_EQ(counter->description, std::to_string(bumps));
  // Creation gives revision 1 and each of the 48 bumps adds one, so 49. The history has one entry
  // for each of these too.
  EXPECT_EQ(counter->revision, 1u + static_cast<uint64_t>(bumps));
  auto history = store->list_history("KOR-1");
  ASSERT_TRUE(history);
  EXPECT_EQ(history->size(), 1u + static_cast<size_t>(bumps));
  std::string raw = slurp(folder + "/issues/ISSUE-1.history.jsonl");
  EXPECT_EQ(std::count(raw.begin(), raw.end(), '\n'), 1 + bumps);

  // Every file in issues/ is a whole issue or a whole log; no temporary left.
  DIR* d = ::opendir((folder + "/issues").c_str());
  ASSERT_NE(d, nullptr);
  size_t files = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    EXPECT_NE(name[0], '.') << name;
    // A history log ends in ".jsonl", so its last five characters are "jsonl" and it isn't counted
    // here.
    if (name.size() > 5 && name.substr(name.size() - 5) == ".json") ++files;
  }
  ::closedir(d);
  EXPECT_EQ(files, issues);
}

}  // namespace
}  // namespace korvat::store::test
