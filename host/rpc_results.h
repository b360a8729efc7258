// The result records of the host protocol and their writers. Object members
// come out in ascending byte order; optional strings are written null, and
// `oldPath` is left out when there is none. Most writers give a JSON value
// (nlohmann::json keeps the order); the records that can be large (a file's
// contents, a folder's entries) are written straight as JSON text instead,
// member by member in that order.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "host/rpc_params.h"

namespace korvat::json {
class TextWriter;
}

namespace korvat::rpc {

enum class ChangeKind : uint8_t {
  Added,
  Modified,
  Deleted,
  Renamed,
  TypeChanged,
  Untracked,
  Conflicted,
};
enum class ContentKind : uint8_t { Text, Binary, Image };

std::string_view change_kind_name(ChangeKind k);    // "added", ..., "conflicted"
std::string_view content_kind_name(ContentKind k);  // "text", "binary", "image"

struct HelloReply {
  std::string arch;
  uint32_t daemon_pid = 0;
  std::string home;
  std::string host_version;
  std::string os;
  uint32_t protocol = 0;
};

struct PtySpawned {
  uint32_t pid = 0;
};

struct PtyInfo {
  bool alive = false;
  std::optional<int32_t> exit_code;
  std::string id;
  uint32_t pid = 0;
};

struct PtyAttached {
  bool alive = false;
  uint32_t pid = 0;
  uint64_t seq = 0;
};

struct FolderList {
  std::vector<std::string> dirs;
  std::optional<std::string> parent;
  std::string path;
};

struct DirEntry {
  bool ignored = false;
  EntryKind kind = EntryKind::File;
  std::string name;
  std::string path;
  bool symlink = false;
};

struct FileRead {
  std::optional<std::string> data_url;
  std::string hash;
  std::optional<std::string> hex;
  ContentKind kind = ContentKind::Text;
  bool large = false;
  int64_t mtime = 0;
  std::string path;
  uint64_t size = 0;
  std::optional<std::string> text;
  bool truncated = false;
  bool writable = false;
};

struct FileStat {
  EntryKind kind = EntryKind::File;
  int64_t mtime = 0;
  uint64_t size = 0;
};

struct FileWritten {
  std::string hash;
  int64_t mtime = 0;
};

struct StatusEntry {
  ChangeKind change = ChangeKind::Modified;
  std::optional<std::string> old_path;  // written as "oldPath", left out when none
  std::string path;
};

// The status object inside RepoStatus.
struct RepoSummary {
  uint32_t ahead = 0;
  uint32_t behind = 0;
  std::optional<std::string> branch;
  bool no_commits = false;  // "noCommits"
  std::vector<StatusEntry> staged;
  std::vector<StatusEntry> unstaged;
  std::optional<std::string> upstream;
};

struct RepoStatus {
  RepoSummary status;
  std::string top;
};

struct BranchEntry {
  uint32_t ahead = 0;
  uint32_t behind = 0;
  bool current = false;
  std::string name;
  bool remote = false;
  std::optional<std::string> upstream;
};

struct DiffEntry {
  uint32_t additions = 0;
  bool binary = false;
  ChangeKind change = ChangeKind::Modified;
  uint32_t deletions = 0;
  std::optional<std::string> old_path;  // "oldPath", left out when none
  std::string patch;
  std::string path;
  bool truncated = false;
};

struct LaneCreated {
  std::string base;
  std::string branch;
  std::string path;
  std::string slug;
};

struct LaneMerged {
  std::optional<std::string> commit;
  std::vector<std::string> conflicts;
  bool merged = false;
};

struct LaneInfo {
  std::string branch;
  uint32_t idle_days = 0;  // "idleDays"
  std::string path;
};

struct DetectedEngine {
  std::string id;
  std::string path;
  std::optional<std::string> version;
};

// The records written as text, straight into the reply line: the text is
// appended to `out`, and text_room tells about how many bytes it takes.
void write_json(json::TextWriter& w, const HelloReply& r);
void write_json(json::TextWriter& w, const DirEntry& r);
void write_json(json::TextWriter& w, const FileRead& r);
void append_text(std::string& out, const HelloReply& r);
void append_text(std::string& out, const FileRead& r);
void append_text(std::string& out, const std::vector<DirEntry>& v);
size_t text_room(const HelloReply& r);
size_t text_room(const FileRead& r);
size_t text_room(const std::vector<DirEntry>& v);
// The text alone.
std::string write_text(const HelloReply& r);
std::string write_text(const FileRead& r);
std::string write_text(const std::vector<DirEntry>& v);

nlohmann::json write_result(const HelloReply& r);
nlohmann::json write_result(const PtySpawned& r);
nlohmann::json write_result(const PtyInfo& r);
nlohmann::json write_result(const PtyAttached& r);
nlohmann::json write_result(const FolderList& r);
// The value of the text above.
nlohmann::json write_result(const DirEntry& r);
nlohmann::json write_result(const FileRead& r);
nlohmann::json write_result(const FileStat& r);
nlohmann::json write_result(const FileWritten& r);
nlohmann::json write_result(const FsWatching& r);
nlohmann::json write_result(const StatusEntry& r);
nlohmann::json write_result(const RepoSummary& r);
nlohmann::json write_result(const RepoStatus& r);
nlohmann::json write_result(const std::optional<RepoStatus>& r);  // none: null
nlohmann::json write_result(const BranchEntry& r);
nlohmann::json write_result(const DiffEntry& r);
nlohmann::json write_result(const LaneCreated& r);
nlohmann::json write_result(const LaneMerged& r);
nlohmann::json write_result(const LaneInfo& r);
nlohmann::json write_result(const DetectedEngine& r);
// git.op: a string or null.
nlohmann::json write_result(const std::optional<std::string>& r);

// A list result: an array of the records in the handler's order.
nlohmann::json write_list(const std::vector<PtyInfo>& v);
nlohmann::json write_list(const std::vector<DirEntry>& v);  // the value of its text
nlohmann::json write_list(const std::vector<BranchEntry>& v);
nlohmann::json write_list(const std::vector<DiffEntry>& v);
nlohmann::json write_list(const std::vector<LaneInfo>& v);
nlohmann::json write_list(const std::vector<DetectedEngine>& v);

// The result of the methods that answer nothing.
nlohmann::json null_result();

}  // namespace korvat::rpc
