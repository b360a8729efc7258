/*
 * Describes the params of the daemon's methods as tables that the JSON decoder follows. Each
 * record type has one params_spec, which ties a key to a struct member, says whether it must be
 * present and names the reader that converts its value. The readers defined here cover
 * enumerations, the environment map, a list that may be null and a list of nested records. Readers
 * hand a decode error upwards unchanged, and bad_parameters turns such an error into the protocol
 * error for the reply.
 */
#include "host/rpc_params.h"

#include <algorithm>

namespace korvat::rpc {
namespace {

using json::Decoded;
using json::field;
using json::Presence;
using json::read_bool;
using json::read_opt_string;
using json::read_string;
using json::read_string_list;
using json::read_u16;
using json::RecordSpec;
using json::Value;

constexpr Presence kReq = Presence::Required;
constexpr Presence kOpt = Presence::Optional;

// The position of a name is the numeric value of its EntryKind, for reading and for
// entry_kind_name alike, so a new name must go in at the same place in both. The vector is filled
// during static initialisation, so code that uses it must not run from another file's static
// initialiser.
const std::vector<std::string_view> kEntryKinds = {"file", "dir"};
// Bound to GitOpKind by position in the same way: "commit" sits at index 3, so it reads as the
// enumerator with value 3.
const std::vector<std::string_view> kGitOps = {
    "stage", "unstage", "discard", "commit", "push", "publish", "pull", "switch", "create_branch",
};

// The members of an object as the request's value holds them: ascending byte
// order of the keys, a repeated key once with its last value. Nested objects
// read this way too, not only the record's own members.
std::vector<const json::Member*> kept_members(const Value& v) {
  // Collects pointers rather than copies, so the result is usable only while v lives and its
  // members stay put. For {"b":1,"a":2,"b":3} the sorted order is a:2, b:1, b:3 and the kept list
  // is a:2, b:3.
  std::vector<const json::Member*> order;
  order.reserve(v.members.size());
  for (const auto& m : v.members) order.push_back(&m);
  // The sort has to be stable: it leaves repeats of a key in the order they were sent, and the
  // loop below relies on the last of a run being the last one sent.
  std::stable_sort(order.begin(), order.end(),
                   [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
  std::vector<const json::Member*> kept;
  kept.reserve(order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    // Skips a member while the next one has the same key, so just the end of each run is kept.
    if (i + 1 < order.size() && order[i + 1]->key == order[i]->key) continue;
    kept.push_back(order[i]);
  }
  return kept;
}

// An enumeration written as an object whose one key is repeated is still a
// one-member object once the repeats collapse.
Decoded<size_t> read_variant(const Value& v, const std::vector<std::string_view>& names) {
  // With fewer than two members nothing can collapse, and a value that isn't an object, such as
  // the plain string "file", has no keys to compare. Both go to the JSON reader as they are.
  if (!v.is_object() || v.members.size() < 2) return json::read_variant_index(v, names);
  auto kept = kept_members(v);
  // Two or more different keys are left, so the value isn't a one-member object even after
  // collapsing. The reader gets the original and decides the outcome.
  if (kept.size() != 1) return json::read_variant_index(v, names);
  Value single;
  // Stands in for v with the repeats removed: {"file":null,"file":null} becomes an object with one
  // member "file". It keeps the begin and end of v, and the member is copied because v is const
  // and must stay as it was read.
  single.kind = json::Kind::Object;
  single.begin = v.begin;
  single.end = v.end;
  single.members.push_back(*kept.front());
  return json::read_variant_index(single, names);
}

Decoded<EntryKind> read_entry_kind(const Value& v) {
  auto i = read_variant(v, kEntryKinds);
  // An unknown name ends here with the reader's error, so the cast below sees only an index into
  // kEntryKinds.
  if (!i) return tl::unexpected(i.error());
  return static_cast<EntryKind>(*i);
}

Decoded<GitOpKind> read_git_op(const Value& v) {
  auto i = read_variant(v, kGitOps);
  if (!i) return tl::unexpected(i.error());
  return static_cast<GitOpKind>(*i);
}

// `env`: values checked in key order; only the last of a repeated key counts.
Decoded<std::map<std::string, std::string>> read_env(const Value& v) {
  // A value that isn't an object is left to read_string_map, whose outcome is returned as it is.
  if (!v.is_object()) return json::read_string_map(v);
  std::map<std::string, std::string> out;
  // A repeat that was dropped is never looked at, so {"A":1,"A":"x"} gives A = x although the
  // first value is no string. When several kept values are bad, the error is that of the lowest
  // key.
  for (const json::Member* m : kept_members(v)) {
    auto text = read_string(m->value);
    if (!text) return tl::unexpected(text.error());
    // The keys arrive ascending and without repeats, so the end is the right place for each
    // insertion and no search is needed. A repeated key would be silently ignored by emplace_hint,
    // which is why the repeats are removed beforehand.
    out.emplace_hint(out.end(), m->key, std::move(*text));
  }
  return out;
}

// `argv`: null is none, told apart from an empty list.
Decoded<std::optional<std::vector<std::string>>> read_opt_string_list(const Value& v) {
  // Null gives an empty optional, while [] gives an optional that holds an empty list.
  if (v.is_null()) return std::optional<std::vector<std::string>>();
  auto r = read_string_list(v);
  if (!r) return tl::unexpected(r.error());
  return std::optional<std::vector<std::string>>(std::move(*r));
}

Decoded<std::vector<DetectWanted>> read_wanted_list(const Value& v) {
  // Entries of the list are decoded with the same spec as a DetectWanted on its own, so a change
  // to that spec changes what engines accepts.
  return json::decode_record_list(v, params_spec<DetectWanted>());
}

}  // namespace

// The index isn't checked, so k must be one of the declared enumerators; the same goes for
// git_op_name.
std::string_view entry_kind_name(EntryKind k) { return kEntryKinds[static_cast<size_t>(k)]; }
std::string_view git_op_name(GitOpKind k) { return kGitOps[static_cast<size_t>(k)]; }

// Reports code -32600 and kind PROTOCOL, unlike a handler's own failures, which carry -32000.
RpcError bad_parameters(const json::DecodeError& e) {
  return RpcError::protocol(std::string(kBadParameters) + e.message);
}

// Defines the params_spec specialisation for T. The spec is a function-local static, built on the
// first call and shared by later ones, so the returned reference stays good for the life of the
// process. #T makes the type's name the record's name.
#define KORVAT_PARAMS_SPEC(T, ...)                      \
  template <>                                           \
  const RecordSpec<T>& params_spec<T>() {               \
    static const RecordSpec<T> spec{#T, {__VA_ARGS__}}; \
    return spec;                                        \
  }

// In the specs from here on, kOpt with an optional-reading reader lets a handler tell a missing
// text from an empty one. A spec judges each member by itself: PtySpawn takes argv, command, both
// or neither, and any rule between members belongs to the code that uses the record. Sizes read
// with read_u16 can't exceed 65535.
KORVAT_PARAMS_SPEC(Hello, field<Hello>("protocol", kReq, &Hello::protocol, json::read_u32),
                   field<Hello>("client_version", kReq, &Hello::client_version, read_string))

KORVAT_PARAMS_SPEC(PtySpawn, field<PtySpawn>("id", kReq, &PtySpawn::id, read_string),
                   field<PtySpawn>("argv", kOpt, &PtySpawn::argv, read_opt_string_list),
                   field<PtySpawn>("command", kOpt, &PtySpawn::command, read_opt_string),
                   field<PtySpawn>("cwd", kReq, &PtySpawn::cwd, read_string),
                   field<PtySpawn>("env", kOpt, &PtySpawn::env, read_env),
                   field<PtySpawn>("cols", kReq, &PtySpawn::cols, read_u16),
                   field<PtySpawn>("rows", kReq, &PtySpawn::rows, read_u16))

KORVAT_PARAMS_SPEC(PtyWrite, field<PtyWrite>("id", kReq, &PtyWrite::id, read_string),
                   field<PtyWrite>("data_b64", kReq, &PtyWrite::data_b64, read_string))

KORVAT_PARAMS_SPEC(PtyResize, field<PtyResize>("id", kReq, &PtyResize::id, read_string),
                   field<PtyResize>("cols", kReq, &PtyResize::cols, read_u16),
                   field<PtyResize>("rows", kReq, &PtyResize::rows, read_u16))

KORVAT_PARAMS_SPEC(PtyId, field<PtyId>("id", kReq, &PtyId::id, read_string))

KORVAT_PARAMS_SPEC(PtyAttach, field<PtyAttach>("id", kReq, &PtyAttach::id, read_string),
                   field<PtyAttach>("from_seq", kReq, &PtyAttach::from_seq, json::read_u64))

KORVAT_PARAMS_SPEC(FsDirs, field<FsDirs>("path", kReq, &FsDirs::path, read_string))

KORVAT_PARAMS_SPEC(FsList, field<FsList>("root", kReq, &FsList::root, read_string),
                   field<FsList>("path", kReq, &FsList::path, read_string),
                   field<FsList>("show_ignored", kOpt, &FsList::show_ignored, read_bool))

KORVAT_PARAMS_SPEC(FsPath, field<FsPath>("root", kReq, &FsPath::root, read_string),
                   field<FsPath>("path", kReq, &FsPath::path, read_string))

KORVAT_PARAMS_SPEC(FsWrite, field<FsWrite>("root", kReq, &FsWrite::root, read_string),
                   field<FsWrite>("path", kReq, &FsWrite::path, read_string),
                   field<FsWrite>("text", kOpt, &FsWrite::text, read_opt_string),
                   field<FsWrite>("data_b64", kOpt, &FsWrite::data_b64, read_opt_string),
                   field<FsWrite>("expected_hash", kOpt, &FsWrite::expected_hash, read_opt_string))

KORVAT_PARAMS_SPEC(FsCreate, field<FsCreate>("root", kReq, &FsCreate::root, read_string),
                   field<FsCreate>("path", kReq, &FsCreate::path, read_string),
                   field<FsCreate>("kind", kReq, &FsCreate::kind, read_entry_kind))

KORVAT_PARAMS_SPEC(FsRename, field<FsRename>("root", kReq, &FsRename::root, read_string),
                   field<FsRename>("from", kReq, &FsRename::from, read_string),
                   field<FsRename>("to", kReq, &FsRename::to, read_string))

KORVAT_PARAMS_SPEC(FsWatch, field<FsWatch>("root", kReq, &FsWatch::root, read_string))

KORVAT_PARAMS_SPEC(FsWatching, field<FsWatching>("id", kReq, &FsWatching::id, read_string))

KORVAT_PARAMS_SPEC(GitRoot, field<GitRoot>("root", kReq, &GitRoot::root, read_string))

KORVAT_PARAMS_SPEC(GitDiff, field<GitDiff>("root", kReq, &GitDiff::root, read_string),
                   field<GitDiff>("path", kReq, &GitDiff::path, read_string),
                   field<GitDiff>("staged", kOpt, &GitDiff::staged, read_bool))

KORVAT_PARAMS_SPEC(GitOp, field<GitOp>("root", kReq, &GitOp::root, read_string),
                   field<GitOp>("op", kReq, &GitOp::op, read_git_op),
                   field<GitOp>("paths", kOpt, &GitOp::paths, read_string_list),
                   field<GitOp>("message", kOpt, &GitOp::message, read_opt_string),
                   field<GitOp>("branch", kOpt, &GitOp::branch, read_opt_string))

KORVAT_PARAMS_SPEC(LaneCreate, field<LaneCreate>("root", kReq, &LaneCreate::root, read_string),
                   field<LaneCreate>("slug_source", kReq, &LaneCreate::slug_source, read_string),
                   field<LaneCreate>("also_taken", kOpt, &LaneCreate::also_taken, read_string_list))

KORVAT_PARAMS_SPEC(LaneRemove, field<LaneRemove>("root", kReq, &LaneRemove::root, read_string),
                   field<LaneRemove>("path", kReq, &LaneRemove::path, read_string),
                   field<LaneRemove>("force", kOpt, &LaneRemove::force, read_bool))

KORVAT_PARAMS_SPEC(LaneMerge, field<LaneMerge>("root", kReq, &LaneMerge::root, read_string),
                   field<LaneMerge>("branch", kReq, &LaneMerge::branch, read_string))

KORVAT_PARAMS_SPEC(LaneDiff, field<LaneDiff>("root", kReq, &LaneDiff::root, read_string),
                   field<LaneDiff>("base", kReq, &LaneDiff::base, read_string))

KORVAT_PARAMS_SPEC(DetectWanted, field<DetectWanted>("id", kReq, &DetectWanted::id, read_string),
                   field<DetectWanted>("commands", kReq, &DetectWanted::commands, read_string_list),
                   field<DetectWanted>("version_args", kOpt, &DetectWanted::version_args,
                                       read_string_list))

KORVAT_PARAMS_SPEC(EnginesDetect,
                   field<EnginesDetect>("engines", kReq, &EnginesDetect::engines, read_wanted_list))

KORVAT_PARAMS_SPEC(McpChannel,
                   field<McpChannel>("channel", kReq, &McpChannel::channel, read_string),
                   field<McpChannel>("keep", kOpt, &McpChannel::keep, read_bool))

#undef KORVAT_PARAMS_SPEC

}  // namespace korvat::rpc
