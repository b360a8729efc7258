#include "tasks/store/listing_index.h"

#include <algorithm>
#include <cerrno>

#include "core/sys/io.h"

namespace korvat::store {
namespace {

constexpr long kNanos = 1'000'000'000;
// More than one tick of the kernel's coarse clock (at most 10 ms) and of any
// file system that keeps finer than whole seconds.
constexpr long kFineMarginNanos = 20'000'000;
// A file system that keeps whole seconds (or even ones only).
constexpr time_t kWholeSecondsMargin = 2;

bool before(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

timespec plus_nanos(timespec t, long nanos) {
  t.tv_nsec += nanos;
  while (t.tv_nsec >= kNanos) {
    t.tv_nsec -= kNanos;
    ++t.tv_sec;
  }
  return t;
}

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The list order: updated_at descending, then number descending.
bool ahead(const IndexKey& a, const IndexKey& b) {
  if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
  return a.number > b.number;
}

std::string canonical_name(uint64_t number) { return "ISSUE-" + std::to_string(number) + ".json"; }

}  // namespace

bool FolderStamp::operator==(const FolderStamp& o) const {
  return dev == o.dev && ino == o.ino && same_time(mtime, o.mtime) && same_time(ctime, o.ctime);
}

StoreResult<FolderStamp> folder_stamp(int dir_fd) {
  struct stat st {};
  if (::fstat(dir_fd, &st) != 0) return tl::unexpected(StoreError::io_error(sys::IoError::last()));
  return FolderStamp{st.st_dev, st.st_ino, st.st_mtim, st.st_ctim};
}

timespec file_clock_now() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return now;
}

bool settled(const FolderStamp& stamp, timespec began) {
  // Only the modification time matters here: every change of the folder's
  // entries sets it, and a change after `began` sets it to `began` or later.
  if (stamp.mtime.tv_nsec == 0) return stamp.mtime.tv_sec + kWholeSecondsMargin <= began.tv_sec;
  return !before(began, plus_nanos(stamp.mtime, kFineMarginNanos));
}

size_t ListingIndex::first_after(int64_t updated_at, uint64_t number) const {
  auto it = std::partition_point(keys_.begin(), keys_.end(), [&](const IndexKey& k) {
    return !(k.updated_at < updated_at || (k.updated_at == updated_at && k.number < number));
  });
  return static_cast<size_t>(it - keys_.begin());
}

std::string ListingIndex::file_name(const IndexKey& key) const {
  return key.name == 0 ? canonical_name(key.number) : names_[key.name - 1];
}

void IndexBuilder::add(int64_t updated_at, uint64_t number, const std::string& name) {
  uint32_t name_ref = 0;
  // Only a file not named after the number it holds ("ISSUE-07.json", or a
  // copy under another number) keeps its name.
  if (name != canonical_name(number)) {
    names_.push_back(name);
    name_ref = static_cast<uint32_t>(names_.size());
  }
  keys_.push_back(IndexKey{updated_at, number, name_ref});
}

std::shared_ptr<const ListingIndex> IndexBuilder::finish(const FolderStamp& stamp) {
  std::stable_sort(keys_.begin(), keys_.end(), ahead);
  keys_.shrink_to_fit();
  return std::make_shared<const ListingIndex>(stamp, std::move(keys_), std::move(names_));
}

std::shared_ptr<const ListingIndex> ListingCache::fresh(const FolderStamp& stamp) {
  std::lock_guard lock(mu_);
  if (index_ && index_->stamp() == stamp) return index_;
  return nullptr;
}

uint64_t ListingCache::begin_build(const FolderStamp& stamp, bool replace) {
  std::lock_guard lock(mu_);
  if (!replace && (building_ > 0 || (index_ && index_->stamp() == stamp))) return 0;
  ++building_;
  return ++tickets_;
}

void ListingCache::end_build(uint64_t ticket, std::shared_ptr<const ListingIndex> built) {
  std::shared_ptr<const ListingIndex> old;  // freed outside the lock
  std::lock_guard lock(mu_);
  --building_;
  // A scan that began later read the files later: its index stands.
  if (ticket < installed_) return;
  installed_ = ticket;
  old = std::move(index_);
  index_ = std::move(built);
}

void ListingCache::drop(const std::shared_ptr<const ListingIndex>& stale) {
  std::shared_ptr<const ListingIndex> old;
  std::lock_guard lock(mu_);
  if (index_ == stale) old = std::move(index_);
}

}  // namespace korvat::store
