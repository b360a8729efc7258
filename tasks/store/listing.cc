// Reading and listing issues, with the search text and the list cursor.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cerrno>

#include "core/json/write.h"
#include "core/text/base64.h"
#include "core/text/utf8.h"
#include "tasks/store/codec.h"
#include "tasks/store/internal.h"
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

StoreResult<std::vector<Issue>> scan_issues(const Store& s) {
  auto dir = open_folder(issues_folder(s));
  if (!dir) return tl::unexpected(dir.error());
  int fd = ::fcntl(dir->get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return tl::unexpected(StoreError::io_error(sys::IoError::last()));
  DIR* d = ::fdopendir(fd);
  if (!d) {
    auto err = sys::IoError::last();
    ::close(fd);
    return tl::unexpected(StoreError::io_error(err));
  }
  std::vector<Issue> out;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      int err = errno;
      ::closedir(d);
      if (err != 0) return tl::unexpected(StoreError::io_error(sys::IoError::from_errno(err)));
      return out;
    }
    std::string name = text::decode_lossy(e->d_name);
    if (!is_issue_file_name(name)) continue;
    // An unreadable or damaged file is passed over; the list shows the rest.
    if (auto issue = read_issue_at(dir->get(), name)) out.push_back(std::move(*issue));
  }
}

StoreResult<IssuePage> Store::list_issues(const IssueFilter& filter,
                                          const std::optional<std::string>& cursor,
                                          std::optional<uint64_t> limit) const {
  uint64_t page = !limit ? kPageSize : std::clamp<uint64_t>(*limit, 1, kPageSize);
  std::optional<Cursor> after;
  if (cursor) {
    after = decode_cursor(*cursor);
    if (!after) return tl::unexpected(StoreError::invalid(kBadCursorText));
  }
  std::optional<std::string> query;
  if (filter.text) {
    std::string t = util::trimmed(*filter.text);
    if (!t.empty()) query = lower_case(t);
  }
  auto issues = scan_issues(*this);
  if (!issues) return tl::unexpected(issues.error());
  std::vector<const Issue*> kept;
  for (const auto& i : *issues) {
    if (passes(i, filter, query)) kept.push_back(&i);
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Issue* a, const Issue* b) {
    if (a->updated_at != b->updated_at) return a->updated_at > b->updated_at;
    return a->number > b->number;
  });
  size_t start = 0;
  if (after) {
    const CursorPos& p = after->after;
    start = kept.size();
    for (size_t i = 0; i < kept.size(); ++i) {
      const Issue* x = kept[i];
      if (x->updated_at < p.updated_at || (x->updated_at == p.updated_at && x->number < p.number)) {
        start = i;
        break;
      }
    }
  }
  IssuePage result;
  size_t end = std::min<size_t>(kept.size(), start + page);
  for (size_t i = start; i < end; ++i) result.issues.push_back(issue_summary(*kept[i]));
  if (end < kept.size() && end > start) {
    const Issue* last = kept[end - 1];
    result.next_cursor = encode_cursor(
        Cursor{std::string(kSortUpdatedDesc), CursorPos{last->updated_at, last->number}});
  }
  return result;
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
  auto issues = scan_issues(*this);
  if (!issues) return tl::unexpected(issues.error());
  for (const auto& i : *issues) {
    if (!i.archived) ++counts[std::string(status_name(i.status))];
  }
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
