/*
 * Turns the host's result records into JSON by two routes. Most records go through write_result,
 * which builds a nlohmann value whose objects sort their own members. HelloReply, FileRead and
 * DirEntry are instead put out as text by write_json, and their write_result parses that text
 * back, so one function settles their members for both forms. For a whole text, text_room
 * estimates the size first and append_text then fills the string. Nothing is shared between calls:
 * each result depends on its record alone.
 */
#include "host/rpc_results.h"

#include <array>
#include <nlohmann/json.hpp>

#include "core/json/text_writer.h"

namespace korvat::rpc {
namespace {

using Writer = korvat::json::TextWriter;

using nlohmann::json;

// Indexed by the numeric value of ChangeKind, so the order must follow the enum: Renamed is 3 and
// gives "renamed". A new enumerator needs its name at the same position.
constexpr std::array<std::string_view, 7> kChangeKinds = {
    "added", "modified", "deleted", "renamed", "type_changed", "untracked", "conflicted",
};
constexpr std::array<std::string_view, 3> kContentKinds = {"text", "binary", "image"};

// Null stands for no string at all; an empty string stays "".
json opt(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

json name(std::string_view s) { return json(std::string(s)); }

// The overloads of text_room and append_text for T do the work. The reservation only saves
// regrowth: a text that outgrows it is still written whole.
template <class T>
std::string text_of(const T& r) {
  std::string out;
  out.reserve(text_room(r));
  append_text(out, r);
  return out;
}

template <class T>
json list(const std::vector<T>& v) {
  // Starts as an explicit array so that an empty vector gives [], where a default json value would
  // give null.
  json out = json::array();
  for (const auto& e : v) out.push_back(write_result(e));
  return out;
}

}  // namespace

// k must be a declared enumerator, since its value indexes the table directly.
std::string_view change_kind_name(ChangeKind k) { return kChangeKinds[static_cast<size_t>(k)]; }
std::string_view content_kind_name(ContentKind k) { return kContentKinds[static_cast<size_t>(k)]; }

// The double braces make an object: with a single pair nlohmann would build the array ["pid", n].
json write_result(const PtySpawned& r) { return json{{"pid", r.pid}}; }

json write_result(const PtyInfo& r) {
  return json{{"alive", r.alive},
              {"exit_code", r.exit_code ? json(*r.exit_code) : json(nullptr)},
              {"id", r.id},
              {"pid", r.pid}};
}

json write_result(const PtyAttached& r) {
  return json{{"alive", r.alive}, {"pid", r.pid}, {"seq", r.seq}};
}

json write_result(const FolderList& r) {
  return json{{"dirs", r.dirs}, {"parent", opt(r.parent)}, {"path", r.path}};
}

// Members come out in the order of these calls, with no sorting behind them, so a new key has to
// be inserted at its place in byte order.
void write_json(Writer& w, const DirEntry& r) {
  w.begin_object();
  w.key("ignored").boolean(r.ignored);
  w.key("kind").string(entry_kind_name(r.kind));
  w.key("name").string(r.name);
  w.key("path").string(r.path);
  w.key("symlink").boolean(r.symlink);
  w.end_object();
}

void write_json(Writer& w, const FileRead& r) {
  w.begin_object();
  w.key("data_url").string_or_null(r.data_url);
  w.key("hash").string(r.hash);
  w.key("hex").string_or_null(r.hex);
  w.key("kind").string(content_kind_name(r.kind));
  w.key("large").boolean(r.large);
  w.key("mtime").number(r.mtime);
  w.key("path").string(r.path);
  w.key("size").number(r.size);
  w.key("text").string_or_null(r.text);
  w.key("truncated").boolean(r.truncated);
  w.key("writable").boolean(r.writable);
  w.end_object();
}

void write_json(Writer& w, const HelloReply& r) {
  w.begin_object();
  w.key("arch").string(r.arch);
  w.key("daemon_pid").number(r.daemon_pid);
  w.key("home").string(r.home);
  w.key("host_version").string(r.host_version);
  w.key("os").string(r.os);
  w.key("protocol").number(r.protocol);
  w.end_object();
}

// Every connection asks for it first, and some ask often: no document tree.
size_t text_room(const HelloReply& r) {
  // The keys and punctuation take 73 bytes and the two 32-bit numbers at most 10 digits each, 93
  // in all; the rest of the 128 is left for escapes.
  return 128 + r.arch.size() + r.home.size() + r.host_version.size() + r.os.size();
}

void append_text(std::string& out, const HelloReply& r) {
  Writer w(out);
  write_json(w, r);
}

std::string write_text(const HelloReply& r) { return text_of(r); }

// Parsing the text keeps the value and the text from drifting apart when a member is added.
json write_result(const HelloReply& r) { return json::parse(write_text(r)); }

size_t text_room(const FileRead& r) {
  // The members, and the escapes of text of ordinary lines.
  size_t text = r.text ? r.text->size() : 0;
  // An escape such as \n takes two bytes for one, so text / 8 allows one in every 8 bytes: 8000
  // bytes of text get 1000 to spare. The hash, path, data_url and hex get no such margin of their
  // own.
  return 256 + r.hash.size() + r.path.size() + text + text / 8 +
         (r.data_url ? r.data_url->size() : 0) + (r.hex ? r.hex->size() : 0);
}

size_t text_room(const std::vector<DirEntry>& v) {
  constexpr size_t kMembers = 64;  // the names, the punctuation and the flags
  // The two array brackets, which is all an empty list needs.
  size_t room = 2;
  for (const auto& e : v) room += kMembers + e.name.size() + e.path.size();
  return room;
}

void append_text(std::string& out, const FileRead& r) {
  Writer w(out);
  write_json(w, r);
}

void append_text(std::string& out, const std::vector<DirEntry>& v) {
  // One writer serves the whole array, so the entries are separated as elements of it.
  Writer w(out);
  w.begin_array();
  for (const auto& e : v) write_json(w, e);
  w.end_array();
}

std::string write_text(const FileRead& r) { return text_of(r); }
std::string write_text(const std::vector<DirEntry>& v) { return text_of(v); }

json write_result(const DirEntry& r) {
  // A single entry has no text_room overload, so it can't use text_of and fills a plain string.
  std::string out;
  Writer w(out);
  write_json(w, r);
  return json::parse(out);
}

json write_result(const FileRead& r) { return json::parse(write_text(r)); }

json write_result(const FileStat& r) {
  return json{{"kind", name(entry_kind_name(r.kind))}, {"mtime", r.mtime}, {"size", r.size}};
}

json write_result(const FileWritten& r) { return json{{"hash", r.hash}, {"mtime", r.mtime}}; }

json write_result(const FsWatching& r) { return json{{"id", r.id}}; }

json write_result(const StatusEntry& r) {
  json out{{"change", name(change_kind_name(r.change))}, {"path", r.path}};
  // Added late but still sorted: the object puts it between "change" and "path".
  if (r.old_path) out["oldPath"] = *r.old_path;
  return out;
}

json write_result(const RepoSummary& r) {
  return json{{"ahead", r.ahead},           {"behind", r.behind},
              {"branch", opt(r.branch)},    {"noCommits", r.no_commits},
              {"staged", list(r.staged)},   {"unstaged", list(r.unstaged)},
              {"upstream", opt(r.upstream)}};
}

json write_result(const RepoStatus& r) {
  return json{{"status", write_result(r.status)}, {"top", r.top}};
}

json write_result(const std::optional<RepoStatus>& r) {
  return r ? write_result(*r) : json(nullptr);
}

json write_result(const BranchEntry& r) {
  return json{{"ahead", r.ahead}, {"behind", r.behind}, {"current", r.current},
              {"name", r.name},   {"remote", r.remote}, {"upstream", opt(r.upstream)}};
}

json write_result(const DiffEntry& r) {
  json out{{"additions", r.additions},
           {"binary", r.binary},
           {"change", name(change_kind_name(r.change))},
           {"deletions", r.deletions},
           {"patch", r.patch},
           {"path", r.path},
           {"truncated", r.truncated}};
  // Lands between "deletions" and "patch", whatever the order of insertion.
  if (r.old_path) out["oldPath"] = *r.old_path;
  return out;
}

json write_result(const LaneCreated& r) {
  return json{{"base", r.base}, {"branch", r.branch}, {"path", r.path}, {"slug", r.slug}};
}

json write_result(const LaneMerged& r) {
  return json{{"commit", opt(r.commit)}, {"conflicts", r.conflicts}, {"merged", r.merged}};
}

json write_result(const LaneInfo& r) {
  return json{{"branch", r.branch}, {"idleDays", r.idle_days}, {"path", r.path}};
}

json write_result(const DetectedEngine& r) {
  return json{{"id", r.id}, {"path", r.path}, {"version", opt(r.version)}};
}

json write_result(const std::optional<std::string>& r) { return opt(r); }

json write_list(const std::vector<PtyInfo>& v) { return list(v); }
// Parses the whole array once; list() would write and parse a separate text for every entry.
json write_list(const std::vector<DirEntry>& v) { return json::parse(write_text(v)); }
json write_list(const std::vector<BranchEntry>& v) { return list(v); }
json write_list(const std::vector<DiffEntry>& v) { return list(v); }
json write_list(const std::vector<LaneInfo>& v) { return list(v); }
json write_list(const std::vector<DetectedEngine>& v) { return list(v); }

json null_result() { return json(nullptr); }

}  // namespace korvat::rpc
