// The listing index: the list order of every issue file of the `issues`
// folder as small keys, kept by the process so that the pages after the
// first of a listing cost about their own size instead of a whole scan.
//
// A listing without a cursor always scans the folder (so it sees every file
// as it is), and the index it builds on the way replaces whatever index the
// process had. A page after a cursor uses the index only while the folder
// is provably unchanged since that scan: its identity and change times are
// the same, and they already lay further back than the file system's clock
// tick when the scan began, so no later change can have left them as they
// were. Every save of the store replaces a file by renaming into the folder,
// which moves the folder's times, from whatever process it comes. A file
// rewritten in place by another program leaves them alone: its new contents
// are read as a page reaches its old place, and a file found moved there
// sends that page back to a whole scan. A file moved into a page from a
// place the page never reaches (before its cursor, or past its end) goes
// unseen: the pages leave it out, where a fresh process would list it, until
// the next listing without a cursor or a change of the folder rebuilds the
// index. A scan that couldn't read or decode some file keeps no index: that
// file has no place in it, and a repair in place would leave the folder's
// times as they were.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tasks/store/error.h"

namespace korvat::store {

// What tells one state of a folder from another.
struct FolderStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  timespec mtime{};
  timespec ctime{};

  bool operator==(const FolderStamp& o) const;
};

StoreResult<FolderStamp> folder_stamp(int dir_fd);

// The file system's clock, coarse as the one that stamps files.
timespec file_clock_now();

// Whether an index built from a scan that began at `began` may be trusted
// later at an unchanged stamp: the stamp must lie clearly before `began`,
// by more than the file system's tick (two seconds where it keeps whole
// seconds), or a change in the same tick could have kept it.
bool settled(const FolderStamp& stamp, timespec began);

// One issue file's place in the list order.
struct IndexKey {
  int64_t updated_at = 0;
  uint64_t number = 0;
  // 0: the file is named after its number ("ISSUE-<n>.json"); else one more
  // than its place among the index's other names.
  uint32_t name = 0;
};

class ListingIndex {
 public:
  ListingIndex(FolderStamp stamp, std::vector<IndexKey> keys, std::vector<std::string> names)
      : stamp_(stamp), keys_(std::move(keys)), names_(std::move(names)) {}

  const FolderStamp& stamp() const { return stamp_; }
  const std::vector<IndexKey>& keys() const { return keys_; }
  // The first key past the position (updated_at, number), by the listing's
  // cursor rule.
  size_t first_after(int64_t updated_at, uint64_t number) const;
  std::string file_name(const IndexKey& key) const;

 private:
  FolderStamp stamp_;
  std::vector<IndexKey> keys_;  // in list order
  std::vector<std::string> names_;
};

// Gathers the keys of one scan, in the folder's listing order.
class IndexBuilder {
 public:
  void add(int64_t updated_at, uint64_t number, const std::string& name);
  // Sorts into list order (ties keep the listing order, as the scan's do).
  std::shared_ptr<const ListingIndex> finish(const FolderStamp& stamp);

 private:
  std::vector<IndexKey> keys_;
  std::vector<std::string> names_;
};

// The process's one index of a folder, shared by every call of a Store and
// its copies. Calls hold its lock only to take or swap the index.
class ListingCache {
 public:
  // The index, when it was built at this very stamp.
  std::shared_ptr<const ListingIndex> fresh(const FolderStamp& stamp);
  // A ticket for a scan at `stamp` that builds an index, or 0 when it
  // builds none. A listing without a cursor (`replace`) always builds, so
  // that what its own scan read becomes the index; another scan builds only
  // when no index is fresh and no other scan is building one. A ticket must
  // be handed back to end_build.
  uint64_t begin_build(const FolderStamp& stamp, bool replace);
  // Installs the built index in place of any other (with nullptr, keeps
  // none), unless a scan that began later has installed its own already.
  void end_build(uint64_t ticket, std::shared_ptr<const ListingIndex> built);
  // Forgets `stale`, unless another has replaced it already.
  void drop(const std::shared_ptr<const ListingIndex>& stale);

  // How many whole scans the listing has made (for tests).
  uint64_t scans() const { return scans_.load(std::memory_order_relaxed); }
  void count_scan() { scans_.fetch_add(1, std::memory_order_relaxed); }

 private:
  std::mutex mu_;
  std::shared_ptr<const ListingIndex> index_;
  size_t building_ = 0;
  uint64_t tickets_ = 0;    // the last ticket given
  uint64_t installed_ = 0;  // the ticket of the last scan that installed
  std::atomic<uint64_t> scans_{0};
};

}  // namespace korvat::store
