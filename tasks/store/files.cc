// Whole-file records (issue files, meta.json) and the JSON-lines logs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>

#include "core/files/atomic.h"
#include "core/json/write.h"
#include "core/sys/io.h"
#include "core/text/utf8.h"
#include "tasks/store/codec.h"
#include "tasks/store/internal.h"
#include "tasks/store/task_file.h"
#include "tasks/store/util.h"

namespace korvat::store {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

constexpr uint32_t kFileMode = 0600;
constexpr size_t kReadBuffer = 8192;
constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";

StoreError io_from_errno() { return StoreError::io_error(sys::IoError::last()); }

ordered_json opt_text(const std::optional<std::string>& s) {
  return s ? ordered_json(*s) : ordered_json(nullptr);
}

// ordered_json keeps insertion order, so the order of these assignments is the key order in the
// file; moving one changes the bytes of every issue written afterwards.
ordered_json issue_json(const Issue& issue) {
  ordered_json attempts = ordered_json::array();
  for (const auto& a : issue.attempts) {
    ordered_json o = ordered_json::object();
    o["id"] = a.id;
    o["started_at"] = a.started_at;
    o["ended_at"] = a.ended_at ? ordered_json(*a.ended_at) : ordered_json(nullptr);
    o["state"] = a.state;
    o["lane"] = opt_text(a.lane);
    o["summary"] = opt_text(a.summary);
    attempts.push_back(std::move(o));
  }
  ordered_json j = ordered_json::object();
  j["id"] = issue.id;
  j["number"] = issue.number;
  j["revision"] = issue.revision;
  j["title"] = issue.title;
  j["description"] = issue.description;
  j["status"] = std::string(status_name(issue.status));
  j["priority"] = issue.priority;
  j["labels"] = issue.labels;
  j["project"] = opt_text(issue.project);
  j["assignee"] = opt_text(issue.assignee);
  j["created_at"] = issue.created_at;
  j["updated_at"] = issue.updated_at;
  j["archived"] = issue.archived;
  j["result"] = opt_text(issue.result);
  j["attempts"] = std::move(attempts);
  j["suggested_engine"] = opt_text(issue.suggested_engine);
  return j;
}

ordered_json meta_json(const Meta& meta) {
  ordered_json projects = ordered_json::array();
  for (const auto& p : meta.projects) {
    ordered_json o = ordered_json::object();
    o["id"] = p.id;
    o["name"] = p.name;
    o["key"] = opt_text(p.key);
    o["archived"] = p.archived;
    projects.push_back(std::move(o));
  }
  ordered_json labels = ordered_json::array();
  for (const auto& l : meta.labels) {
    ordered_json o = ordered_json::object();
    o["id"] = l.id;
    o["name"] = l.name;
    o["color"] = l.color;
    labels.push_back(std::move(o));
  }
  ordered_json statuses = ordered_json::array();
  for (Status s : meta.statuses) statuses.push_back(std::string(status_name(s)));
  ordered_json actors = ordered_json::array();
  for (const auto& a : meta.actors) {
    ordered_json o = ordered_json::object();
    o["id"] = a.id;
    o["kind"] = std::string(actor_kind_name(a.kind));
    o["name"] = a.name;
    actors.push_back(std::move(o));
  }
  ordered_json teams = ordered_json::array();
  for (const auto& t : meta.teams) {
    ordered_json o = ordered_json::object();
    o["id"] = t.id;
    o["name"] = t.name;
    teams.push_back(std::move(o));
  }
  ordered_json j = ordered_json::object();
  j["version"] = meta.version;
  j["next_number"] = meta.next_number;
  j["projects"] = std::move(projects);
  j["labels"] = std::move(labels);
  j["statuses"] = std::move(statuses);
  j["actors"] = std::move(actors);
  j["teams"] = std::move(teams);
  return j;
}

// Serialises with the writer; a writer failure (text that isn't UTF-8) is
// Corrupt with its description.
template <class F>
StoreResult<std::string> serialise(F make_text) {
  // The text is complete before the caller touches a file, so a failure here leaves the stored
  // data as it was.
  try {
    return make_text();
  } catch (const std::exception& e) {
    return tl::unexpected(StoreError::corrupt(e.what()));
  }
}

// The lines of a file through one 8 KiB buffer; a line ends at "\n", which is
// dropped with one "\r" before it; a last line without "\n" still counts. A
// line longer than kMaxFileBytes is never held whole: it is read past and
// comes out empty, so the log's reader skips it like a torn line.
class LineReader {
 public:
  // The descriptor is borrowed: the reader doesn't close it, and the caller must keep it open
  // while reading.
  explicit LineReader(int fd) : fd_(fd) {}

  // A line, nullopt at the end, or the read error.
  sys::IoResult<std::optional<std::string>> next() {
    std::string line;
    // Tells the end of the file from a last line without a line feed. With "a" as the whole file,
    // the first call sets it, meets the end and returns "a"; the second reads nothing and returns
    // nullopt.
    bool any = false;
    bool overlong = false;
    for (;;) {
      if (pos_ == len_) {
        auto n = fill();
        if (!n) return tl::unexpected(n.error());
        if (*n == 0) {
          if (!any) return std::optional<std::string>();
          if (overlong) return std::optional<std::string>(std::string());
          return finish(std::move(line));
        }
      }
      any = true;
      const char* start = buf_ + pos_;
      const void* nl = std::memchr(start, '\n', len_ - pos_);
      size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) : len_ - pos_;
      // The extra byte leaves room for a "\r" that is dropped later. The size is tested before
      // appending, so the held text stays within kMaxFileBytes + 1; after that the loop only looks
      // for the line feed.
      if (!overlong && line.size() + take > kMaxFileBytes + 1) {
        overlong = true;
        line = std::string();
      }
      if (!overlong) line.append(start, take);
      pos_ += take;
      if (nl) {
        ++pos_;
        if (overlong) return std::optional<std::string>(std::string());
        // Reached only when a line feed was found, so "a\r\n" gives "a" while a last line without
        // one keeps its "\r".
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return finish(std::move(line));
      }
    }
  }

 private:
  sys::IoResult<std::optional<std::string>> finish(std::string line) {
    // Checked on the joined line, not on each buffer, because a multi-byte character can be split
    // between two reads.
    if (!text::is_valid_utf8(line)) {
      return tl::unexpected(sys::IoError::custom(sys::IoKind::InvalidData, kNotUtf8));
    }
    return std::optional<std::string>(std::move(line));
  }

  // Called only when pos_ equals len_, since it overwrites the buffer from the start. Returns 0 at
  // the end of the file.
  sys::IoResult<size_t> fill() {
    for (;;) {
      ssize_t n = ::read(fd_, buf_, sizeof buf_);
      if (n < 0) {
        if (errno == EINTR) continue;
        return tl::unexpected(sys::IoError::last());
      }
      pos_ = 0;
      len_ = static_cast<size_t>(n);
      return len_;
    }
  }

  int fd_;
  char buf_[kReadBuffer];
  // The unread bytes are buf_[pos_] up to buf_[len_ - 1]; equal values mean the buffer is used up.
  size_t pos_ = 0;
  size_t len_ = 0;
};

// Reads a JSON-lines log: a missing file is empty; blank lines and lines that
// don't decode are skipped; a read error or a line that isn't UTF-8 fails.
template <class T, class Decode>
StoreResult<std::vector<T>> read_jsonl(const TaskFile& file, Decode decode) {
  auto dir = open_folder(file);
  if (!dir) return tl::unexpected(dir.error());
  auto fd = open_regular(dir->get(), file.name, O_RDONLY);
  if (!fd) {
    const StoreError& e = fd.error();
    // Only a missing log counts as empty; a folder that can't be opened was already returned as an
    // error above.
    if (e.kind == StoreErrorKind::Io && e.io.errnum == ENOENT) return std::vector<T>();
    return tl::unexpected(e);
  }
  auto reader = std::make_unique<LineReader>(fd->get());
  std::vector<T> out;
  for (;;) {
    auto line = reader->next();
    if (!line) return tl::unexpected(StoreError::io_error(line.error()));
    if (!*line) return out;
    if (text::is_blank(**line)) continue;
    // A line that fails to decode is dropped without a report; the records that remain keep the
    // file's order.
    auto rec = codec::parse_and_decode<T>(**line, decode);
    if (rec) out.push_back(std::move(*rec));
  }
}

std::string opt_quote(const std::optional<std::string>& s) {
  return s ? json::quote(*s) : std::string("null");
}

}  // namespace

// ---- Issue files ----

std::string issue_file_text(const Issue& issue) { return json::to_pretty(issue_json(issue)); }

StoreResult<void> write_issue(const TaskFile& file, const Issue& issue) {
  auto text = serialise([&] { return issue_file_text(issue); });
  if (!text) return tl::unexpected(text.error());
  return write_whole(file, *text);
}

// Works on a folder that is already open and leaves it open. The file name goes in front of the
// decoder's message, so the error says which issue is damaged.
StoreResult<Issue> read_issue_at(int dir_fd, const std::string& name) {
  auto bytes = read_whole(dir_fd, name);
  if (!bytes) return tl::unexpected(bytes.error());
  auto issue = codec::parse_and_decode<Issue>(*bytes, codec::decode_issue);
  if (!issue) return tl::unexpected(StoreError::corrupt(name + ": " + issue.error()));
  return std::move(*issue);
}

StoreResult<Issue> read_issue(const TaskFile& file) {
  auto dir = open_folder(file);
  if (!dir) return tl::unexpected(dir.error());
  return read_issue_at(dir->get(), file.name);
}

// Hands back only the error text, leaving the caller to choose the kind and to add where the value
// came from.
tl::expected<Issue, std::string> issue_from_value(const json::Value& v) {
  auto r = codec::decode_issue(v);
  if (!r) return tl::unexpected(r.error().text());
  return std::move(*r);
}

// ---- meta.json ----

std::string meta_file_text(const Meta& meta) { return json::to_pretty(meta_json(meta)); }

StoreResult<void> write_meta(const TaskFile& file, const Meta& meta) {
  auto text = serialise([&] { return meta_file_text(meta); });
  if (!text) return tl::unexpected(text.error());
  return write_whole(file, *text);
}

StoreResult<Meta> Store::read_meta() const {
  auto bytes = read_whole(meta_path(*this));
  if (!bytes) return tl::unexpected(bytes.error());
  auto meta = codec::parse_and_decode<Meta>(*bytes, codec::decode_meta);
  if (!meta) return tl::unexpected(StoreError::corrupt("meta.json: " + meta.error()));
  return std::move(*meta);
}

// Returns a copy, so the result outlives the list. The match is exact, and the first one wins if
// ids repeat.
std::optional<Project> project_by_id(const std::vector<Project>& projects, std::string_view id) {
  for (const auto& p : projects) {
    if (p.id == id) return p;
  }
  return std::nullopt;
}

StatusCounts empty_status_counts() {
  StatusCounts counts;
  for (auto name : kStatusNames) counts[std::string(name)] = 0;
  return counts;
}

// ---- JSON-lines logs ----

std::string comment_line(const Comment& c) {
  // Built by hand, with the key order fixed here; json::quote handles the texts, and a missing
  // parent is a bare null. The line feed is left to append_line.
  return "{\"id\":" + json::quote(c.id) + ",\"issue_id\":" + json::quote(c.issue_id) +
         ",\"ts\":" + std::to_string(c.ts) + ",\"actor\":" + json::quote(c.actor) +
         ",\"body\":" + json::quote(c.body) + ",\"parent_id\":" + opt_quote(c.parent_id) + "}";
}

std::string history_line(const HistoryEntry& e) {
  // The from and to values can be any JSON. They must be written compactly, because a line break
  // inside one would split the record in two.
  return "{\"ts\":" + std::to_string(e.ts) + ",\"actor\":" + json::quote(e.actor) +
         ",\"connection\":" + opt_quote(e.connection) + ",\"field\":" + json::quote(e.field) +
         ",\"from\":" + json::to_compact(json::to_nlohmann(e.from)) +
         ",\"to\":" + json::to_compact(json::to_nlohmann(e.to)) + "}";
}

std::string idempotency_line(const IdempotencyEntry& e) {
  return "{\"key\":" + json::quote(e.key) + ",\"ts\":" + std::to_string(e.ts) +
         ",\"result\":" + json::to_compact(json::to_nlohmann(e.result)) + "}";
}

tl::expected<Comment, std::string> comment_from_value(const json::Value& v) {
  auto r = codec::decode_comment(v);
  if (!r) return tl::unexpected(r.error().text());
  return std::move(*r);
}

StoreResult<std::vector<Comment>> read_comments(const TaskFile& file) {
  return read_jsonl<Comment>(file, codec::decode_comment);
}

StoreResult<std::vector<HistoryEntry>> read_history(const TaskFile& file) {
  return read_jsonl<HistoryEntry>(file, codec::decode_history);
}

StoreResult<std::vector<IdempotencyEntry>> read_idempotency(const TaskFile& file) {
  return read_jsonl<IdempotencyEntry>(file, codec::decode_idempotency);
}

// Appends one record and reports success only once it is synced. The caller must keep other
// writers out: on failure the file is cut back to the size seen at the start, which would also
// remove a record added by someone else meanwhile.
StoreResult<void> append_line(const TaskFile& file, std::string line) {
  line += '\n';
  auto dir = open_folder(file);
  if (!dir) return tl::unexpected(dir.error());
  // O_RDWR rather than write-only, because the last byte is read back below.
  auto opened = open_regular(dir->get(), file.name, O_RDWR | O_APPEND | O_CREAT, kFileMode);
  if (!opened) return tl::unexpected(opened.error());
  sys::UniqueFd fd = std::move(*opened);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return tl::unexpected(io_from_errno());
  const off_t before = st.st_size;
  // A line left without its line feed (a writer that died mid-append) must not
  // swallow the new one.
  if (before > 0) {
    char last = '\n';
    ssize_t n;
    do {
      n = ::pread(fd.get(), &last, 1, before - 1);
    } while (n < 0 && errno == EINTR);
    // After a torn {"id": the new record starts on its own line. The torn part then fails to
    // decode and is skipped, instead of spoiling both.
    if (n == 1 && last != '\n') line.insert(line.begin(), '\n');
  }
  // Takes the error as a value made before ftruncate runs, since that call can change errno.
  auto fail = [&](sys::IoError err) -> StoreResult<void> {
    // Cut the file back so a torn line never stays behind; a failure here
    // leaves nothing better to do.
    while (::ftruncate(fd.get(), before) != 0 && errno == EINTR) {
    }
    return tl::unexpected(StoreError::io_error(std::move(err)));
  };
  if (auto w = sys::write_all(fd.get(), line); !w) return fail(w.error());
  // A failed sync also cuts the record off, so unless the cut itself fails, a retry after an error
  // doesn't store it twice.
  while (::fdatasync(fd.get()) != 0) {
    if (errno != EINTR) return fail(sys::IoError::last());
  }
  return {};
}

StoreResult<void> append_idempotency(const TaskFile& file, const IdempotencyEntry& entry) {
  auto line = serialise([&] { return idempotency_line(entry); });
  if (!line) return tl::unexpected(line.error());
  return append_line(file, std::move(*line));
}

StoreResult<void> append_history(const Store& s, uint64_t n, const Session& session, int64_t ts,
                                 std::string field, json::Value from, json::Value to) {
  // Filled by position, so this order must match HistoryEntry's members. Actor and connection are
  // taken from the session.
  HistoryEntry e{ts,           session.actor, session.connection, std::move(field), std::move(from),
                 std::move(to)};
  auto line = serialise([&] { return history_line(e); });
  if (!line) return tl::unexpected(line.error());
  return append_line(history_path(s, n), std::move(*line));
}

// Rewrites the log without entries older than the window. The lock is held until return, so
// reading and rewriting are one step for whoever takes the same lock.
StoreResult<void> prune_idempotency(const Store& s) {
  const TaskFile path = idempotency_path(s);
  if (!file_exists(path)) return {};
  auto lock = take_lock(s, "idempotency");
  if (!lock) return tl::unexpected(lock.error());
  // Read after the lock is taken, so time spent waiting counts towards the age.
  const int64_t now = s.clock().now_millis();
  auto entries = read_idempotency(path);
  if (!entries) return tl::unexpected(entries.error());
  // now - 24 h without wrapping below the smallest time.
  const int64_t oldest = util::window_start(now, kIdempotencyWindowMs);
  std::string kept;
  size_t dropped = 0;
  for (const auto& e : *entries) {
    // An entry exactly at the limit stays. With now at 1700000000000 and a 24-hour window, oldest
    // is 1699913600000: that time is kept, 1699913599999 is dropped.
    if (e.ts < oldest) {
      ++dropped;
      continue;
    }
    auto line = serialise([&] { return idempotency_line(e); });
    if (!line) return tl::unexpected(line.error());
    kept += *line + "\n";
  }
  // With nothing to drop the file isn't touched, and lines that didn't decode stay in it. Once an
  // entry is dropped they go too, because kept is built from decoded entries only. If all entries
  // are dropped, kept is empty and so is the log.
  if (entries->empty() || dropped == 0) return {};
  return write_whole(path, kept);
}

}  // namespace korvat::store
