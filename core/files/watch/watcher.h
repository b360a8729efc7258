// A folder watcher: watches one root folder (every folder the gitignore-aware
// walk shows, plus the repository's git data) and hands changes to a
// callback in batches, on a thread "files-watch" of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "core/files/errors.h"

namespace korvat::watch {

struct WatchConfig {
  // The batching window, counted from the moment the first event of a
  // batch has been handled.
  std::chrono::nanoseconds debounce{0};
  // Folder watches the walks (of the tree and of git's refs) may add in the
  // watcher's life.
  uint64_t max_folders = 0;
  uint64_t max_paths = 0;  // distinct paths one batch may carry
  bool recursive = false;  // one recursive watch on the root instead of one per folder
};

struct WatchBatch {
  std::vector<std::string> paths;  // relative to the root, ascending byte order, each once
  bool git = false;                // git's own data changed (other than its objects)
  bool overflow = false;           // changes were lost in this batch
};

// The git folder and the common git folder of the repository holding the
// root (equal in a main checkout).
using GitDirs = std::pair<std::string, std::string>;

using WatchCallback = std::function<void(WatchBatch)>;

struct SharedNotifier;
struct FolderCount;

// The handle of one running watcher; destroying it stops the watcher. The
// watcher thread learns of the stop from its closed queue, delivers a batch
// it was collecting once, and ends; nothing waits for it.
class FolderWatcher {
 public:
  FolderWatcher(std::shared_ptr<SharedNotifier> notifier, std::shared_ptr<FolderCount> count);
  FolderWatcher(FolderWatcher&&) noexcept;
  FolderWatcher& operator=(FolderWatcher&&) noexcept;
  FolderWatcher(const FolderWatcher&) = delete;
  FolderWatcher& operator=(const FolderWatcher&) = delete;
  ~FolderWatcher();

 private:
  std::shared_ptr<SharedNotifier> notifier_;  // the only strong reference
  std::shared_ptr<FolderCount> count_;
};

// `root` is the canonical absolute path of an existing folder. The callback
// runs only on the watcher thread, one call at a time, and is destroyed when
// that thread ends. Fails only when the notifier or the thread can't be
// made, or, with `recursive`, when the root can't be watched; folders or git
// data that can't be watched only make the watcher see less. When the walks
// at the start stop at `max_folders`, the first window opens at once and its
// batch comes with `overflow` set, without waiting for a change.
tl::expected<FolderWatcher, files::FilesError> start_watcher(const std::string& root,
                                                             std::optional<GitDirs> git_dirs,
                                                             const WatchConfig& config,
                                                             WatchCallback callback);

}  // namespace korvat::watch
