// Comments, labels, projects and archiving.
#include <sys/stat.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "core/json/reader.h"
#include "core/json/write.h"
#include "core/text/ascii.h"
#include "tasks/store/internal.h"
#include "tasks/store/keyed.h"
#include "tasks/store/util.h"

namespace korvat::store {
namespace {

// Checks and stores comments, labels and projects, and archives or restores issues. Each operation
// checks the form of its input first, then takes a lock, reads the current state, and writes under
// that same lock. Comments and archiving lock the one issue, while labels and projects share the
// "meta" lock because they live in the same record. A comment is appended to the issue's own log
// and leaves the issue alone, whereas archiving goes through commit_update. Failures come back as
// StoreError values, before anything is written when the input is refused.
constexpr size_t kMaxBody = 20'000;
constexpr size_t kMaxLabelName = 50;
constexpr size_t kMaxProjectName = 100;
constexpr size_t kMaxProjectKey = 10;
constexpr const char* kDefaultColor = "#64748b";

// These texts repeat the limits above as plain words, so a changed constant needs its text changed
// too.
constexpr const char* kBodyText = "A comment is 1–20,000 characters.";
constexpr const char* kLabelNameText = "A label name is 1–50 characters.";
constexpr const char* kLabelColorText = "A label color is #rrggbb in lower-case hex.";
constexpr const char* kProjectNameText = "A project name is 1–100 characters.";
constexpr const char* kProjectKeyText = "A project key is up to 10 letters or digits.";

// Takes exactly seven bytes, so "#64748b" passes, while "#64748B" and "64748b" don't.
bool is_color(std::string_view c) {
  if (c.size() != 7 || c[0] != '#') return false;
  for (char x : c.substr(1)) {
    if (!((x >= '0' && x <= '9') || (x >= 'a' && x <= 'f'))) return false;
  }
  return true;
}

// Counts bytes, which equals characters here because anything outside ASCII letters and digits is
// refused. An empty key would pass, so save_project sorts that case out before calling.
bool is_project_key(std::string_view k) {
  if (k.size() > kMaxProjectKey) return false;
  for (char c : k) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!ok) return false;
  }
  return true;
}

}  // namespace

StoreResult<Comment> Store::save_comment(std::string_view issue_id, const std::string& body,
                                         const std::optional<std::string>& parent_id,
                                         const std::optional<std::string>& key,
                                         const Session& session) const {
  // Trimming is used only to refuse a blank body. The upper limit counts the body with its outer
  // spaces, and the body is stored with them.
  if (util::chars(body) > kMaxBody || util::trimmed(body).empty()) {
    return tl::unexpected(StoreError::invalid(kBodyText));
  }
  if (key) {
    if (!util::key_length_ok(*key)) return tl::unexpected(StoreError::invalid(util::kKeyText));
  }
  if (!key) return add_comment(*this, issue_id, body, parent_id, session);
  // The parent and issue checks run inside the callback, so their refusal reaches run_keyed as a
  // failed result. comment_from_value turns a recorded result back into a Comment when the key is
  // replayed.
  return run_keyed<Comment>(
      *this, *key, [&] { return add_comment(*this, issue_id, body, parent_id, session); },
      comment_from_value);
}

StoreResult<Comment> add_comment(const Store& s, std::string_view issue_id, const std::string& body,
                                 const std::optional<std::string>& parent_id,
                                 const Session& session) {
  auto n = parse_issue_id(issue_id);
  if (!n) return tl::unexpected(StoreError::invalid(bad_issue_id_message(issue_id)));
  // set_archived uses the same lock name, so the two exclude each other on one issue, while work
  // on other issues goes on.
  auto lock = take_lock(s, "ISSUE-" + std::to_string(*n));
  if (!lock) return tl::unexpected(lock.error());
  // Checked under the lock and before the append, which would otherwise start a comment log for an
  // issue that doesn't exist.
  if (!file_exists(issue_path(s, *n)))
    return tl::unexpected(StoreError::not_found(std::string(issue_id)));
  if (parent_id) {
    // The log is read only for a reply. A parent may itself be a reply, since any comment id on
    // this issue matches.
    auto comments = read_comments(comments_path(s, *n));
    if (!comments) return tl::unexpected(comments.error());
    bool found = false;
    for (const auto& c : *comments) found = found || c.id == *parent_id;
    if (!found) {
      return tl::unexpected(StoreError::invalid("Comment \"" + *parent_id + "\" isn't on " +
                                                std::string(issue_id) + "."));
    }
  }
  Comment c{new_id("cmt"), issue_id_text(*n), s.clock().now_millis(), session.actor,
            body,          parent_id};
  std::string line;
  // The line is built in full before the file is touched, so an exception here becomes an error
  // and leaves the log as it was.
  try {
    line = comment_line(c);
  } catch (const std::exception& e) {
    return tl::unexpected(StoreError::corrupt(e.what()));
  }
  if (auto a = append_line(comments_path(s, *n), std::move(line)); !a)
    return tl::unexpected(a.error());
  return c;
}

namespace {

// The record with this id, to change in place; nullptr when there is none.
template <class T>
T* find_by_id(std::vector<T>& records, const std::string& id) {
  // The pointer leads into the caller's vector, so it holds only until that vector grows or is
  // replaced.
  for (auto& r : records) {
    if (r.id == id) return &r;
  }
  return nullptr;
}

}  // namespace

StoreResult<Label> Store::save_label(const std::optional<std::string>& id, std::string_view name,
                                     const std::optional<std::string>& color) const {
  const std::string trimmed = util::trimmed(name);
  size_t len = util::chars(trimmed);
  if (len < 1 || len > kMaxLabelName) return tl::unexpected(StoreError::invalid(kLabelNameText));
  if (color && !is_color(*color)) return tl::unexpected(StoreError::invalid(kLabelColorText));
  // The lock covers reading, changing and writing. Without it, two savers could start from the
  // same record and the second write would drop the first one's label.
  auto lock = take_lock(*this, "meta");
  if (!lock) return tl::unexpected(lock.error());
  auto meta = read_meta();
  if (!meta) return tl::unexpected(meta.error());
  Label result;
  if (id) {
    // Changing the found label changes meta itself, which is what write_meta stores below. The
    // label keeps its place in the list, and its color unless a new one is given.
    Label* found = find_by_id(meta->labels, *id);
    if (!found) return tl::unexpected(StoreError::not_found(*id));
    found->name = trimmed;
    if (color) found->color = *color;
    result = *found;
  } else {
    // Only a new label is compared with the existing names, ignoring case, so "bUG" is refused
    // once "Bug" exists. Renaming by id skips this.
    for (const auto& l : meta->labels) {
      if (text::ascii_iequal(l.name, trimmed)) {
        return tl::unexpected(
            StoreError::invalid("A label named \"" + trimmed + "\" already exists."));
      }
    }
    result = Label{new_id("lbl"), trimmed, color.value_or(kDefaultColor)};
    meta->labels.push_back(result);
  }
  if (auto w = write_meta(meta_path(*this), *meta); !w) return tl::unexpected(w.error());
  return result;
}

StoreResult<Project> Store::save_project(const std::optional<std::string>& id,
                                         std::string_view name,
                                         const std::optional<std::string>& key) const {
  const std::string trimmed = util::trimmed(name);
  size_t len = util::chars(trimmed);
  if (len < 1 || len > kMaxProjectName) {
    return tl::unexpected(StoreError::invalid(kProjectNameText));
  }
  // A key that is blank after trimming counts as not given. On an update the old key then stays,
  // so this method can replace a key but not remove it; a new project simply gets none.
  std::optional<std::string> new_key;
  if (key) {
    std::string k = util::trimmed(*key);
    if (!k.empty()) {
      if (!is_project_key(k)) return tl::unexpected(StoreError::invalid(kProjectKeyText));
      new_key = std::move(k);
    }
  }
  auto lock = take_lock(*this, "meta");
  if (!lock) return tl::unexpected(lock.error());
  auto meta = read_meta();
  if (!meta) return tl::unexpected(meta.error());
  Project result;
  if (id) {
    Project* found = find_by_id(meta->projects, *id);
    if (!found) return tl::unexpected(StoreError::not_found(*id));
    found->name = trimmed;
    if (new_key) found->key = new_key;
    result = *found;
  } else {
    // Unlike labels, projects may share a name and a key, so there is no search for duplicates
    // here.
    result = Project{new_id("prj"), trimmed, new_key, false};
    meta->projects.push_back(result);
  }
  if (auto w = write_meta(meta_path(*this), *meta); !w) return tl::unexpected(w.error());
  return result;
}

StoreResult<Issue> Store::set_archived(std::string_view issue_id,
                                       std::optional<uint64_t> expected_revision, bool archived,
                                       const Session& session) const {
  auto n = parse_issue_id(issue_id);
  if (!n) return tl::unexpected(StoreError::invalid(bad_issue_id_message(issue_id)));
  auto lock = take_lock(*this, "ISSUE-" + std::to_string(*n));
  if (!lock) return tl::unexpected(lock.error());
  if (!file_exists(issue_path(*this, *n)))
    return tl::unexpected(StoreError::not_found(std::string(issue_id)));
  auto stored = read_issue(issue_path(*this, *n));
  if (!stored) return stored;
  // Without an expected revision the change applies to whatever is stored. With one, a stale value
  // is refused even if the issue is already in the wanted state, because this comes before
  // commit_update.
  if (expected_revision && *expected_revision != stored->revision) {
    return tl::unexpected(StoreError::revision_conflict(stored->id, stored->revision));
  }
  // Only archived differs between the two copies handed to commit_update, so a real change adds
  // one history entry, for that field.
  Issue next = *stored;
  next.archived = archived;
  return commit_update(*this, *n, *stored, std::move(next), session);
}

}  // namespace korvat::store
