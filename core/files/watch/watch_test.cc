// The folder watcher's pure parts: kernel events to kinds, folding items into
// a batch, adding folder watches by a walk, the bounded queue and the batching
// window, with synthetic events and a recording notifier.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "core/files/test_fixture.h"
#include "core/files/watch/diagnostics.h"
#include "core/files/watch/inotify.h"
#include "core/files/watch/internal.h"

namespace korvat::watch {
namespace {

using files::testing::Scratch;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;
using namespace std::chrono_literals;

// Records the folders it is asked to watch, relative to `base`; fails for
// the paths in `missing`, as for a folder that vanished mid-walk.
class RecordingNotifier : public Notifier {
 public:
  RecordingNotifier(std::string base, std::vector<std::string>* added)
      : base_(std::move(base)), added_(added) {}
  tl::expected<void, NotifyError> add(const std::string& path, WatchMode mode) override {
    if (slow.count() > 0) std::this_thread::sleep_for(slow);
    last_add_end = std::chrono::steady_clock::now();
    if (missing.count(path)) return tl::unexpected(NotifyError::path_not_found());
    std::string rel = path == base_ ? "." : path.substr(base_.size() + 1);
    added_->push_back(mode == WatchMode::Recursive ? rel + " (all)" : rel);
    return {};
  }
  std::set<std::string> missing;
  std::chrono::milliseconds slow{0};  // each add takes this long
  std::atomic<std::chrono::steady_clock::time_point> last_add_end{};

 private:
  std::string base_;
  std::vector<std::string>* added_;
};

Event ev(EventKind kind, std::vector<std::string> paths) {
  Event e;
  e.kind = kind;
  e.paths = std::move(paths);
  return e;
}
Event created(std::string path, CreateKind k = CreateKind::Folder) {
  Event e = ev(EventKind::Create, {std::move(path)});
  e.create = k;
  return e;
}
Event modified(std::string path, ModifyKind k = ModifyKind::Data) {
  Event e = ev(EventKind::Modify, {std::move(path)});
  e.modify = k;
  return e;
}

class Watch : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* h = std::getenv("HOME");
    old_home_ = h ? h : "";
    ::setenv("HOME", (s / "nohome").c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    s.dir("ws/.git/objects");
    s.dir("ws/.git/refs/heads");
    root = s / "ws";
    auto n = std::make_unique<RecordingNotifier>(root, &added);
    fake = n.get();
    notifier = std::make_shared<SharedNotifier>();
    notifier->value = std::move(n);
    set_diagnostic_sink([this](const Diagnostic& d) {
      std::lock_guard<std::mutex> g(diag_mu);
      diags.push_back(std::string(d.code) + " " + d.value);
    });
  }
  void TearDown() override {
    set_diagnostic_sink(nullptr);
    ::setenv("HOME", old_home_.c_str(), 1);
  }

  WatchContext ctx(uint64_t max_folders = 100, uint64_t max_paths = 500, bool git = true) {
    WatchConfig c{50ms, max_folders, max_paths, false};
    std::optional<GitDirs> dirs;
    if (git) dirs = GitDirs{root + "/.git", root + "/.git"};
    return WatchContext{root, dirs, c, notifier, count};
  }
  std::string at(const std::string& rel) const { return root + "/" + rel; }

  Batch fold(const WatchContext& c, const std::vector<Item>& items) {
    Batch b;
    for (const auto& i : items) handle_events(c, i, b);
    return b;
  }

  Scratch s;
  std::string root;
  std::vector<std::string> added;
  RecordingNotifier* fake = nullptr;
  std::shared_ptr<SharedNotifier> notifier;
  std::shared_ptr<FolderCount> count = std::make_shared<FolderCount>();
  std::mutex diag_mu;
  std::vector<std::string> diags;
  std::string old_home_;
};

TEST(WatchEventKinds, KernelMasksMapToKinds) {
  struct Case {
    uint32_t mask;
    EventKind kind;
    CreateKind create;
    ModifyKind modify;
    bool rescan;
  };
  const Case cases[] = {
      {IN_CREATE, EventKind::Create, CreateKind::File, ModifyKind::Any, false},
      {IN_CREATE | IN_ISDIR, EventKind::Create, CreateKind::Folder, ModifyKind::Any, false},
      {IN_MODIFY, EventKind::Modify, CreateKind::Any, ModifyKind::Data, false},
      {IN_ATTRIB, EventKind::Modify, CreateKind::Any, ModifyKind::Metadata, false},
      {IN_MOVED_FROM, EventKind::Modify, CreateKind::Any, ModifyKind::Name, false},
      {IN_MOVED_TO | IN_ISDIR, EventKind::Modify, CreateKind::Any, ModifyKind::Name, false},
      {IN_MOVE_SELF, EventKind::Modify, CreateKind::Any, ModifyKind::Name, false},
      {IN_DELETE, EventKind::Remove, CreateKind::Any, ModifyKind::Any, false},
      {IN_DELETE_SELF, EventKind::Remove, CreateKind::Any, ModifyKind::Any, false},
      {IN_OPEN, EventKind::Access, CreateKind::Any, ModifyKind::Any, false},
      {IN_ACCESS, EventKind::Access, CreateKind::Any, ModifyKind::Any, false},
      {IN_CLOSE_WRITE, EventKind::Access, CreateKind::Any, ModifyKind::Any, false},
      {IN_CLOSE_NOWRITE, EventKind::Access, CreateKind::Any, ModifyKind::Any, false},
      {IN_Q_OVERFLOW, EventKind::Other, CreateKind::Any, ModifyKind::Any, true},
  };
  for (const auto& c : cases) {
    Event e = event_from_mask(c.mask, "/r/x");
    EXPECT_EQ(e.kind, c.kind) << c.mask;
    EXPECT_EQ(e.create, c.create) << c.mask;
    EXPECT_EQ(e.modify, c.modify) << c.mask;
    EXPECT_EQ(e.rescan, c.rescan) << c.mask;
  }
  // Opens and closes are never asked for: reading a file is no change.
  EXPECT_EQ(folder_watch_mask() & (IN_OPEN | IN_ACCESS | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE), 0u);
}

TEST_F(Watch, OneItemFolds) {
  struct Case {
    std::string name;
    Item item;
    std::vector<std::string> paths;
    bool git;
    bool overflow;
  };
  const std::vector<Case> cases = {
      {"data change", modified(at("src/a.txt")), {"src/a.txt"}, false, false},
      {"both ends of a rename",
       ev(EventKind::Modify, {at("b.txt"), at("a.txt")}),
       {"a.txt", "b.txt"},
       false,
       false},
      {"root's own attributes", modified(root, ModifyKind::Metadata), {}, false, false},
      {"lane folders", modified(at(".korvat/worktrees/x/f")), {}, false, false},
      {"lane folder itself", created(at(".korvat/worktrees")), {}, false, false},
      {"rest of .korvat", modified(at(".korvat/config")), {".korvat/config"}, false, false},
      {"git objects", created(at(".git/objects/ab"), CreateKind::File), {}, false, false},
      {"git HEAD", modified(at(".git/HEAD")), {}, true, false},
      {"git folder itself", modified(at(".git"), ModifyKind::Metadata), {}, true, false},
      {"an objects-like name", modified(at(".git/objectsx")), {}, true, false},
      {"access", ev(EventKind::Access, {at("a.txt")}), {}, false, false},
      {"outside the root", modified(s / "elsewhere/a"), {}, false, false},
      {"not UTF-8", modified(at("bad\xFF.txt")), {"bad\xEF\xBF\xBD.txt"}, false, false},
      {"library error", NotifyError::other("boom"), {}, false, true},
  };
  for (const auto& c : cases) {
    Batch b = fold(ctx(), {c.item});
    EXPECT_EQ(std::vector<std::string>(b.paths.begin(), b.paths.end()), c.paths) << c.name;
    EXPECT_EQ(b.git, c.git) << c.name;
    EXPECT_EQ(b.overflow, c.overflow) << c.name;
  }
  Event rescan = modified(at("a.txt"));
  rescan.rescan = true;
  Batch b = fold(ctx(), {modified(at("before")), rescan});
  EXPECT_TRUE(b.overflow);
  EXPECT_THAT(b.paths, ElementsAre("before"));  // the rescan event's own path is lost with it
  EXPECT_THAT(diags, ElementsAre("files.watch_error boom"));
}

TEST_F(Watch, WithoutGitFoldersGitIsNeverSet) {
  Batch b = fold(ctx(100, 500, false), {modified(at(".git/HEAD"))});
  EXPECT_FALSE(b.git);
  EXPECT_THAT(b.paths, ElementsAre(".git/HEAD"));
}

TEST_F(Watch, LinkedWorktreeGitFolders) {
  WatchContext c = ctx(100, 500, false);
  std::string common = s / "main/.git";
  c.git_dirs = GitDirs{common + "/worktrees/wt", common};
  EXPECT_TRUE(fold(c, {modified(common + "/worktrees/wt/HEAD")}).git);
  EXPECT_TRUE(fold(c, {modified(common + "/refs/heads/main")}).git);
  EXPECT_TRUE(fold(c, {modified(common + "/worktrees/wt/objects/x")}).empty());
  EXPECT_TRUE(fold(c, {modified(common + "/objects/ab/cd")}).empty());
}

TEST_F(Watch, PathsAreSortedOnceAndCapped) {
  std::vector<Item> items;
  for (int round = 0; round < 10; ++round) items.push_back(modified(at("f.txt")));
  items.push_back(modified(at("B")));
  items.push_back(modified(at("a")));
  items.push_back(modified(at("\xC3\xA9")));
  Batch b = fold(ctx(100, 4), items);
  EXPECT_THAT(b.paths, ElementsAre("B", "a", "f.txt", "\xC3\xA9"));
  EXPECT_FALSE(b.overflow);

  items.push_back(modified(at("one-more")));
  items.push_back(modified(at(".git/HEAD")));
  b = fold(ctx(100, 4), items);
  EXPECT_THAT(b.paths, IsEmpty());
  EXPECT_TRUE(b.overflow);
  EXPECT_TRUE(b.git);  // flags still follow the events after an overflow
}

TEST_F(Watch, ErrorKeepsWhatWasCollectedAndStopsCollecting) {
  Batch b = fold(ctx(), {modified(at("a")), modified(at("b")), modified(at("c")),
                         NotifyError::from_io(sys::IoError::from_errno(EIO)), modified(at("d"))});
  EXPECT_THAT(b.paths, ElementsAre("a", "b", "c"));
  EXPECT_TRUE(b.overflow);
  WatchBatch out = b.take();
  EXPECT_THAT(out.paths, ElementsAre("a", "b", "c"));
  EXPECT_TRUE(b.empty());
}

TEST_F(Watch, InitialWalkWatchesShownFoldersOnly) {
  s.file("ws/.gitignore", "build/\n");
  s.dir("ws/src/deep");
  s.dir("ws/build/out");
  s.dir("ws/.korvat/worktrees/lane/src");
  s.dir("ws/.korvat/cache");
  s.dir("ws/x/.git/inner");
  s.file("ws/file.txt");
  s.link("ws/link", s / "ws/src");
  add_watches(ctx(), root);
  EXPECT_THAT(added, UnorderedElementsAre(".", "src", "src/deep", ".korvat", ".korvat/cache", "x"));
  EXPECT_EQ(count->value, 6u);
}

TEST_F(Watch, FoldersPastTheCapAreNotWatched) {
  s.dir("ws/a");
  s.dir("ws/b");
  s.dir("ws/c");
  add_watches(ctx(3), root);
  EXPECT_EQ(added.size(), 3u);
  EXPECT_THAT(diags, ElementsAre("files.watch_capped 3"));
  // Every new folder past the cap says so again.
  s.dir("ws/n1");
  s.dir("ws/n2");
  fold(ctx(3), {created(at("n1")), created(at("n2"))});
  EXPECT_EQ(added.size(), 3u);
  EXPECT_THAT(diags,
              ElementsAre("files.watch_capped 3", "files.watch_capped 3", "files.watch_capped 3"));
}

// Git's refs are walked as the tree is, every real folder beneath them
// counted against the same cap; a new folder, under refs or in the tree,
// that the cap leaves unwatched makes the batch overflow.
TEST_F(Watch, RefsFoldersShareTheCapAndTheCapOverflows) {
  s.dir("ws/.git/refs/heads/team/a");
  s.dir("ws/.git/refs/tags");
  s.link("ws/.git/refs/link", s / "ws");
  EXPECT_FALSE(add_ref_watches(ctx(), at(".git/refs")));
  EXPECT_THAT(added, UnorderedElementsAre(".git/refs", ".git/refs/heads", ".git/refs/heads/team",
                                          ".git/refs/heads/team/a", ".git/refs/tags"));
  EXPECT_EQ(count->value, 5u);

  s.dir("ws/.git/refs/heads/new/deep");
  s.dir("ws/src");
  s.dir("ws/.git/logs");
  s.file("ws/.git/refs/heads/plain", "0000\n");
  struct Case {
    std::string name;
    uint64_t cap;
    Item item;
    std::vector<std::string> watched;
    bool overflow;
  };
  const std::vector<Case> cases = {
      {"a new ref folder with room",
       100,
       created(at(".git/refs/heads/new")),
       {".git/refs/heads/new", ".git/refs/heads/new/deep"},
       false},
      {"moved into refs",
       100,
       modified(at(".git/refs/heads/new"), ModifyKind::Name),
       {".git/refs/heads/new", ".git/refs/heads/new/deep"},
       false},
      {"cut short by the cap",
       6,
       created(at(".git/refs/heads/new")),
       {".git/refs/heads/new"},
       true},
      {"no room at all", 5, created(at(".git/refs/heads/new")), {}, true},
      {"a ref file", 5, created(at(".git/refs/heads/plain"), CreateKind::File), {}, false},
      {"a folder outside refs", 5, created(at(".git/logs")), {}, false},
      {"a tree folder past the cap", 5, created(at("src")), {}, true},
  };
  for (const auto& c : cases) {
    added.clear();
    diags.clear();
    count->value = 5;
    Batch b = fold(ctx(c.cap), {modified(at("before")), c.item});
    EXPECT_THAT(added, UnorderedElementsAreArray(c.watched)) << c.name;
    EXPECT_EQ(b.overflow, c.overflow) << c.name;
    if (c.overflow) {
      EXPECT_THAT(b.paths, IsEmpty()) << c.name;
      EXPECT_THAT(diags, ElementsAre("files.watch_capped " + std::to_string(c.cap))) << c.name;
    }
  }
  // Past the cap, git's change is still told.
  count->value = 5;
  EXPECT_TRUE(fold(ctx(5), {created(at(".git/refs/heads/new"))}).git);
}

// A tree planted under refs takes only its share of the cap: the workspace
// itself is still watched, and a ref folder past the share overflows.
TEST_F(Watch, RefsTakeOnlyTheirShareOfTheCap) {
  for (int i = 0; i < 30; ++i) s.dir("ws/.git/refs/heads/r" + std::to_string(i));
  s.dir("ws/src/lib");
  WatchContext c = ctx(20);
  EXPECT_TRUE(add_ref_watches(c, at(".git/refs")));
  EXPECT_EQ(c.ref_count->value, 5u);
  EXPECT_EQ(count->value, 5u);
  added.clear();
  EXPECT_FALSE(add_watches(c, root));
  EXPECT_THAT(added, UnorderedElementsAre(".", "src", "src/lib"));
  EXPECT_EQ(count->value, 8u);
  s.dir("ws/.git/refs/tags/v1");
  added.clear();
  Batch b = fold(c, {created(at(".git/refs/tags"))});
  EXPECT_THAT(added, IsEmpty());
  EXPECT_TRUE(b.overflow);
  EXPECT_TRUE(b.git);
}

TEST_F(Watch, AVanishedFolderIsPassedOver) {
  s.dir("ws/a");
  s.dir("ws/b");
  fake->missing.insert(at("a"));
  add_watches(ctx(), root);
  EXPECT_THAT(added, UnorderedElementsAre(".", "b"));
  EXPECT_EQ(count->value, 2u);
  EXPECT_THAT(diags, ElementsAre("files.watch_failed That file or folder doesn't exist"));
  // A start folder that is gone already.
  fake->missing.insert(at("gone"));
  add_watches(ctx(), at("gone"));
  EXPECT_EQ(count->value, 2u);
  EXPECT_EQ(diags.size(), 2u);
}

TEST_F(Watch, NewFolders) {
  s.file("ws/.gitignore", "build/\nhidden/\n");
  s.dir("ws/new/deep");
  s.dir("ws/new/build");
  s.dir("ws/moved");
  s.dir("ws/hidden");
  s.dir("ws/plain");
  s.dir("ws/sub/.git/x");
  s.link("ws/link", s / "ws/new");
  struct Case {
    std::string name;
    Item item;
    std::vector<std::string> watched;
  };
  const std::vector<Case> cases = {
      {"created with its subfolders", created(at("new")), {"new", "new/deep"}},
      {"created, kind unknown", created(at("plain"), CreateKind::Any), {"plain"}},
      {"moved in", modified(at("moved"), ModifyKind::Name), {"moved"}},
      {"created as a file", created(at("plain"), CreateKind::File), {}},
      {"a data change", modified(at("plain")), {}},
      {"ignored", created(at("hidden")), {}},
      {"inside an ignored folder", created(at("new/build")), {}},
      {"named .git", created(at("sub/.git")), {}},
      {"inside .git", created(at("sub/.git/x")), {}},
      {"a link to a folder", created(at("link")), {}},
      {"gone again", created(at("vanished")), {}},
  };
  for (const auto& c : cases) {
    added.clear();
    Batch b = fold(ctx(), {c.item});
    EXPECT_THAT(added, UnorderedElementsAreArray(c.watched)) << c.name;
    EXPECT_EQ(b.paths.size(), 1u) << c.name;
  }
  // A recursive watcher leaves new folders to the notifier.
  added.clear();
  WatchContext rec = ctx();
  rec.config.recursive = true;
  fold(rec, {created(at("new"))});
  EXPECT_THAT(added, IsEmpty());
}

TEST_F(Watch, GoneOrPoisonedNotifierAddsNothing) {
  s.dir("ws/a");
  notifier->poisoned = true;
  add_watches(ctx(), root);
  EXPECT_THAT(added, IsEmpty());
  EXPECT_THAT(diags,
              ElementsAre("files.watch_failed couldn't use that path: watcher lock poisoned",
                          "files.watch_failed couldn't use that path: watcher lock poisoned"));
  diags.clear();
  notifier->poisoned = false;
  count->poisoned = true;  // ends the walk silently
  add_watches(ctx(), root);
  EXPECT_THAT(added, IsEmpty());
  EXPECT_THAT(diags, IsEmpty());
  count->poisoned = false;
  WatchContext c = ctx();
  notifier.reset();  // the handle is gone: the walk runs on and adds nothing
  add_watches(c, root);
  EXPECT_THAT(added, IsEmpty());
  EXPECT_THAT(diags, IsEmpty());
}

TEST_F(Watch, NotifierErrorsBecomeFilesErrors) {
  EXPECT_EQ(to_files_error(NotifyError::path_not_found()).kind, files::FilesError::Kind::NotFound);
  auto io = to_files_error(NotifyError::from_io(sys::IoError::from_errno(EMFILE)));
  EXPECT_EQ(io.kind, files::FilesError::Kind::Io);
  EXPECT_EQ(io.io.errnum, EMFILE);
  auto other = to_files_error(NotifyError::other(std::string(kWatchLimitText)));
  EXPECT_EQ(other.io.text(), kWatchLimitText);
}

TEST(WatchQueue, BoundedWithALostMarker) {
  EventQueue q(2, 1 << 20);
  for (int i = 0; i < 5; ++i) q.push(modified("/r/" + std::to_string(i)));
  auto first = q.pop();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->event.rescan);  // the loss comes first
  EXPECT_EQ(q.pop()->event.paths[0], "/r/0");
  EXPECT_EQ(q.pop()->event.paths[0], "/r/1");
  Item item;
  EXPECT_EQ(q.pop_until(std::chrono::steady_clock::now(), item), EventQueue::Wait::Empty);

  EventQueue small(100, 100);  // bytes bound too
  small.push(modified(std::string(200, 'x')));
  EXPECT_TRUE(small.pop()->event.rescan);
}

TEST(WatchQueue, NothingIsTakenPastTheDeadlineThenClosed) {
  auto q = std::make_shared<EventQueue>();
  Sink sink = queue_sink(q);
  sink(modified("/r/a"));
  Item item;
  // A waiting item belongs to the next window once this one has ended.
  EXPECT_EQ(q->pop_until(std::chrono::steady_clock::now() - 1s, item), EventQueue::Wait::Empty);
  EXPECT_EQ(q->pop_until(std::chrono::steady_clock::now() + 10s, item), EventQueue::Wait::Got);
  EXPECT_EQ(item.event.paths[0], "/r/a");
  sink(modified("/r/b"));
  sink = nullptr;  // the sending end goes with the sink
  EXPECT_EQ(q->pop_until(std::chrono::steady_clock::now() - 1s, item), EventQueue::Wait::Empty);
  EXPECT_EQ(q->pop_until(std::chrono::steady_clock::now() + 10s, item), EventQueue::Wait::Got);
  EXPECT_EQ(q->pop_until(std::chrono::steady_clock::now() + 10s, item), EventQueue::Wait::Closed);
  EXPECT_FALSE(q->pop());
}

// Queued items and collected paths of every holder share one budget: past
// it items are lost (a rescan) and batches overflow, and all of it comes
// back when they are taken or dropped.
TEST_F(Watch, OneByteBudgetForQueuesAndBatches) {
  PendingBudget budget(4096);
  const std::string long_name(1500, 'n');
  {
    EventQueue a(kQueueMaxItems, kQueueMaxBytes, &budget);
    EventQueue b(kQueueMaxItems, kQueueMaxBytes, &budget);
    a.push(modified(at(long_name + "1")));
    a.push(modified(at(long_name + "2")));
    b.push(modified(at(long_name + "3")));  // past the budget: lost
    EXPECT_TRUE(b.pop()->event.rescan);
    EXPECT_EQ(budget.used(), 2 * item_bytes(modified(at(long_name + "1"))));

    Batch batch(&budget);
    handle_events(ctx(), *a.pop(), batch);  // its item's share moves to the path
    EXPECT_THAT(batch.paths, ElementsAre(long_name + "1"));
    handle_events(ctx(), *a.pop(), batch);
    EXPECT_THAT(batch.paths, ElementsAre(long_name + "1", long_name + "2"));
    handle_events(ctx(), modified(at(long_name + "4")), batch);  // no room for a third path
    EXPECT_TRUE(batch.overflow);
    EXPECT_THAT(batch.paths, IsEmpty());
    EXPECT_EQ(budget.used(), 0u);

    a.push(modified(at("x")));  // dropped with the queue
    Batch kept(&budget);
    handle_events(ctx(), modified(at("y")), kept);
    EXPECT_GT(budget.used(), 0u);
    WatchBatch out = kept.take();  // still charged until the batch goes
    EXPECT_THAT(out.paths, ElementsAre("y"));
    EXPECT_GT(budget.used(), 0u);
  }
  EXPECT_EQ(budget.used(), 0u);
}

// The window: items of one window make one call; the queue closing
// delivers what was being collected, once; empty windows call nothing.
class WatchWindow : public Watch {
 protected:
  void run(std::chrono::nanoseconds debounce, bool capped_at_start = false) {
    WatchContext c = ctx();
    c.config.debounce = debounce;
    thread = std::thread([this, c, capped_at_start] {
      watch_thread(
          *queue, c,
          [this](WatchBatch b) {
            std::lock_guard<std::mutex> g(mu);
            batches.push_back(std::move(b));
            times.push_back(std::chrono::steady_clock::now());
            cv.notify_all();
          },
          capped_at_start);
      std::lock_guard<std::mutex> g(mu);
      ended = true;
      cv.notify_all();
    });
  }
  bool wait_for(const std::function<bool()>& done) {
    std::unique_lock<std::mutex> g(mu);
    return cv.wait_for(g, 10s, done);
  }
  void TearDown() override {
    sink = nullptr;
    if (thread.joinable()) thread.join();
    Watch::TearDown();
  }

  std::shared_ptr<EventQueue> queue = std::make_shared<EventQueue>();
  Sink sink = queue_sink(queue);
  std::thread thread;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<WatchBatch> batches;
  std::vector<std::chrono::steady_clock::time_point> times;  // of each call
  bool ended = false;
};

TEST_F(WatchWindow, ItemsOfOneWindowMakeOneCall) {
  run(10min);
  for (int i = 0; i < 10; ++i) sink(modified(at("f")));
  sink(ev(EventKind::Access, {at("g")}));
  sink(modified(at(".git/HEAD")));
  sink = nullptr;  // closing ends the window at once, and the thread after it
  ASSERT_TRUE(wait_for([&] { return ended; }));
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_THAT(batches[0].paths, ElementsAre("f"));
  EXPECT_TRUE(batches[0].git);
}

TEST_F(WatchWindow, LaterChangesOpenANewWindowAndEmptyWindowsCallNothing) {
  run(20ms);
  sink(modified(at("a")));
  ASSERT_TRUE(wait_for([&] { return batches.size() == 1; }));
  sink(ev(EventKind::Access, {at("a")}));
  sink(modified(at(".git/objects/x")));
  sink(modified(at("b")));
  ASSERT_TRUE(wait_for([&] { return batches.size() == 2; }));
  EXPECT_THAT(batches[1].paths, ElementsAre("b"));
  sink(ev(EventKind::Access, {at("c")}));
  sink = nullptr;
  ASSERT_TRUE(wait_for([&] { return ended; }));
  EXPECT_EQ(batches.size(), 2u);
}

// A start that stopped at the folder cap opens the first window without any
// item: its batch overflows, whatever comes in it, and the next window is an
// ordinary one.
TEST_F(WatchWindow, AStartCutShortOverflowsTheFirstWindow) {
  sink(modified(at("a")));  // waiting when the thread starts: in the first window
  const auto started = std::chrono::steady_clock::now();
  run(200ms, true);
  ASSERT_TRUE(wait_for([&] { return batches.size() == 1; }));
  EXPECT_TRUE(batches[0].overflow);
  EXPECT_THAT(batches[0].paths, IsEmpty());
  EXPECT_GE(times[0] - started, 200ms);
  sink(modified(at("b")));
  ASSERT_TRUE(wait_for([&] { return batches.size() == 2; }));
  EXPECT_FALSE(batches[1].overflow);
  EXPECT_THAT(batches[1].paths, ElementsAre("b"));
}

TEST_F(WatchWindow, ASlowFirstItemStillGetsTheWholeWindow) {
  s.dir("ws/new");
  fake->slow = 300ms;
  run(200ms);
  sink(created(at("new")));
  ASSERT_TRUE(wait_for([&] { return !batches.empty(); }));
  EXPECT_GE(times[0] - fake->last_add_end.load(), 200ms);
  EXPECT_THAT(batches[0].paths, ElementsAre("new"));
}

TEST_F(WatchWindow, TheDeadlineIsFixedFromTheFirstItem) {
  run(100ms);
  // Items keep coming, far closer together than the window, until the first
  // batch is out: a window that each item held open would never close.
  std::atomic<bool> delivered{false};
  std::thread feeder([&] {
    auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!delivered && std::chrono::steady_clock::now() < give_up) {
      queue->push(modified(at("a")));
      std::this_thread::sleep_for(5ms);
    }
  });
  bool first = wait_for([&] { return !batches.empty(); });
  delivered = true;
  feeder.join();
  ASSERT_TRUE(first);
  EXPECT_THAT(batches[0].paths, ElementsAre("a"));
}

TEST_F(WatchWindow, WindowsCloseOnTimeUnderAStream) {
  run(100ms);
  // Items keep coming, far closer together than the window and faster than
  // one window folds: every window still closes on time, and what comes
  // after its end opens the next.
  std::atomic<bool> enough{false};
  std::thread feeder([&] {
    auto give_up = std::chrono::steady_clock::now() + 10s;
    for (int i = 0; !enough && std::chrono::steady_clock::now() < give_up; ++i) {
      queue->push(modified(at("a" + std::to_string(i % 50))));
      if (i % 20 == 0) std::this_thread::sleep_for(1ms);
    }
  });
  bool got = wait_for([&] { return batches.size() >= 4; });
  enough = true;
  feeder.join();
  ASSERT_TRUE(got);
  std::lock_guard<std::mutex> g(mu);
  for (size_t i = 1; i < 4; ++i) {
    // A window lasts 100 ms from its first item, which came right after the
    // last call: no window stays open much past that.
    EXPECT_LT(times[i] - times[i - 1], 400ms) << i;
    EXPECT_FALSE(batches[i].paths.empty());
  }
}

}  // namespace
}  // namespace korvat::watch
