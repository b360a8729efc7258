// The git methods of the host: git.status, git.branches and git.diff read a
// repository through hardened runs; git.op makes the changes the user asks
// for, with the repository's own hooks and credentials.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "host/rpc.h"
#include "host/rpc_params.h"
#include "host/rpc_results.h"

namespace korvat::dispatch {
class Table;
}

namespace korvat::gitops {

template <class T>
using Result = tl::expected<T, rpc::RpcError>;

// The repository's top folder and status; nullopt outside a repository.
Result<std::optional<rpc::RepoStatus>> handle_git_status(const std::string& root);

// Local branches, then remote-tracking branches no local branch stands for.
Result<std::vector<rpc::BranchEntry>> handle_git_branches(const std::string& root);

// One file's diff: the working tree against the index, or with `staged` the
// index against HEAD; an untracked file against nothing.
Result<rpc::DiffEntry> handle_git_diff(const std::string& root, const std::string& path,
                                       bool staged);

// Stage, unstage, discard, commit, push, publish, pull, switch, create a
// branch. A commit answers with the new commit's id; the others with null.
Result<std::optional<std::string>> handle_git_op(const rpc::GitOp& op);

// The remote a first push goes to: "origin", or the only one there is.
Result<std::string> pick_publish_remote(const std::string& top);

// The non-empty trimmed lines of a text.
std::vector<std::string> remote_lines(std::string_view text);

bool is_local_branch(const std::vector<rpc::BranchEntry>& branches, std::string_view name);

// A switch refused because local changes are in the way gets a message
// saying what to do; other errors pass unchanged. `err` is git's whole error
// output: the files it lists push the telling line out of the error's
// message as soon as two are in the way.
rpc::RpcError switch_error(rpc::RpcError error, std::string_view err);

// git.status, git.branches, git.diff and git.op.
void register_methods(dispatch::Table& table);

}  // namespace korvat::gitops
