// A few end-to-end runs of the watcher over real inotify, with a short window.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>

#include "core/files/test_fixture.h"
#include "core/files/watch/watcher.h"

namespace korvat::watch {
namespace {

using files::testing::Scratch;
using namespace std::chrono_literals;

class RealWatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* h = std::getenv("HOME");
    old_home_ = h ? h : "";
    ::setenv("HOME", (s / "nohome").c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    s.dir("ws");
    root = s / "ws";
  }
  void TearDown() override {
    watcher.reset();
    ::setenv("HOME", old_home_.c_str(), 1);
  }

  void start(std::optional<GitDirs> git = std::nullopt, bool recursive = false,
             std::chrono::nanoseconds debounce = 30ms) {
    auto seen = state;
    auto w = start_watcher(root, std::move(git), WatchConfig{debounce, 20000, 500, recursive},
                           [seen](WatchBatch b) {
                             std::lock_guard<std::mutex> g(seen->mu);
                             seen->batches.push_back(std::move(b));
                             seen->cv.notify_all();
                           });
    ASSERT_TRUE(w) << w.error().display();
    watcher.emplace(std::move(*w));
  }

  // Waits until some batch names `path`.
  bool saw(const std::string& path) {
    std::unique_lock<std::mutex> g(state->mu);
    return state->cv.wait_for(g, 10s, [&] {
      for (const auto& b : state->batches) {
        for (const auto& p : b.paths) {
          if (p == path) return true;
        }
      }
      return false;
    });
  }
  // Waits for the batch after the first `n`.
  std::optional<WatchBatch> batch_after(size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> g(state->mu);
    if (!state->cv.wait_for(g, timeout, [&] { return state->batches.size() > n; })) {
      return std::nullopt;
    }
    return state->batches[n];
  }
  size_t batch_count() {
    std::lock_guard<std::mutex> g(state->mu);
    return state->batches.size();
  }

  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<WatchBatch> batches;
  };
  Scratch s;
  std::string root;
  std::shared_ptr<Seen> state = std::make_shared<Seen>();
  std::optional<FolderWatcher> watcher;
  std::string old_home_;
};

TEST_F(RealWatcher, ChangesNewFoldersAndMovedFolders) {
  s.dir("ws/src");
  start();
  s.file("ws/src/a.txt", "x");
  EXPECT_TRUE(saw("src/a.txt"));
  s.dir("ws/new");
  ASSERT_TRUE(saw("new"));
  s.file("ws/new/f", "x");
  EXPECT_TRUE(saw("new/f"));
  std::filesystem::rename(s / "ws/new", s / "ws/moved");
  ASSERT_TRUE(saw("moved"));
  s.file("ws/moved/g", "x");
  EXPECT_TRUE(saw("moved/g"));
}

TEST_F(RealWatcher, GitDataAndItsObjects) {
  s.dir("ws/.git/objects");
  s.dir("ws/.git/refs/heads");
  s.file("ws/.git/HEAD", "ref: refs/heads/main\n");
  start(GitDirs{root + "/.git", root + "/.git"});
  s.file("ws/.git/objects/ab", "x");
  EXPECT_FALSE(batch_after(0, 300ms));  // objects alone change nothing
  s.dir("ws/.git/refs/heads/feature");
  auto b = batch_after(0);
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->git);
  EXPECT_TRUE(b->paths.empty());
  // Refs are watched to any depth, also in folders made after the start.
  size_t n = batch_count();
  s.file("ws/.git/refs/heads/feature/x", "0000\n");
  b = batch_after(n);
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->git);
}

TEST_F(RealWatcher, RecursiveRoot) {
  start(std::nullopt, true);
  std::filesystem::create_directories(s / "ws/a/b/c");
  ASSERT_TRUE(saw("a"));
  s.file("ws/a/b/c/f", "x");
  EXPECT_TRUE(saw("a/b/c/f"));
}

TEST_F(RealWatcher, StoppingEndsTheThreadAndDropsTheCallback) {
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> alive = token;
  auto w =
      start_watcher(root, std::nullopt, WatchConfig{10min, 10, 10, false}, [token](WatchBatch) {});
  ASSERT_TRUE(w);
  token.reset();
  EXPECT_FALSE(alive.expired());
  { FolderWatcher gone = std::move(*w); }
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!alive.expired() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(alive.expired());
}

// inotify instances this process holds.
size_t inotify_instances() {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code lec;
    if (std::filesystem::read_symlink(it->path(), lec).string() == "anon_inode:inotify") ++n;
  }
  return n;
}

// Watchers share one instance: the same folder watched twice is one kernel
// watch that tells both, keeps telling the one left when the other stops
// (its watch is not removed from under it), and the instance goes with the
// last watcher.
TEST_F(RealWatcher, WatchersShareOneInstance) {
  s.dir("ws/src");
  EXPECT_EQ(inotify_instances(), 0u);
  start();
  auto other = std::make_shared<Seen>();
  auto second = start_watcher(root + "/src", std::nullopt, WatchConfig{30ms, 20000, 500, false},
                              [other](WatchBatch b) {
                                std::lock_guard<std::mutex> g(other->mu);
                                other->batches.push_back(std::move(b));
                                other->cv.notify_all();
                              });
  ASSERT_TRUE(second);
  EXPECT_EQ(inotify_instances(), 1u);
  auto other_saw = [&](const std::string& path) {
    std::unique_lock<std::mutex> g(other->mu);
    return other->cv.wait_for(g, 10s, [&] {
      for (const auto& b : other->batches) {
        if (std::find(b.paths.begin(), b.paths.end(), path) != b.paths.end()) return true;
      }
      return false;
    });
  };
  s.file("ws/src/a.txt", "x");
  EXPECT_TRUE(saw("src/a.txt"));
  EXPECT_TRUE(other_saw("a.txt"));

  watcher.reset();  // the first one goes; the folder both watched stays watched
  s.file("ws/src/b.txt", "x");
  EXPECT_TRUE(other_saw("b.txt"));
  EXPECT_EQ(inotify_instances(), 1u);

  // A watcher started again shares the folder once more, and each one's
  // new folders are its own.
  start();
  s.dir("ws/src/new");
  EXPECT_TRUE(saw("src/new"));
  EXPECT_TRUE(other_saw("new"));
  s.file("ws/src/new/c.txt", "x");
  EXPECT_TRUE(saw("src/new/c.txt"));
  EXPECT_TRUE(other_saw("new/c.txt"));

  { FolderWatcher gone = std::move(*second); }
  watcher.reset();
  EXPECT_EQ(inotify_instances(), 0u);
}

TEST_F(RealWatcher, NoDescriptorLeftGivesTheSystemError) {
  // One watcher first: UndefinedBehaviorSanitizer checks an object's dynamic
  // type through a pipe the first time it meets the type, and with no
  // descriptor left it would report every such check as a bad type.
  ASSERT_TRUE(
      start_watcher(root, std::nullopt, WatchConfig{30ms, 10, 10, false}, [](WatchBatch) {}));
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  ::close(probe);
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(probe);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  auto w = start_watcher(root, std::nullopt, WatchConfig{30ms, 10, 10, false}, [](WatchBatch) {});
  ::setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, files::FilesError::Kind::Io);
  EXPECT_EQ(w.error().io.errnum, EMFILE);
}

}  // namespace
}  // namespace korvat::watch
