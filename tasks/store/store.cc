// Opening a task folder, and the paths inside it.
#include "tasks/store/store.h"

#include <sys/stat.h>

#include <cerrno>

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
  if (auto r = make_folder(store.issues_dir()); !r) return tl::unexpected(r.error());
  if (auto r = make_folder(fs::path(store.dir_) / "locks"); !r) return tl::unexpected(r.error());
  {
    auto lock = store.lock("meta");
    if (!lock) return tl::unexpected(lock.error());
    const fs::path meta = store.meta_path();
    struct stat st {};
    if (::stat(meta.c_str(), &st) != 0) {
      // Only a missing file (or a dangling link) gets the default; a file
      // that exists but can't be examined is never written over.
      if (errno != ENOENT) return tl::unexpected(StoreError::io_error(sys::IoError::last()));
      if (auto w = write_meta(meta, Meta::new_default()); !w) return tl::unexpected(w.error());
    }
  }
  if (auto p = store.prune_idempotency(); !p) return tl::unexpected(p.error());
  return store;
}

StoreResult<LockFile> Store::lock(std::string_view name) const {
  return lock_file(lock_path(name), kLockTimeout);
}

fs::path Store::lock_path(std::string_view name) const {
  return fs::path(dir_) / "locks" / (std::string(name) + ".lock");
}
fs::path Store::issues_dir() const { return fs::path(dir_) / "issues"; }
fs::path Store::issue_path(uint64_t n) const {
  return issues_dir() / numbered("ISSUE-", n, ".json");
}
fs::path Store::history_path(uint64_t n) const {
  return issues_dir() / numbered("ISSUE-", n, ".history.jsonl");
}
fs::path Store::comments_path(uint64_t n) const {
  return issues_dir() / numbered("ISSUE-", n, ".comments.jsonl");
}
fs::path Store::meta_path() const { return fs::path(dir_) / "meta.json"; }
fs::path Store::idempotency_path() const { return fs::path(dir_) / "idempotency.jsonl"; }
fs::path Store::claims_path() const { return fs::path(dir_) / "claims.json"; }
fs::path Store::connections_path() const { return fs::path(dir_) / "connections.json"; }

}  // namespace korvat::store
