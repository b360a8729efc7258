// Reading and listing issues, with the search text and the list cursor.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "core/json/write.h"
#include "core/text/base64.h"
#include "core/text/utf8.h"
#include "tasks/store/codec.h"
#include "tasks/store/internal.h"
#include "tasks/store/listing_index.h"
#include "tasks/store/util.h"

namespace korvat::store {
namespace {

constexpr uint64_t kPageSize = 50;
constexpr std::string_view kSortUpdatedDesc = "updated_desc";

// "ISSUE-", an optional "+", digits that fit in 64 unsigned bits, ".json".
bool is_issue_file_name(std::string_view name) {
  constexpr std::string_view prefix = "ISSUE-", suffix = ".json";
  if (name.size() <= prefix.size() + suffix.size()) return false;
  if (name.substr(0, prefix.size()) != prefix) return false;
  if (name.substr(name.size() - suffix.size()) != suffix) return false;
  std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return false;
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  return true;
}

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

bool passes(const Issue& issue, const IssueFilter& f, const std::optional<std::string>& query) {
  if (issue.archived && !f.include_archived) return false;
  if (f.status && std::find(f.status->begin(), f.status->end(), issue.status) == f.status->end()) {
    return false;
  }
  if (f.assignee && issue.assignee != f.assignee) return false;
  if (f.label && !contains(issue.labels, *f.label)) return false;
  if (f.project && issue.project != f.project) return false;
  if (!query) return true;
  if (lower_case(issue.title).find(*query) != std::string::npos) return true;
  if (lower_case(issue.description).find(*query) != std::string::npos) return true;
  return lower_case(issue.id) == *query;
}

// Whether a row at (updated_at, number) lies past the cursor's position in
// the list order (times compared signed, numbers unsigned).
bool comes_after(int64_t updated_at, uint64_t number, const CursorPos& p) {
  return updated_at < p.updated_at || (updated_at == p.updated_at && number < p.number);
}

// One row of a list in the making; `seq` is its place in the folder listing,
// which orders rows whose time and number are both equal, as a stable sort
// of the listing would.
struct Row {
  int64_t updated_at = 0;
  uint64_t number = 0;
  uint64_t seq = 0;
  IssueSummary summary;
};

// The list order: updated_at descending, then number descending, then the
// listing order.
bool precedes(const Row& a, const Row& b) {
  if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
  if (a.number != b.number) return a.number > b.number;
  return a.seq < b.seq;
}

// The first `capacity` rows in list order of all those offered, in a heap
// whose top is the last of them.
class PageRows {
 public:
  explicit PageRows(size_t capacity) : capacity_(capacity) { heap_.reserve(capacity); }

  // `summary` is called only for a row that is kept.
  template <class MakeSummary>
  void offer(int64_t updated_at, uint64_t number, uint64_t seq, MakeSummary summary) {
    Row probe{updated_at, number, seq, {}};
    if (heap_.size() == capacity_) {
      if (!precedes(probe, heap_.front())) return;
      std::pop_heap(heap_.begin(), heap_.end(), precedes);
      heap_.pop_back();
    }
    probe.summary = summary();
    heap_.push_back(std::move(probe));
    std::push_heap(heap_.begin(), heap_.end(), precedes);
  }

  std::vector<Row> take_sorted() {
    std::sort_heap(heap_.begin(), heap_.end(), precedes);
    return std::move(heap_);
  }

 private:
  size_t capacity_;
  std::vector<Row> heap_;
};

StoreResult<uint64_t> checked_issue_number(std::string_view id) {
  auto n = parse_issue_id(id);
  if (!n) return tl::unexpected(StoreError::invalid(bad_issue_id_message(id)));
  return *n;
}

}  // namespace

std::string lower_case(std::string_view s) {
  std::string valid = text::is_valid_utf8(s) ? std::string(s) : text::decode_lossy(s);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())));
  // The root locale: a Turkish or Lithuanian process locale must not change
  // what a search finds.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

IssueSummary issue_summary(const Issue& i) {
  return IssueSummary{i.id,     i.number,  i.revision, i.title,      i.status,  i.priority,
                      i.labels, i.project, i.assignee, i.updated_at, i.archived};
}

IssueSummary issue_summary(Issue&& i) {
  return IssueSummary{std::move(i.id),
                      i.number,
                      i.revision,
                      std::move(i.title),
                      i.status,
                      i.priority,
                      std::move(i.labels),
                      std::move(i.project),
                      std::move(i.assignee),
                      i.updated_at,
                      i.archived};
}

std::string encode_cursor(const Cursor& c) {
  std::string text = "{\"sort\":" + json::quote(c.sort) +
                     ",\"after\":{\"updated_at\":" + std::to_string(c.after.updated_at) +
                     ",\"number\":" + std::to_string(c.after.number) + "}}";
  return text::base64url_encode(text);
}

std::optional<Cursor> decode_cursor(std::string_view text) {
  auto bytes = text::base64url_decode(text);
  if (!bytes) return std::nullopt;
  auto c = codec::parse_and_decode<Cursor>(*bytes, codec::decode_cursor);
  if (!c || c->sort != kSortUpdatedDesc) return std::nullopt;
  return std::move(*c);
}

namespace {

// Hands each readable issue file of the open folder to `visit` with its
// name, in the folder's listing order; `skipped`, when given, hears of each
// issue file that couldn't be read or decoded.
StoreResult<void> scan_folder(int dir_fd,
                              const std::function<void(Issue&&, const std::string&)>& visit,
                              const std::function<void()>& skipped = nullptr) {
  int fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return tl::unexpected(StoreError::io_error(sys::IoError::last()));
  DIR* d = ::fdopendir(fd);
  if (!d) {
    auto err = sys::IoError::last();
    ::close(fd);
    return tl::unexpected(StoreError::io_error(err));
  }
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      int err = errno;
      ::closedir(d);
      if (err != 0) return tl::unexpected(StoreError::io_error(sys::IoError::from_errno(err)));
      return {};
    }
    std::string name = text::decode_lossy(e->d_name);
    if (!is_issue_file_name(name)) continue;
    // An unreadable or damaged file is passed over; the list shows the rest.
    if (auto issue = read_issue_at(dir_fd, name)) {
      visit(std::move(*issue), name);
    } else if (skipped) {
      skipped();
    }
  }
}

// The page from rows in list order: `page` of them, and a cursor when one
// more follows.
IssuePage page_of(std::vector<IssueSummary> rows, uint64_t page) {
  IssuePage result;
  const bool more = rows.size() > page;
  if (more) rows.resize(static_cast<size_t>(page));
  result.issues = std::move(rows);
  if (more) {
    const IssueSummary& last = result.issues.back();
    result.next_cursor = encode_cursor(
        Cursor{std::string(kSortUpdatedDesc), CursorPos{last.updated_at, last.number}});
  }
  return result;
}

struct ListingQuery {
  const IssueFilter& filter;
  std::optional<std::string> text;  // lower-cased
  std::optional<CursorPos> after;
  uint64_t rows;  // the page and one row past it
};

// The rows of a page from the index: from the cursor on, each file read as
// it is now. Nothing when a file's place in the order has moved since the
// index was built (it was rewritten in place): only a whole scan places it.
std::optional<std::vector<IssueSummary>> rows_from_index(int dir_fd, const ListingIndex& index,
                                                         const ListingQuery& q) {
  std::vector<IssueSummary> rows;
  const auto& keys = index.keys();
  for (size_t i = index.first_after(q.after->updated_at, q.after->number);
       i < keys.size() && rows.size() < q.rows; ++i) {
    auto issue = read_issue_at(dir_fd, index.file_name(keys[i]));
    if (!issue) continue;  // passed over, as a scan does
    if (issue->updated_at != keys[i].updated_at || issue->number != keys[i].number) {
      return std::nullopt;
    }
    if (passes(*issue, q.filter, q.text)) rows.push_back(issue_summary(std::move(*issue)));
  }
  return rows;
}

// The rows of a page from a whole scan, building the index on the way when
// the cache asks for one (always for a listing's first page). Only the rows
// that can still reach the page are kept (the page and one row past it), so
// a scan holds one decoded issue at a time however large the folder is; the
// index holds small keys.
StoreResult<std::vector<IssueSummary>> rows_from_scan(int dir_fd, ListingCache& cache,
                                                      const ListingQuery& q) {
  const timespec began = file_clock_now();
  auto stamp = folder_stamp(dir_fd);
  if (!stamp) return tl::unexpected(stamp.error());
  cache.count_scan();
  const uint64_t ticket = cache.begin_build(*stamp, !q.after);
  std::optional<IndexBuilder> builder;
  if (ticket != 0) builder.emplace();
  PageRows rows(static_cast<size_t>(q.rows));
  uint64_t seq = 0;
  bool all_read = true;
  auto scanned = scan_folder(
      dir_fd,
      [&](Issue&& issue, const std::string& name) {
        const uint64_t at = seq++;
        if (builder) builder->add(issue.updated_at, issue.number, name);
        if (!passes(issue, q.filter, q.text)) return;
        if (q.after && !comes_after(issue.updated_at, issue.number, *q.after)) return;
        rows.offer(issue.updated_at, issue.number, at,
                   [&] { return issue_summary(std::move(issue)); });
      },
      [&] { all_read = false; });
  std::vector<Row> kept = rows.take_sorted();
  if (builder) {
    // An index is worth keeping when more pages may follow, and can be
    // trusted only when the folder's times lay clearly before the scan and
    // every file found its place in it.
    const bool keep = scanned && all_read && kept.size() == q.rows && settled(*stamp, began);
    cache.end_build(ticket, keep ? builder->finish(*stamp) : nullptr);
  }
  if (!scanned) return tl::unexpected(scanned.error());
  std::vector<IssueSummary> out;
  out.reserve(kept.size());
  for (auto& row : kept) out.push_back(std::move(row.summary));
  return out;
}

}  // namespace

StoreResult<void> for_each_issue(const Store& s, const std::function<void(Issue&&)>& visit) {
  auto dir = open_folder(issues_folder(s));
  if (!dir) return tl::unexpected(dir.error());
  return scan_folder(dir->get(),
                     [&](Issue&& issue, const std::string&) { visit(std::move(issue)); });
}

StoreResult<std::vector<Issue>> scan_issues(const Store& s) {
  std::vector<Issue> out;
  auto r = for_each_issue(s, [&](Issue&& issue) { out.push_back(std::move(issue)); });
  if (!r) return tl::unexpected(r.error());
  return out;
}

StoreResult<IssuePage> Store::list_issues(const IssueFilter& filter,
                                          const std::optional<std::string>& cursor,
                                          std::optional<uint64_t> limit) const {
  const uint64_t page = !limit ? kPageSize : std::clamp<uint64_t>(*limit, 1, kPageSize);
  ListingQuery q{filter, std::nullopt, std::nullopt, page + 1};
  if (cursor) {
    auto c = decode_cursor(*cursor);
    if (!c) return tl::unexpected(StoreError::invalid(kBadCursorText));
    q.after = c->after;
  }
  if (filter.text) {
    std::string t = util::trimmed(*filter.text);
    if (!t.empty()) q.text = lower_case(t);
  }
  auto dir = open_folder(issues_folder(*this));
  if (!dir) return tl::unexpected(dir.error());
  // A listing's first page always scans, and its scan becomes the index;
  // the pages after it take the index while the folder is as it was when
  // the index was built.
  if (q.after) {
    auto stamp = folder_stamp(dir->get());
    if (!stamp) return tl::unexpected(stamp.error());
    if (auto index = listing_->fresh(*stamp)) {
      if (auto rows = rows_from_index(dir->get(), *index, q))
        return page_of(std::move(*rows), page);
      listing_->drop(index);
    }
  }
  auto rows = rows_from_scan(dir->get(), *listing_, q);
  if (!rows) return tl::unexpected(rows.error());
  return page_of(std::move(*rows), page);
}

StoreResult<Issue> Store::get_issue(std::string_view id) const {
  auto n = checked_issue_number(id);
  if (!n) return tl::unexpected(n.error());
  if (!file_exists(issue_path(*this, *n)))
    return tl::unexpected(StoreError::not_found(std::string(id)));
  return read_issue(issue_path(*this, *n));
}

StoreResult<StatusCounts> Store::counts_by_status() const {
  StatusCounts counts = empty_status_counts();
  auto scanned = for_each_issue(*this, [&](Issue&& i) {
    if (!i.archived) ++counts[std::string(status_name(i.status))];
  });
  if (!scanned) return tl::unexpected(scanned.error());
  return counts;
}

StoreResult<std::vector<HistoryEntry>> Store::list_history(std::string_view id) const {
  auto n = checked_issue_number(id);
  if (!n) return tl::unexpected(n.error());
  if (!file_exists(issue_path(*this, *n)))
    return tl::unexpected(StoreError::not_found(std::string(id)));
  return read_history(history_path(*this, *n));
}

StoreResult<std::vector<Comment>> Store::list_comments(std::string_view id) const {
  auto n = checked_issue_number(id);
  if (!n) return tl::unexpected(n.error());
  if (!file_exists(issue_path(*this, *n)))
    return tl::unexpected(StoreError::not_found(std::string(id)));
  return read_comments(comments_path(*this, *n));
}

}  // namespace korvat::store
