// Opening a task folder, and the paths inside it.
#include <sys/stat.h>

#include <cerrno>

#include "tasks/store/internal.h"

namespace korvat::store {
namespace {

namespace fs = std::filesystem;

StoreResult<void> make_folder(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return tl::unexpected(StoreError::io_error(sys::IoError::from_errno(ec.value())));
  return {};
}

std::string numbered(std::string_view prefix, uint64_t n, std::string_view suffix) {
  return std::string(prefix) + std::to_string(n) + std::string(suffix);
}

}  // namespace

StoreResult<Store> Store::open(std::string dir) {
  return open(std::move(dir), std::make_shared<clock::SystemClock>());
}

StoreResult<Store> Store::open(std::string dir, std::shared_ptr<const clock::Clock> clock) {
  Store store(std::move(dir), std::move(clock));
  if (auto r = make_folder(issues_dir(store)); !r) return tl::unexpected(r.error());
  if (auto r = make_folder(locks_dir(store)); !r) return tl::unexpected(r.error());
  {
    auto lock = take_lock(store, "meta");
    if (!lock) return tl::unexpected(lock.error());
    const fs::path meta = meta_path(store);
    struct stat st {};
    if (::stat(meta.c_str(), &st) != 0) {
      // Only a missing file (or a dangling link) gets the default; a file
      // that exists but can't be examined is never written over.
      if (errno != ENOENT) return tl::unexpected(StoreError::io_error(sys::IoError::last()));
      if (auto w = write_meta(meta, Meta::new_default()); !w) return tl::unexpected(w.error());
    }
  }
  if (auto p = prune_idempotency(store); !p) return tl::unexpected(p.error());
  return store;
}

StoreResult<LockFile> take_lock(const Store& s, std::string_view name) {
  return lock_file(lock_path(s, name), kLockTimeout);
}

fs::path lock_path(const Store& s, std::string_view name) {
  return locks_dir(s) / (std::string(name) + ".lock");
}
fs::path locks_dir(const Store& s) { return fs::path(s.dir()) / "locks"; }
fs::path issues_dir(const Store& s) { return fs::path(s.dir()) / "issues"; }
fs::path issue_path(const Store& s, uint64_t n) {
  return issues_dir(s) / numbered("ISSUE-", n, ".json");
}
fs::path history_path(const Store& s, uint64_t n) {
  return issues_dir(s) / numbered("ISSUE-", n, ".history.jsonl");
}
fs::path comments_path(const Store& s, uint64_t n) {
  return issues_dir(s) / numbered("ISSUE-", n, ".comments.jsonl");
}
fs::path meta_path(const Store& s) { return fs::path(s.dir()) / "meta.json"; }
fs::path idempotency_path(const Store& s) { return fs::path(s.dir()) / "idempotency.jsonl"; }
fs::path claims_path(const Store& s) { return fs::path(s.dir()) / "claims.json"; }
fs::path connections_path(const Store& s) { return fs::path(s.dir()) / "connections.json"; }

}  // namespace korvat::store
