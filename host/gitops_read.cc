#include "core/text/utf8.h"
#include "host/dispatch.h"
#include "host/gitops.h"
#include "host/gitops_handlers.h"
#include "host/gitops_parse.h"

namespace korvat::gitops {
namespace {

// The top folder of the repository holding `root`, or "Not a git repository".
Result<std::string> require_repo(const std::string& root) {
  auto top = repo_toplevel(root);
  if (!top) return tl::unexpected(top.error());
  if (!*top) return tl::unexpected(not_a_repository_error());
  return **top;
}

const rpc::StatusEntry* find_entry(const std::vector<rpc::StatusEntry>& list,
                                   const std::string& path) {
  for (const auto& e : list) {
    if (e.path == path) return &e;
  }
  return nullptr;
}

// git.status's answer: the status, with a top folder the answer can carry.
// The status of a folder whose path isn't UTF-8 is still read within the
// daemon (git.op needs it), by its exact path.
Result<std::optional<rpc::RepoStatus>> status_answer(const std::string& root) {
  auto status = handle_git_status(root);
  if (!status || !*status) return status;
  auto top = answer_path(std::move((*status)->top));
  if (!top) return tl::unexpected(top.error());
  (*status)->top = std::move(*top);
  return status;
}

}  // namespace

Result<std::optional<rpc::RepoStatus>> handle_git_status(const std::string& root) {
  auto top = repo_toplevel(root);
  if (!top) return tl::unexpected(top.error());
  if (!*top) return std::nullopt;
  auto run =
      git_command(**top, {"status", "--porcelain=v2", "-z", "--branch", "--untracked-files=all"});
  if (!run) return tl::unexpected(run.error());
  if (!run->ok()) return tl::unexpected(failure_error(*run));
  return rpc::RepoStatus{parse_status(run->out), **top};
}

Result<std::vector<rpc::BranchEntry>> handle_git_branches(const std::string& root) {
  auto top = require_repo(root);
  if (!top) return tl::unexpected(top.error());
  auto run = git_command(
      *top, {"for-each-ref",
             "--format=%(refname)%00%(HEAD)%00%(upstream:short)%00%(upstream:track,nobracket)",
             "refs/heads", "refs/remotes"});
  if (!run) return tl::unexpected(run.error());
  if (!run->ok()) return tl::unexpected(failure_error(*run));
  return parse_branches(text::decode_lossy(run->out));
}

Result<rpc::DiffEntry> handle_git_diff(const std::string& root, const std::string& path,
                                       bool staged) {
  if (!is_repo_path(path)) return tl::unexpected(not_in_repo_error());
  auto top = require_repo(root);
  if (!top) return tl::unexpected(top.error());
  auto status = handle_git_status(*top);
  if (!status) return tl::unexpected(status.error());
  const rpc::StatusEntry* entry = nullptr;
  if (*status)
    entry = find_entry(staged ? (*status)->status.staged : (*status)->status.unstaged, path);

  std::vector<std::string> args;
  if (entry && entry->change == rpc::ChangeKind::Untracked) {
    args = {"diff", "--no-index", "--", "/dev/null", path};
  } else if (staged) {
    args = {"diff", "--cached", "-M", "--"};
    // With both names git sees the rename; with the new one alone it
    // would show a whole-file addition.
    if (entry && entry->old_path) args.push_back(*entry->old_path);
    args.push_back(path);
  } else {
    args = {"diff", "--", path};
  }
  // git is ended once it has written what the entry needs, so a huge file
  // costs neither its size in memory nor the time to write it all out.
  auto run = git_command(*top, args, Limit::Read, {.cap = kPatchKeep, .stop = true});
  if (!run) return tl::unexpected(run.error());
  if (!diff_succeeded(*run)) return tl::unexpected(failure_error(*run));
  return parse_patch(path, run->out, entry ? std::optional(entry->change) : std::nullopt,
                     entry ? entry->old_path : std::nullopt);
}

void register_methods(dispatch::Table& table) {
  using dispatch::Runs;
  table.add<rpc::GitRoot>("git.status", Runs::CallThread,
                          [](const rpc::GitRoot& p) { return status_answer(p.root); });
  table.add<rpc::GitRoot>("git.branches", Runs::CallThread,
                          [](const rpc::GitRoot& p) { return handle_git_branches(p.root); });
  table.add<rpc::GitDiff>("git.diff", Runs::CallThread, [](const rpc::GitDiff& p) {
    return handle_git_diff(p.root, p.path, p.staged);
  });
  table.add<rpc::GitOp>("git.op", Runs::CallThread, handle_git_op);
}

}  // namespace korvat::gitops
