// The store's own helpers, shared by its source files (and its tests): the
// paths inside the task folder and the steps that the public operations are
// built from. Nothing outside tasks/store includes this.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tasks/store/store.h"
#include "tasks/store/task_file.h"

namespace korvat::store {

// ---- Files of the task folder ----
TaskFile lock_path(const Store& s, std::string_view name);  // locks/<name>.lock
TaskFile issue_path(const Store& s, uint64_t n);            // issues/ISSUE-<n>.json
TaskFile history_path(const Store& s, uint64_t n);          // issues/ISSUE-<n>.history.jsonl
TaskFile comments_path(const Store& s, uint64_t n);         // issues/ISSUE-<n>.comments.jsonl
TaskFile meta_path(const Store& s);
TaskFile idempotency_path(const Store& s);
TaskFile claims_path(const Store& s);
TaskFile connections_path(const Store& s);
// The `issues` and `locks` folders (the name is empty).
TaskFile issues_folder(const Store& s);
TaskFile locks_folder(const Store& s);

// Reads the issue file `name` of the open folder.
StoreResult<Issue> read_issue_at(int dir_fd, const std::string& name);

// Takes the named lock file with the usual time-out.
StoreResult<LockFile> take_lock(const Store& s, std::string_view name);

// ---- Logs ----
// Appends one history line of issue n; the caller holds the issue's lock.
StoreResult<void> append_history(const Store& s, uint64_t n, const Session& session, int64_t ts,
                                 std::string field, json::Value from, json::Value to);
// Drops idempotency entries older than 24 hours.
StoreResult<void> prune_idempotency(const Store& s);

// ---- Saving issues ----
// Writes `next` over issue n (already read as `stored`, its lock held) with the next
// revision and one history line per changed field; an unchanged issue is returned as it was.
StoreResult<Issue> commit_update(const Store& s, uint64_t n, const Issue& stored, Issue next,
                                 const Session& session);
// Creates or updates, without the idempotency key and without validation.
StoreResult<Issue> apply_save_issue(const Store& s, const SaveIssue& input, const Session& session);
// The labels, project, engine id and assignee that the input names exist in meta.
StoreResult<void> check_references(const Meta& meta, const SaveIssue& input);

// ---- Comments ----
// Adds a comment without the idempotency key (its body already checked).
StoreResult<Comment> add_comment(const Store& s, std::string_view issue_id, const std::string& body,
                                 const std::optional<std::string>& parent_id,
                                 const Session& session);

// ---- Listing ----
// Hands each readable issue file's issue to `visit`, one at a time, in the
// folder's listing order; unreadable and damaged files are passed over.
StoreResult<void> for_each_issue(const Store& s, const std::function<void(Issue&&)>& visit);
// Every readable issue file of the folder, in the folder's listing order.
StoreResult<std::vector<Issue>> scan_issues(const Store& s);

}  // namespace korvat::store
