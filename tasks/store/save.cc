// Saving issues: validation, the replay by idempotency key, creating and
// updating, reference checks and change detection.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/json/write.h"
#include "tasks/store/codec.h"
#include "tasks/store/internal.h"
#include "tasks/store/keyed.h"
#include "tasks/store/util.h"

namespace korvat::store {
namespace {

using codec::opt_string_value;
using codec::string_value;

// The title and long-text limits are compared with util::chars, which counts characters, so a text
// of two-byte letters gets the full allowance. kMaxEngineId is compared with a byte count instead,
// which comes to the same because an accepted engine id holds ASCII only.
constexpr size_t kMaxTitle = 200;
constexpr size_t kMaxLongText = 50'000;
constexpr size_t kMaxEngineId = 64;

// The limits are written out by hand in these texts, so a changed constant needs its text changed
// too. save_test.cc compares the texts word for word.
constexpr const char* kTitleText = "A title is 1–200 characters.";
constexpr const char* kDescriptionText = "A description is at most 50,000 characters.";
constexpr const char* kResultText = "A result is at most 50,000 characters.";
constexpr const char* kPriorityText = "Priority is 0 (none) to 4 (low).";
constexpr const char* kNeedTitleText = "A new issue needs a title.";
constexpr const char* kRevisionOnCreateText =
    "expected_revision is only for updates; leave it out when creating.";
constexpr const char* kRevisionMissingText =
    "expected_revision is required when updating an issue.";
constexpr const char* kEngineText =
    "suggested_engine is an engine id: lowercase letters, digits and -.";

// Checks what can be judged from the input alone, before the store is read or a key is looked up.
// An absent field passes, since an update may leave it out; create_issue itself insists on a
// title. The first failing check decides the message.
StoreResult<void> validate(const SaveIssue& in) {
  if (in.title) {
    // Measured after trimming because the trimmed title is what gets stored: 200 letters with two
    // spaces on each side pass, while a title of blanks alone counts as 0 and is refused.
    size_t n = util::chars(util::trimmed(*in.title));
    if (n < 1 || n > kMaxTitle) return tl::unexpected(StoreError::invalid(kTitleText));
  }
  if (in.description && util::chars(*in.description) > kMaxLongText) {
    return tl::unexpected(StoreError::invalid(kDescriptionText));
  }
  if (in.result && util::chars(*in.result) > kMaxLongText) {
    return tl::unexpected(StoreError::invalid(kResultText));
  }
  if (in.priority && *in.priority > 4) return tl::unexpected(StoreError::invalid(kPriorityText));
  // A key that is present but empty is refused here, not treated as no key.
  if (in.idempotency_key) {
    if (!util::key_length_ok(*in.idempotency_key))
      return tl::unexpected(StoreError::invalid(util::kKeyText));
  }
  return {};
}

// Checks the form only, not whether such an engine exists. "codex-2" passes, "Claude" fails on its
// capital, and 65 letters fail on length.
bool is_engine_id(std::string_view s) {
  if (s.empty() || s.size() > kMaxEngineId) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A Clearable has two layers: the outer one is empty when the field wasn't sent, the inner one
// when it is to be cleared. Both come out as nullopt here, which suits creating and reference
// checks, where neither leaves a value to use.
std::optional<std::string> set_value(const Clearable& c) {
  return c && *c ? *c : std::optional<std::string>();
}

// Keeps the two empty cases apart, as an update must: not sent leaves the field alone, sent
// without a value clears it, and a value replaces it.
void apply_clearable(const Clearable& c, std::optional<std::string>& field) {
  if (c) field = *c;
}

// a + 1 without passing the largest time.
int64_t saturating_next(int64_t a) { return a == std::numeric_limits<int64_t>::max() ? a : a + 1; }

json::Value labels_value(const std::vector<std::string>& labels) {
  std::vector<json::Value> items;
  for (const auto& l : labels) items.push_back(string_value(l));
  return codec::array_value(std::move(items));
}

// Fails unless no file of that number exists yet: a number that meta.json
// hands out twice (its next_number moved back by hand) must not overwrite an
// issue.
StoreResult<void> check_number_free(const TaskFile& file, uint64_t n) {
  auto dir = open_folder(file);
  if (!dir) return tl::unexpected(dir.error());
  struct stat st {};
  // Not following symlinks means that a link of that name counts as taken, even if its target is
  // gone.
  if (::fstatat(dir->get(), file.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return tl::unexpected(StoreError::corrupt("meta.json: next_number " + std::to_string(n) +
                                              " is already taken by " + file.name));
  }
  // ENOENT alone proves the number is free. Any other failure leaves the question open, so it is
  // reported and the create stops.
  if (errno != ENOENT) return tl::unexpected(StoreError::io_error(sys::IoError::last()));
  return {};
}

}  // namespace

// History shows an attempt by id and state only. issue_changes compares whole records, so a change
// in another field still yields an entry, with equal from and to values.
json::Value attempts_value(const std::vector<AttemptRecord>& attempts) {
  std::vector<json::Value> items;
  for (const auto& a : attempts) {
    items.push_back(
        codec::object_value({{"id", string_value(a.id)}, {"state", string_value(a.state)}}));
  }
  return codec::array_value(std::move(items));
}

// The order of the checks is the order of the history lines that commit_update writes. Number,
// revision and the two times are not compared, so a difference in those alone counts as no change.
std::vector<IssueChange> issue_changes(const Issue& a, const Issue& b) {
  std::vector<IssueChange> out;
  auto add = [&](std::string field, json::Value from, json::Value to) {
    out.push_back(IssueChange{std::move(field), std::move(from), std::move(to)});
  };
  if (a.title != b.title) add("title", string_value(a.title), string_value(b.title));
  if (a.description != b.description) {
    add("description", string_value(a.description), string_value(b.description));
  }
  if (a.status != b.status) {
    add("status", string_value(status_name(a.status)), string_value(status_name(b.status)));
  }
  if (a.priority != b.priority) {
    add("priority", json::Value::make_u64(a.priority), json::Value::make_u64(b.priority));
  }
  // Labels are compared as a sequence, so the same ids in another order count as a change.
  if (a.labels != b.labels) add("labels", labels_value(a.labels), labels_value(b.labels));
  if (a.project != b.project) {
    add("project", opt_string_value(a.project), opt_string_value(b.project));
  }
  if (a.assignee != b.assignee) {
    add("assignee", opt_string_value(a.assignee), opt_string_value(b.assignee));
  }
  if (a.suggested_engine != b.suggested_engine) {
    add("suggested_engine", opt_string_value(a.suggested_engine),
        opt_string_value(b.suggested_engine));
  }
  if (a.archived != b.archived) {
    add("archived", json::Value::make_bool(a.archived), json::Value::make_bool(b.archived));
  }
  // An absent result and an empty one differ: going from none to "" is recorded as null to "".
  if (a.result != b.result) add("result", opt_string_value(a.result), opt_string_value(b.result));
  if (a.attempts != b.attempts) {
    add("attempts", attempts_value(a.attempts), attempts_value(b.attempts));
  }
  return out;
}

// Looks only at references the input brings along; those already stored in the issue aren't
// checked again. Cleared fields and an empty label list have nothing to look up and pass.
StoreResult<void> check_references(const Meta& meta, const SaveIssue& in) {
  if (in.labels) {
    for (const auto& id : *in.labels) {
      bool found = false;
      for (const auto& l : meta.labels) found = found || l.id == id;
      if (!found) {
        return tl::unexpected(StoreError::invalid(
            "Label \"" + id + "\" doesn't exist; list_issue_labels shows the ids."));
      }
    }
  }
  if (auto p = set_value(in.project)) {
    if (!project_by_id(meta.projects, *p)) {
      return tl::unexpected(StoreError::invalid("Project \"" + *p +
                                                "\" doesn't exist; list_projects shows the ids."));
    }
  }
  // Unlike projects, labels and actors, an engine has no list in meta to be found in, so its form
  // is all that is checked.
  if (auto e = set_value(in.suggested_engine); e && !is_engine_id(*e)) {
    return tl::unexpected(StoreError::invalid(kEngineText));
  }
  if (auto a = set_value(in.assignee)) {
    bool found = false;
    for (const auto& actor : meta.actors) found = found || actor.id == *a;
    if (!found) {
      return tl::unexpected(
          StoreError::invalid("Actor \"" + *a + "\" doesn't exist; list_actors shows the ids."));
    }
  }
  return {};
}

namespace {

// Works in two steps: reserve a number under the meta lock, then write the issue under its own
// lock. The raised next_number is saved first, so a failure in the second step leaves a gap in the
// numbers and the number isn't handed out again.
StoreResult<Issue> create_issue(const Store& s, const SaveIssue& in, const Session& session) {
  if (!in.title || util::trimmed(*in.title).empty()) {
    return tl::unexpected(StoreError::invalid(kNeedTitleText));
  }
  if (in.expected_revision) return tl::unexpected(StoreError::invalid(kRevisionOnCreateText));
  uint64_t n = 0;
  {
    // Reading, checking and raising next_number happen under one lock, so two creates can't get
    // the same number. The block ends this lock before the issue lock is taken.
    auto lock = take_lock(s, "meta");
    if (!lock) return tl::unexpected(lock.error());
    auto meta = s.read_meta();
    if (!meta) return tl::unexpected(meta.error());
    // Must come before next_number is written, so that a refused reference uses up no number.
    if (auto c = check_references(*meta, in); !c) return tl::unexpected(c.error());
    n = meta->next_number;
    // n + 1 would wrap to 0 here, and numbering would start over.
    if (n == std::numeric_limits<uint64_t>::max()) {
      return tl::unexpected(
          StoreError::corrupt("meta.json: next_number can't grow past " + std::to_string(n)));
    }
    meta->next_number = n + 1;
    if (auto w = write_meta(meta_path(s), *meta); !w) return tl::unexpected(w.error());
  }
  // One reading of the clock serves both times of the issue and its history row, so the three
  // agree.
  const int64_t now = s.clock().now_millis();
  Issue issue;
  issue.id = issue_id_text(n);
  issue.number = n;
  issue.revision = 1;
  issue.title = util::trimmed(*in.title);
  issue.description = in.description.value_or("");
  issue.status = in.status.value_or(Status::Todo);
  issue.priority = in.priority.value_or(0);
  issue.labels = in.labels.value_or(std::vector<std::string>());
  issue.project = set_value(in.project);
  issue.assignee = set_value(in.assignee);
  issue.suggested_engine = set_value(in.suggested_engine);
  issue.created_at = now;
  issue.updated_at = now;
  issue.result = in.result;

  auto lock = take_lock(s, "ISSUE-" + std::to_string(n));
  if (!lock) return tl::unexpected(lock.error());
  // Done under the issue lock and directly before the write, which would otherwise replace a file
  // already there.
  if (auto f = check_number_free(issue_path(s, n), n); !f) return tl::unexpected(f.error());
  if (auto w = write_issue(issue_path(s, n), issue); !w) return tl::unexpected(w.error());
  // The first history row has null as its old value and a small object of status and title as its
  // new one.
  json::Value to = codec::object_value(
      {{"status", string_value(status_name(issue.status))}, {"title", string_value(issue.title)}});
  if (auto h =
          append_history(s, n, session, now, "created", json::Value::make_null(), std::move(to));
      !h) {
    return tl::unexpected(h.error());
  }
  return issue;
}

// Needs in.id to be set, which apply_save_issue sees to. The issue lock is held from before the
// read until commit_update returns, so of two updates that name the same revision only the first
// to change something gets through.
StoreResult<Issue> update_issue(const Store& s, const SaveIssue& in, const Session& session) {
  if (!in.expected_revision) return tl::unexpected(StoreError::invalid(kRevisionMissingText));
  auto meta = s.read_meta();
  if (!meta) return tl::unexpected(meta.error());
  if (auto c = check_references(*meta, in); !c) return tl::unexpected(c.error());
  auto n = parse_issue_id(*in.id);
  if (!n) return tl::unexpected(StoreError::invalid(bad_issue_id_message(*in.id)));
  auto lock = take_lock(s, "ISSUE-" + std::to_string(*n));
  if (!lock) return tl::unexpected(lock.error());
  if (!file_exists(issue_path(s, *n))) return tl::unexpected(StoreError::not_found(*in.id));
  auto stored = read_issue(issue_path(s, *n));
  if (!stored) return stored;
  // Any difference is refused, a higher number as well as a lower one.
  if (*in.expected_revision != stored->revision) {
    return tl::unexpected(StoreError::revision_conflict(stored->id, stored->revision));
  }
  // Starting from a copy keeps every field the input doesn't mention, among them attempts,
  // archived and created_at.
  Issue next = *stored;
  if (in.title) next.title = util::trimmed(*in.title);
  if (in.description) next.description = *in.description;
  if (in.status) next.status = *in.status;
  if (in.priority) next.priority = *in.priority;
  if (in.labels) next.labels = *in.labels;
  if (in.result) next.result = *in.result;
  apply_clearable(in.project, next.project);
  apply_clearable(in.assignee, next.assignee);
  apply_clearable(in.suggested_engine, next.suggested_engine);
  return commit_update(s, *n, *stored, std::move(next), session);
}

}  // namespace

// Doesn't call validate, so the length and priority limits must have been checked before, as
// Store::save_issue does.
StoreResult<Issue> apply_save_issue(const Store& s, const SaveIssue& input,
                                    const Session& session) {
  return input.id ? update_issue(s, input, session) : create_issue(s, input, session);
}

StoreResult<Issue> Store::save_issue(const SaveIssue& input, const Session& session) const {
  if (auto v = validate(input); !v) return tl::unexpected(v.error());
  if (!input.idempotency_key) return apply_save_issue(*this, input, session);
  // Validation comes first, so an invalid request never reaches the key handling. run_keyed gets
  // the save as a callback, and issue_from_value to turn a JSON value back into an Issue.
  return run_keyed<Issue>(
      *this, *input.idempotency_key, [&] { return apply_save_issue(*this, input, session); },
      issue_from_value);
}

// Takes no lock itself: update_issue calls it with the issue lock held and with stored freshly
// read under it. The changes are worked out here by comparison, so callers just pass the issue as
// it should become.
StoreResult<Issue> commit_update(const Store& s, uint64_t n, const Issue& stored, Issue next,
                                 const Session& session) {
  auto changes = issue_changes(stored, next);
  // Sending values that are already stored writes nothing: revision, updated_at and history stay
  // as they were. This also succeeds at the largest revision, as it comes before that check.
  if (changes.empty()) return stored;
  if (stored.revision == std::numeric_limits<uint64_t>::max()) {
    return tl::unexpected(StoreError::corrupt(
        issue_path(s, n).name + ": revision can't grow past " + std::to_string(stored.revision)));
  }
  const int64_t now = s.clock().now_millis();
  next.revision = stored.revision + 1;
  // Moves updated_at forward even when the clock has gone back: stored 1000 with the clock at 400
  // gives max(400, 1001) = 1001. Only at the largest int64 does it stay put. History rows keep the
  // plain clock time, 400 here.
  next.updated_at = std::max(now, saturating_next(stored.updated_at));
  if (auto w = write_issue(issue_path(s, n), next); !w) return tl::unexpected(w.error());
  // Rows follow the issue write, so none is added for a change that failed to be saved. All rows
  // of one update share the same time.
  for (auto& c : changes) {
    if (auto h = append_history(s, n, session, now, c.field, std::move(c.from), std::move(c.to));
        !h) {
      return tl::unexpected(h.error());
    }
  }
  return next;
}

}  // namespace korvat::store
