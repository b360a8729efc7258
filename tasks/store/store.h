// The task store: one folder of JSON files shared by several processes.
//
// `Store` is the handle of one task folder. It holds the folder path, a clock
// and the process's listing index (listing_index.h: the list order as small
// keys, used only by the pages after a listing's first and only while the
// `issues` folder is unchanged), and is safe to share between threads: every
// operation reads the files it needs, and writers serialise on lock files in
// the folder (order: "idempotency", then "meta" (released before an issue
// lock), then one "ISSUE-<n>"; "claims" alone). Readers take no lock file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock/clock.h"
#include "core/json/value.h"
#include "tasks/store/error.h"
#include "tasks/store/ids.h"
#include "tasks/store/lock.h"
#include "tasks/store/records.h"
#include "tasks/store/task_file.h"

namespace korvat::store {

class ListingCache;

// A member that may be absent (nullopt), null (an empty inner optional) or a
// text: `project`, `assignee` and `suggested_engine` of SaveIssue.
using Clearable = std::optional<std::optional<std::string>>;

// The input of Store::save_issue. Every member is optional; a JSON null counts
// as absent except for the three Clearable members.
struct SaveIssue {
  std::optional<std::string> id{};  // absent: create
  std::optional<std::string> title{};
  std::optional<std::string> description{};
  std::optional<Status> status{};
  std::optional<uint8_t> priority{};
  std::optional<std::vector<std::string>> labels{};
  Clearable project{};
  Clearable assignee{};
  Clearable suggested_engine{};
  std::optional<std::string> result{};
  std::optional<uint64_t> expected_revision{};
  std::optional<std::string> idempotency_key{};
};

// One changed field, as the history records it.
struct IssueChange {
  std::string field;
  json::Value from;
  json::Value to;
};

struct IssueFilter {
  std::optional<std::vector<Status>> status{};  // empty list: nothing passes
  std::optional<std::string> assignee{};
  std::optional<std::string> label{};
  std::optional<std::string> project{};
  std::optional<std::string> text{};  // search: trimmed, lower-cased
  bool include_archived = false;
};

struct IssueSummary {
  std::string id;
  uint64_t number = 0;
  uint64_t revision = 0;
  std::string title;
  Status status = Status::Todo;
  uint8_t priority = 0;
  std::vector<std::string> labels;
  std::optional<std::string> project;
  std::optional<std::string> assignee;
  int64_t updated_at = 0;
  bool archived = false;
  friend bool operator==(const IssueSummary&, const IssueSummary&) = default;
};

struct CursorPos {
  int64_t updated_at = 0;
  uint64_t number = 0;
};

struct Cursor {
  std::string sort = "updated_desc";
  CursorPos after;
};

struct IssuePage {
  std::vector<IssueSummary> issues;
  std::optional<std::string> next_cursor;
};

// Status name -> count, all six names present.
using StatusCounts = std::map<std::string, uint64_t>;

// Texts of the store, byte for byte.
inline constexpr const char* kBadCursorText = "That cursor isn't one list_issues returned.";
inline constexpr const char* kNoScopeText =
    "This session isn't in a git working tree, so it has no files to claim.";
inline constexpr int64_t kIdempotencyWindowMs = 86'400'000;

class Store {
 public:
  // Prepares the folder (issues/, locks/, a default meta.json when missing),
  // prunes idempotency.jsonl and returns the handle, using the system clock.
  static StoreResult<Store> open(std::string dir);
  // The same with another clock (tests).
  static StoreResult<Store> open(std::string dir, std::shared_ptr<const clock::Clock> clock);

  const std::string& dir() const { return dir_; }
  const clock::Clock& clock() const { return *clock_; }

  // ---- Workspace metadata ----
  StoreResult<Meta> read_meta() const;

  // ---- Saving issues ----
  StoreResult<Issue> save_issue(const SaveIssue& input, const Session& session) const;

  // ---- Comments, labels, projects, archiving ----
  StoreResult<Comment> save_comment(std::string_view issue_id, const std::string& body,
                                    const std::optional<std::string>& parent_id,
                                    const std::optional<std::string>& idempotency_key,
                                    const Session& session) const;
  StoreResult<Label> save_label(const std::optional<std::string>& id, std::string_view name,
                                const std::optional<std::string>& color) const;
  StoreResult<Project> save_project(const std::optional<std::string>& id, std::string_view name,
                                    const std::optional<std::string>& key) const;
  StoreResult<Issue> set_archived(std::string_view issue_id,
                                  std::optional<uint64_t> expected_revision, bool archived,
                                  const Session& session) const;

  // ---- Reading and listing ----
  StoreResult<IssuePage> list_issues(const IssueFilter& filter,
                                     const std::optional<std::string>& cursor,
                                     std::optional<uint64_t> limit) const;
  StoreResult<Issue> get_issue(std::string_view id) const;
  StoreResult<StatusCounts> counts_by_status() const;
  StoreResult<std::vector<HistoryEntry>> list_history(std::string_view id) const;
  StoreResult<std::vector<Comment>> list_comments(std::string_view id) const;

  // ---- Connections ----
  StoreResult<Connection> check_connection(std::string_view connection_id) const;
  StoreResult<ClaimScope> claim_scope(std::string_view connection_id) const;

  // ---- Claims ----
  // Claims the paths for the connection's working tree; returns the overlaps
  // that involve that working tree.
  StoreResult<std::vector<Overlap>> claim(std::string_view connection,
                                          const std::vector<std::string>& paths,
                                          std::string_view intent) const;
  // Releases the working tree's claims (all when `paths` is nullopt); returns
  // how many were removed.
  StoreResult<uint64_t> release(std::string_view connection,
                                const std::optional<std::vector<std::string>>& paths) const;
  StoreResult<std::vector<Claim>> list_claims() const;

  // The listing index, shared by the handle's copies (the store's own use).
  ListingCache& listing_cache() const { return *listing_; }

 private:
  Store(std::string dir, std::shared_ptr<const clock::Clock> clock);

  std::string dir_;
  std::shared_ptr<const clock::Clock> clock_;
  std::shared_ptr<ListingCache> listing_;
};

// ---- Issue files (pretty JSON, no final newline) ----
StoreResult<Issue> read_issue(const TaskFile& file);
StoreResult<void> write_issue(const TaskFile& file, const Issue& issue);
// The file text of an issue.
std::string issue_file_text(const Issue& issue);
// Reads the value form (or file form) of an issue; errors are the JSON
// reader's descriptions with their position.
tl::expected<Issue, std::string> issue_from_value(const json::Value& v);

// ---- meta.json ----
StoreResult<void> write_meta(const TaskFile& file, const Meta& meta);
std::string meta_file_text(const Meta& meta);
std::optional<Project> project_by_id(const std::vector<Project>& projects, std::string_view id);
StatusCounts empty_status_counts();

// ---- JSON-lines logs ----
StoreResult<std::vector<Comment>> read_comments(const TaskFile& file);
StoreResult<std::vector<HistoryEntry>> read_history(const TaskFile& file);
StoreResult<std::vector<IdempotencyEntry>> read_idempotency(const TaskFile& file);
StoreResult<void> append_idempotency(const TaskFile& file, const IdempotencyEntry& entry);
// Appends one line (a final "\n" is added) under the caller's lock; on a failed
// write or sync the file is cut back to its size before the append.
StoreResult<void> append_line(const TaskFile& file, std::string line);
// Line texts of the three records.
std::string comment_line(const Comment& c);
std::string history_line(const HistoryEntry& e);
std::string idempotency_line(const IdempotencyEntry& e);
// Comment record read from a JSON value (the stored result of a keyed save).
tl::expected<Comment, std::string> comment_from_value(const json::Value& v);

// ---- Saving ----
std::vector<IssueChange> issue_changes(const Issue& before, const Issue& after);
json::Value attempts_value(const std::vector<AttemptRecord>& attempts);

// ---- Listing ----
IssueSummary issue_summary(const Issue& issue);
IssueSummary issue_summary(Issue&& issue);
std::string encode_cursor(const Cursor& cursor);
std::optional<Cursor> decode_cursor(std::string_view text);
// Full Unicode lower-casing (root locale, final sigma), never the process locale.
std::string lower_case(std::string_view valid_utf8);

// ---- Connections ----
StoreResult<std::map<std::string, Connection>> read_connections(const TaskFile& file);

}  // namespace korvat::store
