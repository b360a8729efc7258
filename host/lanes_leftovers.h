// What a lane.create or lane.remove that was stopped at its limit leaves
// behind, and the lane folders, which are deleted only beneath the main
// worktree's ".korvat/worktrees" reached without a link.
#pragma once

#include <string>
#include <tl/expected.hpp>

#include "core/sys/fd.h"
#include "host/lanes.h"
#include "host/rpc.h"

namespace korvat::lanes {

// The worktrees folder of the main worktree `main`, each of ".korvat" and
// "worktrees" opened from the one above without following a link (and
// made first when `make` says so): a link there could carry a whole
// checkout, or a deletion, out of the repository.
tl::expected<sys::UniqueFd, rpc::RpcError> open_worktrees_folder(const std::string& main,
                                                                 bool make);

// Takes back what a `worktree add` of the lane folder `folder` on a new
// `branch` at `base`, stopped at its limit, made: the folder, git's record
// of it (locked while it was being made) and the branch, so the same lane
// can be made again. The branch goes only while it still points at `base`.
// Best effort: what can't be taken back stays.
void take_back_create(const LaneRepo& repo, const std::string& folder, const std::string& branch,
                      const std::string& base);

// Finishes the removal of the lane folder `folder` (canonical, directly in
// the worktrees folder) when an earlier one was stopped half-way: its
// ".git" is gone, so git no longer takes it for a worktree, and git's
// record of it, left unlocked, is what shows a removal had begun (without
// `force`, nothing else does). The rest of the folder is deleted and the
// record pruned. False: not such a leftover, and nothing was done.
tl::expected<bool, rpc::RpcError> finish_stopped_removal(const LaneRepo& repo,
                                                         const std::string& folder, bool force);

}  // namespace korvat::lanes
