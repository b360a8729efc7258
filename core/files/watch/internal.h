// The watcher's inner pieces, shared by watcher.cc and its tests.
#pragma once

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "core/files/errors.h"
#include "core/files/watch/event.h"
#include "core/files/watch/queue.h"
#include "core/files/watch/watcher.h"

namespace korvat::watch {

inline constexpr std::string_view kPoisonedText = "watcher lock poisoned";

// A value behind a lock that is marked poisoned when a thread leaves it by
// an exception.
template <class T>
struct Guarded {
  std::mutex mu;
  bool poisoned = false;
  T value{};
};

// Holds a Guarded's lock; marks it poisoned when unwound by an exception.
template <class T>
class GuardedLock {
 public:
  explicit GuardedLock(Guarded<T>& g)
      : g_(g), lock_(g.mu), unwinding_(std::uncaught_exceptions()) {}
  ~GuardedLock() {
    if (std::uncaught_exceptions() > unwinding_) g_.poisoned = true;
  }
  GuardedLock(const GuardedLock&) = delete;
  GuardedLock& operator=(const GuardedLock&) = delete;
  bool poisoned() const { return g_.poisoned; }
  T& operator*() { return g_.value; }

 private:
  Guarded<T>& g_;
  std::lock_guard<std::mutex> lock_;
  int unwinding_;
};

struct SharedNotifier : Guarded<std::unique_ptr<Notifier>> {};
struct FolderCount : Guarded<uint64_t> {};

// What the watcher thread owns.
struct WatchContext {
  std::string root;
  std::optional<GitDirs> git_dirs;
  WatchConfig config;
  std::weak_ptr<SharedNotifier> notifier;
  std::shared_ptr<FolderCount> count;
  // The folders under git's refs, also counted in `count`: they may take only
  // a share of the cap, so that a tree planted under refs can't leave the
  // workspace itself unwatched.
  std::shared_ptr<FolderCount> ref_count = std::make_shared<FolderCount>();
};

// What the folders under git's refs may take of a watch's folder cap.
inline uint64_t ref_folder_share(uint64_t max_folders) {
  return std::max<uint64_t>(1, max_folders / 4);
}

// The batch being collected. Its paths are charged to a budget shared by
// every watcher; a path the budget can't take makes the batch overflow, as
// one past max_paths does.
class Batch {
 public:
  explicit Batch(PendingBudget* budget = &pending_budget()) : budget_(budget) {}
  ~Batch() { budget_->give(charged_); }
  Batch(Batch&& o) noexcept
      : paths(std::move(o.paths)),
        git(o.git),
        overflow(o.overflow),
        budget_(o.budget_),
        charged_(std::exchange(o.charged_, 0)) {
    o.paths.clear();
  }
  Batch& operator=(Batch&& o) noexcept {
    if (this != &o) {
      budget_->give(std::exchange(charged_, 0));
      paths = std::move(o.paths);
      o.paths.clear();
      git = o.git;
      overflow = o.overflow;
      budget_ = o.budget_;
      charged_ = std::exchange(o.charged_, 0);
    }
    return *this;
  }
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  // Adds a path unless the batch overflows; past `max_paths` distinct paths
  // or past the budget it overflows and lets its paths go.
  void add_path(std::string path, uint64_t max_paths);
  void set_overflow();

  bool empty() const { return paths.empty() && !git && !overflow; }
  // The batch as handed out. Its paths stay charged until the batch is
  // destroyed, which the watcher thread does after the callback.
  WatchBatch take();

  std::set<std::string> paths;  // byte order
  bool git = false;
  bool overflow = false;

 private:
  PendingBudget* budget_;
  size_t charged_ = 0;
};

files::FilesError to_files_error(const NotifyError& e);

// One watch through the notifier, if it still exists.
tl::expected<void, files::FilesError> add_one_watch(const WatchContext& ctx,
                                                    const std::string& path, WatchMode mode);

// Watches `start` (the root or a new folder under it) and every folder the
// walk with the watch filter shows beneath it, within max_folders. True when
// the cap ended the walk.
bool add_watches(const WatchContext& ctx, const std::string& start);

// Watches `start` (the refs folder or a new folder under it) and every real
// folder beneath it, counted against the same max_folders. True when the cap
// ended the walk.
bool add_ref_watches(const WatchContext& ctx, const std::string& start);

// Folds one queue item into the batch.
void handle_events(const WatchContext& ctx, const Item& item, Batch& batch);

// The watcher thread's body: batches items until the queue closes. When the
// walks at the start stopped at the cap, the first window opens at once with
// the batch overflowing.
void watch_thread(EventQueue& queue, const WatchContext& ctx, const WatchCallback& callback,
                  bool capped_at_start = false);

}  // namespace korvat::watch
