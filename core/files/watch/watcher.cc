#include "core/files/watch/watcher.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "core/files/paths.h"
#include "core/files/walk.h"
#include "core/files/watch/diagnostics.h"
#include "core/files/watch/inotify.h"
#include "core/files/watch/internal.h"
#include "core/sys/thread.h"
#include "core/text/utf8.h"

namespace korvat::watch {
namespace {

using files::Component;

// Longer windows than a day are cut to a day, so a deadline never overflows
// the clock.
constexpr std::chrono::nanoseconds kLongestWindow = std::chrono::hours(24);

std::vector<std::string_view> names_of(std::string_view path) {
  std::vector<std::string_view> out;
  for (const Component& c : files::components(path)) {
    if (c.kind == Component::Kind::Normal) out.push_back(c.name);
  }
  return out;
}

// The part of `path` below `base` ("" for base itself), component-wise;
// nullopt when `path` doesn't lie under `base`.
std::optional<std::string> remainder(std::string_view base, std::string_view path) {
  if (!files::lies_under(path, base)) return std::nullopt;
  auto names = names_of(path);
  size_t skip = names_of(base).size();
  std::string out;
  for (size_t i = skip; i < names.size(); ++i) {
    if (!out.empty()) out += '/';
    out += names[i];
  }
  return out;
}

// Paths below ".korvat/worktrees" belong to the lanes, which are watched on
// their own when at all. `rel` is "/"-separated without empty components.
bool under_lane_folders(std::string_view rel) {
  constexpr std::string_view kLanes = ".korvat/worktrees";
  return rel.substr(0, kLanes.size()) == kLanes &&
         (rel.size() == kLanes.size() || rel[kLanes.size()] == '/');
}

files::FilesError poisoned_error() {
  return files::FilesError::from_io(
      sys::IoError::custom(sys::IoKind::Other, std::string(kPoisonedText)));
}

void emit_error(Level level, std::string_view message, std::string_view code, std::string text) {
  emit({level, message, code, "error", std::move(text)});
}

// A folder that appeared under the root gets watches when the walk would
// show it: not a link, not git's own folder, not hidden by an ignore file.
// True when the cap left some of it unwatched.
bool watch_new_folder(const WatchContext& ctx, const std::string& path, const std::string& rel) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  auto names = names_of(rel);
  if (names.empty()) return false;
  if (std::find(names.begin(), names.end(), ".git") != names.end()) return false;
  std::string_view last = names.back();
  if (!text::is_valid_utf8(last)) return false;
  size_t cut = rel.rfind('/');
  std::string parent = cut == std::string::npos ? std::string() : rel.substr(0, cut);
  if (files::visible_names(ctx.root, parent).count(std::string(last)) == 0) return false;
  return add_watches(ctx, path);
}

// The refs folder of the repository, where a new folder under it gets
// watches of its own.
std::string refs_folder(const GitDirs& dirs) { return files::join(dirs.second, "refs"); }

// A folder that appeared under refs gets watches, with everything beneath
// it. True when the cap left some of it unwatched.
bool watch_new_ref_folder(const WatchContext& ctx, const std::string& path) {
  auto rel = remainder(refs_folder(*ctx.git_dirs), path);
  if (!rel || rel->empty()) return false;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return add_ref_watches(ctx, path);
}

// The repository's own data: the git folder, the common git folder when it
// is another one, and every folder under refs. Failures only mean git
// changes aren't seen. True when the cap left some of refs unwatched.
bool watch_git_data(const WatchContext& ctx) {
  const auto& [git, common] = *ctx.git_dirs;
  std::vector<std::pair<std::string, WatchMode>> list{{git, WatchMode::NonRecursive}};
  if (!files::same_path(git, common)) list.emplace_back(common, WatchMode::NonRecursive);
  std::string refs = refs_folder(*ctx.git_dirs);
  // A recursive watcher leaves the folders under refs to the notifier; the
  // others walk refs as they walk the tree, within the same cap.
  if (ctx.config.recursive) list.emplace_back(refs, WatchMode::Recursive);
  for (const auto& [path, mode] : list) {
    if (ctx.config.recursive && files::lies_under(path, ctx.root)) continue;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    auto added = add_one_watch(ctx, path, mode);
    if (!added) {
      emit_error(Level::Debug, kWatchGitFailedMessage, kWatchGitFailedCode,
                 added.error().display());
    }
  }
  if (ctx.config.recursive) return false;
  struct stat st;
  return ::stat(refs.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && add_ref_watches(ctx, refs);
}

// Git reports its folders as it was asked; watches and the comparisons of
// event paths use their resolved form, as the root does.
std::optional<GitDirs> resolved(std::optional<GitDirs> dirs) {
  if (!dirs) return dirs;
  auto canon = [](const std::string& p) { return files::canonicalize(p).value_or(p); };
  return GitDirs{canon(dirs->first), canon(dirs->second)};
}

struct ThreadState {
  ThreadState(std::shared_ptr<EventQueue> q, WatchContext c, WatchCallback cb, bool capped)
      : queue(std::move(q)), ctx(std::move(c)), callback(std::move(cb)), capped_at_start(capped) {}
  ThreadState(const ThreadState&) = delete;
  ThreadState& operator=(const ThreadState&) = delete;
  ~ThreadState() { queue->close_receiver(); }

  std::shared_ptr<EventQueue> queue;
  WatchContext ctx;
  WatchCallback callback;
  bool capped_at_start;
};

}  // namespace

// What a collected path costs the budget beyond its text: the set's node.
constexpr size_t kPathOverhead = 64;

void Batch::add_path(std::string path, uint64_t max_paths) {
  if (overflow || paths.count(path)) return;
  size_t cost = path.size() + kPathOverhead;
  if (paths.size() >= max_paths || !budget_->take(cost)) {
    set_overflow();
    return;
  }
  charged_ += cost;
  paths.insert(std::move(path));
}

void Batch::set_overflow() {
  overflow = true;
  paths.clear();
  budget_->give(std::exchange(charged_, 0));
}

WatchBatch Batch::take() {
  WatchBatch out;
  out.paths.assign(std::make_move_iterator(paths.begin()), std::make_move_iterator(paths.end()));
  paths.clear();
  out.git = std::exchange(git, false);
  out.overflow = std::exchange(overflow, false);
  return out;
}

files::FilesError to_files_error(const NotifyError& e) {
  switch (e.kind) {
    case NotifyError::Kind::Io:
      return files::FilesError::from_io(e.io);
    case NotifyError::Kind::PathNotFound:
      return files::FilesError::not_found();
    case NotifyError::Kind::Other:
      break;
  }
  return files::FilesError::from_io(sys::IoError::custom(sys::IoKind::Other, e.message));
}

tl::expected<void, files::FilesError> add_one_watch(const WatchContext& ctx,
                                                    const std::string& path, WatchMode mode) {
  auto shared = ctx.notifier.lock();
  if (!shared) return {};
  GuardedLock<std::unique_ptr<Notifier>> notifier(*shared);
  if (notifier.poisoned()) return tl::unexpected(poisoned_error());
  auto added = (*notifier)->add(path, mode);
  if (!added) return tl::unexpected(to_files_error(added.error()));
  return {};
}

namespace {

enum class Step { Next, Stop, Capped };

enum class Under { Tree, Refs };

// One folder watch of a walk, counted against max_folders (and, under refs,
// against their share of it). Stop ends the walk because the count can't be
// trusted; Capped because it is full.
Step watch_counted(const WatchContext& ctx, const std::string& path, Under under = Under::Tree) {
  GuardedLock<uint64_t> count(*ctx.count);
  if (count.poisoned()) return Step::Stop;
  std::optional<GuardedLock<uint64_t>> refs;
  if (under == Under::Refs) {
    refs.emplace(*ctx.ref_count);
    if (refs->poisoned()) return Step::Stop;
  }
  if (*count >= ctx.config.max_folders ||
      (refs && **refs >= ref_folder_share(ctx.config.max_folders))) {
    emit({Level::Info, kWatchCappedMessage, kWatchCappedCode, "dirs", std::to_string(*count)});
    return Step::Capped;
  }
  auto added = add_one_watch(ctx, path, WatchMode::NonRecursive);
  if (added) {
    ++*count;
    if (refs) ++**refs;
  } else {
    emit_error(Level::Debug, kWatchFailedMessage, kWatchFailedCode, added.error().display());
  }
  return Step::Next;
}

}  // namespace

bool add_watches(const WatchContext& ctx, const std::string& start) {
  Step last = watch_counted(ctx, start);
  if (last != Step::Next) return last == Step::Capped;
  std::string start_rel = remainder(ctx.root, start).value_or("");
  files::WalkOptions options;
  options.filter = [&](const files::WalkEntry& e) {
    if (e.name == ".git") return false;
    if (start_rel.empty()) return !under_lane_folders(e.rel);
    return !under_lane_folders(start_rel + "/" + e.rel);
  };
  files::walk(start, options, [&](const files::WalkEntry& e) {
    if (!e.is_dir) return true;
    last = watch_counted(ctx, e.path);
    return last == Step::Next;
  });
  return last == Step::Capped;
}

bool add_ref_watches(const WatchContext& ctx, const std::string& start) {
  // Only folders already watched are read, so the list of folders to read
  // never outgrows the cap.
  Step last = watch_counted(ctx, start, Under::Refs);
  std::vector<std::string> todo;
  if (last == Step::Next) todo.push_back(start);
  while (!todo.empty() && last == Step::Next) {
    std::string dir = std::move(todo.back());
    todo.pop_back();
    for (std::string& sub : files::subfolders(dir)) {
      last = watch_counted(ctx, sub, Under::Refs);
      if (last != Step::Next) break;
      todo.push_back(std::move(sub));
    }
  }
  return last == Step::Capped;
}

void handle_events(const WatchContext& ctx, const Item& item, Batch& batch) {
  if (item.failed) {
    emit_error(Level::Debug, kWatchErrorMessage, kWatchErrorCode, item.error.text());
    batch.overflow = true;
    return;
  }
  const Event& ev = item.event;
  if (ev.rescan) batch.overflow = true;
  if (ev.kind == EventKind::Access) return;
  bool may_bring_folder = !ctx.config.recursive &&
                          ((ev.kind == EventKind::Create &&
                            (ev.create == CreateKind::Any || ev.create == CreateKind::Folder)) ||
                           (ev.kind == EventKind::Modify && ev.modify == ModifyKind::Name));
  for (const std::string& path : ev.paths) {
    if (ctx.git_dirs) {
      auto in_git = remainder(ctx.git_dirs->first, path);
      if (!in_git) in_git = remainder(ctx.git_dirs->second, path);
      if (in_git) {
        auto names = names_of(*in_git);
        if (names.empty() || names[0] != "objects") batch.git = true;
        if (may_bring_folder && watch_new_ref_folder(ctx, path)) batch.set_overflow();
        continue;
      }
    }
    auto rel = remainder(ctx.root, path);
    if (!rel || rel->empty() || under_lane_folders(*rel)) continue;
    if (may_bring_folder && watch_new_folder(ctx, path, *rel)) batch.set_overflow();
    if (batch.overflow) continue;
    batch.add_path(files::relative_components(*rel), ctx.config.max_paths);
  }
}

void watch_thread(EventQueue& queue, const WatchContext& ctx, const WatchCallback& callback,
                  bool capped_at_start) {
  auto window = std::min(ctx.config.debounce, kLongestWindow);
  for (;;) {
    Batch batch;
    if (std::exchange(capped_at_start, false)) {
      // Folders the start left unwatched: the first window opens at once and
      // says so, as a new folder cut short does.
      batch.set_overflow();
    } else {
      auto first = queue.pop();
      if (!first) return;
      handle_events(ctx, *first, batch);
    }
    auto deadline = std::chrono::steady_clock::now() + window;
    bool closed = false;
    for (;;) {
      Item item;
      auto got = queue.pop_until(deadline, item);
      if (got != EventQueue::Wait::Got) {
        closed = got == EventQueue::Wait::Closed;
        break;
      }
      handle_events(ctx, item, batch);
    }
    if (!batch.empty()) callback(batch.take());
    if (closed) return;
  }
}

FolderWatcher::FolderWatcher(std::shared_ptr<SharedNotifier> notifier,
                             std::shared_ptr<FolderCount> count)
    : notifier_(std::move(notifier)), count_(std::move(count)) {}
FolderWatcher::FolderWatcher(FolderWatcher&&) noexcept = default;
FolderWatcher& FolderWatcher::operator=(FolderWatcher&&) noexcept = default;
FolderWatcher::~FolderWatcher() = default;

tl::expected<FolderWatcher, files::FilesError> start_watcher(const std::string& root,
                                                             std::optional<GitDirs> git_dirs,
                                                             const WatchConfig& config,
                                                             WatchCallback callback) {
  auto queue = std::make_shared<EventQueue>();
  auto made = make_inotify_notifier(queue_sink(queue));
  if (!made) return tl::unexpected(to_files_error(made.error()));
  auto notifier = std::make_shared<SharedNotifier>();
  notifier->value = std::move(*made);
  auto count = std::make_shared<FolderCount>();
  WatchContext ctx{root, resolved(std::move(git_dirs)), config, notifier, count};

  if (config.recursive) {
    auto added = add_one_watch(ctx, root, WatchMode::Recursive);
    if (!added) return tl::unexpected(added.error());
    GuardedLock<uint64_t> c(*count);
    if (c.poisoned()) return tl::unexpected(poisoned_error());
    *c = 1;
  }
  // Git's data before the tree: a tree past the cap must not leave a commit
  // unseen (refs take only their share of the cap).
  bool capped = ctx.git_dirs && watch_git_data(ctx);
  if (!config.recursive && add_watches(ctx, root)) capped = true;

  auto state = std::make_shared<ThreadState>(queue, std::move(ctx), std::move(callback), capped);
  try {
    std::thread t = sys::start_thread("files-watch", [state] {
      watch_thread(*state->queue, state->ctx, state->callback, state->capped_at_start);
    });
    t.detach();
  } catch (const std::system_error& e) {
    return tl::unexpected(files::FilesError::from_io(sys::IoError::from_errno(e.code().value())));
  }
  return FolderWatcher(std::move(notifier), std::move(count));
}

}  // namespace korvat::watch
