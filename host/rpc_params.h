// The params records of the host protocol's requests and their readers.
// Every record reads from an object (keys in ascending byte order, a repeated
// key counting once with its last value, unknown keys skipped) or from an
// array of its fields in order; a refusal becomes "Bad parameters: <text>".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "core/json/decode.h"
#include "core/json/value.h"
#include "host/rpc.h"

namespace korvat::rpc {

enum class EntryKind : uint8_t { File, Dir };
enum class GitOpKind : uint8_t {
  Stage,
  Unstage,
  Discard,
  Commit,
  Push,
  Publish,
  Pull,
  Switch,
  CreateBranch,
};

std::string_view entry_kind_name(EntryKind k);  // "file", "dir"
std::string_view git_op_name(GitOpKind k);      // "stage", ..., "create_branch"

struct Hello {
  uint32_t protocol = 0;
  std::string client_version;
};

struct PtySpawn {
  std::string id;
  std::optional<std::vector<std::string>> argv;  // none and empty are told apart
  std::optional<std::string> command;
  std::string cwd;
  std::map<std::string, std::string> env;
  uint16_t cols = 0;
  uint16_t rows = 0;
};

struct PtyWrite {
  std::string id;
  std::string data_b64;
};

struct PtyResize {
  std::string id;
  uint16_t cols = 0;
  uint16_t rows = 0;
};

struct PtyId {
  std::string id;
};

struct PtyAttach {
  std::string id;
  uint64_t from_seq = 0;
};

struct FsDirs {
  std::string path;
};

struct FsList {
  std::string root;
  std::string path;
  bool show_ignored = false;
};

struct FsPath {
  std::string root;
  std::string path;
};

struct FsWrite {
  std::string root;
  std::string path;
  std::optional<std::string> text;
  std::optional<std::string> data_b64;
  std::optional<std::string> expected_hash;
};

struct FsCreate {
  std::string root;
  std::string path;
  EntryKind kind = EntryKind::File;
};

struct FsRename {
  std::string root;
  std::string from;
  std::string to;
};

struct FsWatch {
  std::string root;
};

// The params of fs.unwatch and the result of fs.watch.
struct FsWatching {
  std::string id;
};

struct GitRoot {
  std::string root;
};

struct GitDiff {
  std::string root;
  std::string path;
  bool staged = false;
};

struct GitOp {
  std::string root;
  GitOpKind op = GitOpKind::Stage;
  std::vector<std::string> paths;
  std::optional<std::string> message;
  std::optional<std::string> branch;
};

struct LaneCreate {
  std::string root;
  std::string slug_source;
  std::vector<std::string> also_taken;
};

struct LaneRemove {
  std::string root;
  std::string path;
  bool force = false;
};

struct LaneMerge {
  std::string root;
  std::string branch;
};

struct LaneDiff {
  std::string root;
  std::string base;
};

struct DetectWanted {
  std::string id;
  std::vector<std::string> commands;
  std::vector<std::string> version_args;
};

struct EnginesDetect {
  std::vector<DetectWanted> engines;
};

struct McpChannel {
  std::string channel;
  bool keep = false;
};

// The record spec of each params record (defined for every struct above).
template <class T>
const json::RecordSpec<T>& params_spec();
template <>
const json::RecordSpec<Hello>& params_spec<Hello>();
template <>
const json::RecordSpec<PtySpawn>& params_spec<PtySpawn>();
template <>
const json::RecordSpec<PtyWrite>& params_spec<PtyWrite>();
template <>
const json::RecordSpec<PtyResize>& params_spec<PtyResize>();
template <>
const json::RecordSpec<PtyId>& params_spec<PtyId>();
template <>
const json::RecordSpec<PtyAttach>& params_spec<PtyAttach>();
template <>
const json::RecordSpec<FsDirs>& params_spec<FsDirs>();
template <>
const json::RecordSpec<FsList>& params_spec<FsList>();
template <>
const json::RecordSpec<FsPath>& params_spec<FsPath>();
template <>
const json::RecordSpec<FsWrite>& params_spec<FsWrite>();
template <>
const json::RecordSpec<FsCreate>& params_spec<FsCreate>();
template <>
const json::RecordSpec<FsRename>& params_spec<FsRename>();
template <>
const json::RecordSpec<FsWatch>& params_spec<FsWatch>();
template <>
const json::RecordSpec<FsWatching>& params_spec<FsWatching>();
template <>
const json::RecordSpec<GitRoot>& params_spec<GitRoot>();
template <>
const json::RecordSpec<GitDiff>& params_spec<GitDiff>();
template <>
const json::RecordSpec<GitOp>& params_spec<GitOp>();
template <>
const json::RecordSpec<LaneCreate>& params_spec<LaneCreate>();
template <>
const json::RecordSpec<LaneRemove>& params_spec<LaneRemove>();
template <>
const json::RecordSpec<LaneMerge>& params_spec<LaneMerge>();
template <>
const json::RecordSpec<LaneDiff>& params_spec<LaneDiff>();
template <>
const json::RecordSpec<DetectWanted>& params_spec<DetectWanted>();
template <>
const json::RecordSpec<EnginesDetect>& params_spec<EnginesDetect>();
template <>
const json::RecordSpec<McpChannel>& params_spec<McpChannel>();

inline constexpr std::string_view kBadParameters = "Bad parameters: ";

// "Bad parameters: " + the reader's message (no position), -32600, PROTOCOL.
RpcError bad_parameters(const json::DecodeError& e);

// Reads `params` (nullptr when the request had none, read as null).
template <class T>
tl::expected<T, RpcError> read_params(const json::Value* params) {
  auto r = json::decode_record(params, params_spec<T>());
  if (!r) return tl::unexpected(bad_parameters(r.error()));
  return std::move(*r);
}

}  // namespace korvat::rpc
