// Opening a task folder, and the paths inside it.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "tasks/store/internal.h"
#include "tasks/store/listing_index.h"

namespace korvat::store {
namespace {

namespace fs = std::filesystem;

// A leftover temporary file is removed at open once its writer is gone and
// it is this old.
constexpr int64_t kStaleTempSeconds = 3600;

std::string numbered(std::string_view prefix, uint64_t n, std::string_view suffix) {
  return std::string(prefix) + std::to_string(n) + std::string(suffix);
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Whether `target` names one of the files that the store writes whole.
bool is_whole_file(std::string_view target, bool in_issues) {
  if (in_issues) {
    constexpr std::string_view kPrefix = "ISSUE-", kSuffix = ".json";
    if (target.size() <= kPrefix.size() + kSuffix.size()) return false;
    if (!target.starts_with(kPrefix) || !target.ends_with(kSuffix)) return false;
    return all_digits(
        target.substr(kPrefix.size(), target.size() - kPrefix.size() - kSuffix.size()));
  }
  return target == "meta.json" || target == "claims.json" || target == "idempotency.jsonl";
}

// The writer's pid of a temporary name ".<target>.<pid>.<counter>.tmp" of a
// file the store writes whole; 0 for any other name.
pid_t temp_writer(std::string_view name, bool in_issues) {
  constexpr std::string_view kTmp = ".tmp";
  if (!name.starts_with('.') || !name.ends_with(kTmp)) return 0;
  std::string_view rest = name.substr(1, name.size() - 1 - kTmp.size());
  size_t dot_counter = rest.rfind('.');
  if (dot_counter == std::string_view::npos || !all_digits(rest.substr(dot_counter + 1))) return 0;
  rest = rest.substr(0, dot_counter);
  size_t dot_pid = rest.rfind('.');
  if (dot_pid == std::string_view::npos) return 0;
  std::string_view pid = rest.substr(dot_pid + 1);
  if (!all_digits(pid) || pid.size() > 9) return 0;
  if (!is_whole_file(rest.substr(0, dot_pid), in_issues)) return 0;
  return static_cast<pid_t>(std::stol(std::string(pid)));
}

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Removes the temporary files that writers killed in the middle of a write
// left in the folder: only regular files of this store's form, whose writer
// is no longer running and that are more than an hour old. Best effort.
void remove_stale_temps(const TaskFile& folder, bool in_issues) {
  auto dir = open_folder(folder);
  if (!dir) return;
  int fd = ::fcntl(dir->get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return;
  }
  const int64_t now = ::time(nullptr);
  while (dirent* e = ::readdir(d)) {
    pid_t pid = temp_writer(e->d_name, in_issues);
    if (pid <= 0 || pid == ::getpid() || !process_gone(pid)) continue;
    struct stat st {};
    if (::fstatat(dir->get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || now - st.st_mtime <= kStaleTempSeconds) continue;
    ::unlinkat(dir->get(), e->d_name, 0);
  }
  ::closedir(d);
}

}  // namespace

Store::Store(std::string dir, std::shared_ptr<const clock::Clock> clock)
    : dir_(std::move(dir)), clock_(std::move(clock)), listing_(std::make_shared<ListingCache>()) {}

StoreResult<Store> Store::open(std::string dir) {
  return open(std::move(dir), std::make_shared<clock::SystemClock>());
}

StoreResult<Store> Store::open(std::string dir, std::shared_ptr<const clock::Clock> clock) {
  Store store(std::move(dir), std::move(clock));
  // Made when missing; never gone through when either is a link or a file.
  if (auto r = open_folder(issues_folder(store), true); !r) return tl::unexpected(r.error());
  if (auto r = open_folder(locks_folder(store), true); !r) return tl::unexpected(r.error());
  {
    auto lock = take_lock(store, "meta");
    if (!lock) return tl::unexpected(lock.error());
    const TaskFile meta = meta_path(store);
    struct stat st {};
    if (::stat(meta.path().c_str(), &st) != 0) {
      // Only a missing file (or a dangling link) gets the default; a file
      // that exists but can't be examined is never written over.
      if (errno != ENOENT) return tl::unexpected(StoreError::io_error(sys::IoError::last()));
      if (auto w = write_meta(meta, Meta::new_default()); !w) return tl::unexpected(w.error());
    }
  }
  if (auto p = prune_idempotency(store); !p) return tl::unexpected(p.error());
  remove_stale_temps(TaskFile(store.dir(), "", ""), false);
  remove_stale_temps(issues_folder(store), true);
  return store;
}

StoreResult<LockFile> take_lock(const Store& s, std::string_view name) {
  return lock_file(lock_path(s, name), kLockTimeout);
}

TaskFile lock_path(const Store& s, std::string_view name) {
  return TaskFile(s.dir(), "locks", std::string(name) + ".lock");
}
TaskFile issue_path(const Store& s, uint64_t n) {
  return TaskFile(s.dir(), "issues", numbered("ISSUE-", n, ".json"));
}
TaskFile history_path(const Store& s, uint64_t n) {
  return TaskFile(s.dir(), "issues", numbered("ISSUE-", n, ".history.jsonl"));
}
TaskFile comments_path(const Store& s, uint64_t n) {
  return TaskFile(s.dir(), "issues", numbered("ISSUE-", n, ".comments.jsonl"));
}
TaskFile meta_path(const Store& s) { return TaskFile(s.dir(), "", "meta.json"); }
TaskFile idempotency_path(const Store& s) { return TaskFile(s.dir(), "", "idempotency.jsonl"); }
TaskFile claims_path(const Store& s) { return TaskFile(s.dir(), "", "claims.json"); }
TaskFile connections_path(const Store& s) { return TaskFile(s.dir(), "", "connections.json"); }
TaskFile issues_folder(const Store& s) { return TaskFile(s.dir(), "issues", ""); }
TaskFile locks_folder(const Store& s) { return TaskFile(s.dir(), "locks", ""); }

}  // namespace korvat::store
