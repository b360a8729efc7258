// Lanes: git worktrees under ".korvat/worktrees" of the main worktree, each
// on a branch "korvat/<slug>", that give one agent a checkout of its own.
// The repository is the only record of them; nothing is kept here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "host/gitops.h"
#include "host/lanes_diff.h"
#include "host/rpc.h"
#include "host/rpc_params.h"
#include "host/rpc_results.h"

namespace korvat::dispatch {
class Table;
}

namespace korvat::lanes {

inline constexpr std::string_view kWorktreesDir = ".korvat/worktrees";
inline constexpr std::string_view kBranchPrefix = "korvat/";
inline constexpr std::string_view kNoCommit =
    "Lanes start from a commit. Make a first commit, then try again.";
inline constexpr std::string_view kAlreadyExists = " already exists";
inline constexpr std::string_view kNotAWorktree =
    "That folder isn't one of this repository's worktrees";
inline constexpr std::string_view kUncommitted = "Uncommitted changes";
inline constexpr std::string_view kNotALaneBranch = "That isn't a worktree's branch";
inline constexpr std::string_view kNotACommit = "That isn't a commit";
// After ".korvat" or ".korvat/worktrees" when a link or a file stands there.
inline constexpr std::string_view kNotARealFolder =
    " must be a folder of the repository itself, not a link or a file";
// Seconds without activity before a merged lane is offered for sweeping.
inline constexpr uint64_t kIdleSeconds = 8 * 86400;

// The folders of the repository a request's root lies in.
struct LaneRepo {
  std::string top;         // the checkout holding root (a lane's own folder inside a lane)
  std::string main;        // the main worktree
  std::string common_dir;  // the git folder shared by all worktrees
};

tl::expected<LaneRepo, rpc::RpcError> open_repo(const std::string& root);

// A hardened run that must succeed, its output untrimmed; git's failure
// message otherwise.
tl::expected<gitops::CapturedRun, rpc::RpcError> run_ok(const std::string& repo,
                                                        const std::vector<std::string>& args);

// One record of "worktree list --porcelain -z": its attributes
// ("worktree <path>", "branch <ref>", "locked", ...), each as git wrote it.
using WorktreeRecord = std::vector<std::string_view>;

// The records of that list. Attributes end in NUL and a record ends with an
// empty one, so paths come whole, line feeds and all; the form without -z
// writes them unquoted, one a line.
std::vector<WorktreeRecord> worktree_records(std::string_view list);

// The first attribute of `record` that begins with `prefix`, without it.
std::optional<std::string_view> field(const WorktreeRecord& record, std::string_view prefix);

// The checked-out commit's id; nullopt without a commit or when git fails.
std::optional<std::string> has_head(const std::string& folder);

// `next` when present and different from `old`.
std::optional<std::string> keep_unless_equal(const std::optional<std::string>& next,
                                             const std::optional<std::string>& old);

tl::expected<rpc::LaneCreated, rpc::RpcError> lane_create(const rpc::LaneCreate& p);
tl::expected<void, rpc::RpcError> lane_remove(const rpc::LaneRemove& p);
tl::expected<rpc::LaneMerged, rpc::RpcError> lane_merge(const rpc::LaneMerge& p);
tl::expected<std::vector<rpc::DiffEntry>, rpc::RpcError> lane_diff(const rpc::LaneDiff& p,
                                                                   const DiffSettings& settings);
tl::expected<std::vector<rpc::LaneInfo>, rpc::RpcError> lane_sweep(const rpc::GitRoot& p);

// The most patch text a lane.diff answer carries, when the daemon is given
// a lower one (a decimal count of bytes, above zero); otherwise kPatchTotal.
inline constexpr const char* kPatchTotalVariable = "KORVAT_HOST_LANE_DIFF_PATCH_TOTAL";
size_t patch_total_setting(const char* value);

void register_methods(dispatch::Table& table);

}  // namespace korvat::lanes
