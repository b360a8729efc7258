#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "core/files/beneath.h"
#include "core/files/walk.h"
#include "core/files/write.h"
#include "core/text/utf8.h"
#include "host/gitops.h"
#include "host/gitops_handlers.h"
#include "host/gitops_parse.h"

namespace korvat::gitops {
namespace {

using rpc::GitOpKind;
using Null = std::optional<std::string>;

rpc::RpcError invalid(std::string message) {
  return rpc::RpcError::handler(rpc::RpcErrorKind::Invalid, std::move(message));
}

Result<Null> done(Result<void> r) {
  if (!r) return tl::unexpected(r.error());
  return Null();
}

// The end of the refusal to discard an untracked entry that is a
// repository of its own; the entry's path comes first.
constexpr std::string_view kOwnRepository =
    " holds a git repository of its own. Delete it from a terminal on the host if you mean to.";

// Whether the entry `name` of the folder `dfd` is named ".git" or is a
// folder holding such an entry at any depth: a repository of its own (or a
// worktree's link to one), whose history may exist nowhere else. Nothing is
// followed through a link. An error: a folder that couldn't be read.
sys::IoResult<bool> holds_repository(int dfd, const std::string& name) {
  if (name == ".git") return true;
  sys::UniqueFd fd(
      ::openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOTDIR || errno == ELOOP || errno == ENOENT) return false;
    return tl::unexpected(sys::IoError::last());
  }
  auto items = files::read_dir_at(fd.get());
  if (!items) return tl::unexpected(items.error());
  std::vector<std::string> folders;
  for (auto& item : *items) {
    if (item.name == ".git") return true;
    if (item.type == DT_DIR || item.type == DT_UNKNOWN) folders.push_back(std::move(item.name));
  }
  for (const auto& child : folders) {
    auto inside = holds_repository(fd.get(), child);
    if (!inside || *inside) return inside;
  }
  return false;
}

// Refuses an untracked entry that is, or holds, a repository of its own.
Result<void> refuse_repository(const files::EntryAt& at, const std::string& path) {
  auto holds = holds_repository(at.dir.get(), at.name);
  if (!holds) return tl::unexpected(rpc::RpcError::from_io(holds.error()));
  if (*holds) return tl::unexpected(invalid(path + std::string(kOwnRepository)));
  return {};
}

// Deletes an untracked entry: the path is resolved beneath the top folder,
// never through a link that leaves it, and a link is removed as a link.
Result<void> delete_untracked(const files::RootDir& top, const std::string& path) {
  auto at = top.parent(path);
  if (!at) return tl::unexpected(not_in_repo_error());
  struct stat st;
  if (::fstatat(at->dir.get(), at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return {};  // already gone
  }
  // Looked at again here: the entry may have changed since the first look.
  if (auto kept = refuse_repository(*at, path); !kept) return kept;
  auto removed = files::delete_entry(top, path);
  if (removed || removed.error().kind == files::FilesError::Kind::NotFound) return {};
  if (removed.error().kind == files::FilesError::Kind::Path) {
    return tl::unexpected(not_in_repo_error());
  }
  return tl::unexpected(rpc::RpcError::from_io(removed.error().io));
}

const rpc::StatusEntry* unstaged_entry(const rpc::RepoSummary& status, const std::string& path) {
  auto it = std::find_if(status.unstaged.begin(), status.unstaged.end(),
                         [&](const rpc::StatusEntry& e) { return e.path == path; });
  return it == status.unstaged.end() ? nullptr : &*it;
}

// What a discard does, worked out before anything changes: the untracked
// entries it deletes, in order; the tracked paths it then restores; and the
// refusal that ends it after the deletions before it, if one does.
struct DiscardPlan {
  std::vector<std::string> untracked;
  std::vector<std::string> restore;
  std::optional<rpc::RpcError> stop;
};

DiscardPlan plan_discard(const rpc::RepoSummary& status, const std::vector<std::string>& paths) {
  DiscardPlan plan;
  for (const auto& path : paths) {
    if (!is_repo_path(path)) {
      plan.stop = not_in_repo_error();
      break;
    }
    const rpc::StatusEntry* entry = unstaged_entry(status, path);
    if (!entry) continue;
    if (entry->change == rpc::ChangeKind::Untracked) {
      plan.untracked.push_back(path);
    } else if (entry->change == rpc::ChangeKind::Conflicted) {
      plan.stop = invalid("Resolve the conflict in " + path + " first");
      break;
    } else {
      plan.restore.push_back(path);
    }
  }
  return plan;
}

// Before anything is deleted: every untracked entry the discard would reach
// is checked for a repository of its own, so a refusal leaves every entry in
// place.
Result<void> check_untracked(const files::RootDir& top, const std::vector<std::string>& untracked) {
  for (const auto& path : untracked) {
    auto at = top.parent(path);
    if (!at) return {};  // refused in its turn
    if (auto kept = refuse_repository(*at, path); !kept) return kept;
  }
  return {};
}

// The refusal to restore a tracked path over an entry git doesn't track:
// the entry comes first, then these, with the path between them.
constexpr std::string_view kInTheWay = " isn't tracked, and discarding ";
constexpr std::string_view kInTheWayEnd =
    " would delete it. Delete it from a terminal on the host if you mean to.";

rpc::RpcError in_the_way(const std::string& entry, const std::string& path) {
  return invalid(entry + std::string(kInTheWay) + path + std::string(kInTheWayEnd));
}

// The entries the discard deletes itself before git restores anything: what
// lies at or under them is no loss to a restore.
class DeletedFirst {
 public:
  explicit DeletedFirst(const std::vector<std::string>& untracked) {
    for (std::string_view path : untracked) {
      while (!path.empty() && path.back() == '/') path.remove_suffix(1);
      paths_.emplace(path);
    }
  }
  bool covers(std::string_view rel) const {
    for (;;) {
      if (paths_.find(rel) != paths_.end()) return true;
      const size_t slash = rel.rfind('/');
      if (slash == std::string_view::npos) return false;
      rel = rel.substr(0, slash);
    }
  }

 private:
  std::set<std::string, std::less<>> paths_;
};

// Whether the folder `fd`, at `rel`, holds anything but folders that the
// discard doesn't delete first: git removes a folder standing where it
// restores a file with everything in it. Nothing is followed through a link.
sys::IoResult<bool> holds_kept_entries(int fd, const std::string& rel, const DeletedFirst& first) {
  auto items = files::read_dir_at(fd);
  if (!items) return tl::unexpected(items.error());
  std::vector<std::string> folders;
  for (auto& item : *items) {
    if (first.covers(rel + "/" + item.name)) continue;
    if (item.type != DT_DIR && item.type != DT_UNKNOWN) return true;
    folders.push_back(std::move(item.name));
  }
  for (const auto& name : folders) {
    sys::UniqueFd inner(
        ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!inner) {
      if (errno == ENOENT) continue;
      if (errno == ENOTDIR || errno == ELOOP) return true;
      return tl::unexpected(sys::IoError::last());
    }
    auto kept = holds_kept_entries(inner.get(), rel + "/" + name, first);
    if (!kept || *kept) return kept;
  }
  return false;
}

// A folder standing at a tracked path, opened where it was found.
struct FolderAt {
  std::string path;
  sys::UniqueFd fd;
};

// Looks at what stands on the way to the tracked path `path`, each name
// beneath the one before it and none followed: git replaces anything but a
// folder there (a file, a link) with a folder, and that entry can't be
// tracked, since git tracks a path inside it. A folder at the path itself
// goes to `folders`: git deletes it unless the index holds a submodule
// there. Anything at the path that is no folder is the path's own change.
Result<void> look_on_the_way(int root, const std::string& path, const DeletedFirst& first,
                             std::vector<FolderAt>& folders) {
  sys::UniqueFd held;
  int dir = root;
  size_t from = 0;
  for (size_t slash; (slash = path.find('/', from)) != std::string::npos; from = slash + 1) {
    const std::string name = path.substr(from, slash - from);
    sys::UniqueFd next(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!next) {
      if (errno == ENOENT) return {};  // git makes the folders
      return tl::unexpected(rpc::RpcError::from_io(sys::IoError::last()));
    }
    if (::fstat(next.get(), &st) != 0) {
      return tl::unexpected(rpc::RpcError::from_io(sys::IoError::last()));
    }
    if (!S_ISDIR(st.st_mode)) {
      const std::string entry = path.substr(0, slash);
      if (first.covers(entry)) return {};
      return tl::unexpected(in_the_way(entry, path));
    }
    held = std::move(next);
    dir = held.get();
  }
  const std::string name = path.substr(from);
  // A non-folder at the path itself is that path's own change.
  sys::UniqueFd fd(
      ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return {};
    return tl::unexpected(rpc::RpcError::from_io(sys::IoError::last()));
  }
  folders.push_back({path, std::move(fd)});
  return {};
}

// The paths among `paths` that the index holds as submodules.
Result<std::set<std::string>> submodules_among(const std::string& top,
                                               const std::vector<std::string>& paths) {
  std::vector<std::string> args = {"ls-files", "--stage", "-z", "--"};
  args.insert(args.end(), paths.begin(), paths.end());
  auto run = git_command(top, args);
  if (!run) return tl::unexpected(run.error());
  if (!run->ok()) return tl::unexpected(failure_error(*run));
  std::set<std::string> found;
  for (std::string_view path : gitlink_paths(run->out)) found.emplace(path);
  return found;
}

// Before anything changes: restoring the tracked paths must delete nothing
// git doesn't track, unless the discard deletes it itself first. Git is
// then given the paths by name, so an entry swapped in after this look is
// beyond it.
Result<void> check_restore(const files::RootDir& root, const std::string& top,
                           const DiscardPlan& plan) {
  const DeletedFirst first(plan.untracked);
  std::vector<FolderAt> folders;
  for (const auto& path : plan.restore) {
    if (auto looked = look_on_the_way(root.fd(), path, first, folders); !looked) return looked;
  }
  if (folders.empty()) return {};
  std::vector<std::string> paths;
  for (const auto& f : folders) paths.push_back(f.path);
  auto submodules = submodules_among(top, paths);
  if (!submodules) return tl::unexpected(submodules.error());
  for (const auto& f : folders) {
    if (submodules->count(f.path)) continue;
    auto kept = holds_kept_entries(f.fd.get(), f.path, first);
    if (!kept) return tl::unexpected(rpc::RpcError::from_io(kept.error()));
    if (*kept) return tl::unexpected(in_the_way(f.path + "/", f.path));
  }
  return {};
}

Result<Null> discard(const std::string& top, const rpc::RepoSummary& status,
                     const std::vector<std::string>& paths) {
  DiscardPlan plan = plan_discard(status, paths);
  const bool restores = !plan.stop && !plan.restore.empty();
  if (!plan.untracked.empty() || restores) {
    auto root = files::RootDir::open(top);
    if (!root) return tl::unexpected(not_in_repo_error());
    if (auto checked = check_untracked(*root, plan.untracked); !checked) {
      return tl::unexpected(checked.error());
    }
    if (restores) {
      if (auto checked = check_restore(*root, top, plan); !checked) {
        return tl::unexpected(checked.error());
      }
    }
    for (const auto& path : plan.untracked) {
      auto deleted = delete_untracked(*root, path);
      if (!deleted) return tl::unexpected(deleted.error());
    }
  }
  if (plan.stop) return tl::unexpected(std::move(*plan.stop));
  if (plan.restore.empty()) return Null();
  return done(run_git_paths(top, {"restore", "--worktree"}, plan.restore, Limit::Change));
}

Result<Null> commit(const std::string& top, const std::optional<std::string>& message) {
  const std::string text = message.value_or("");
  if (text.find('\0') != std::string::npos || text::is_blank(text)) {
    return tl::unexpected(invalid("Write a commit message first"));
  }
  auto made = run_git_paths(top, {"commit", "-F", "-"}, {}, Limit::Change, text);
  if (!made) return tl::unexpected(made.error());
  auto head = git_command(top, {"rev-parse", "HEAD"});
  if (!head) return tl::unexpected(head.error());
  return Null(trimmed_stdout(head->out));
}

Result<Null> push(const std::string& top, const rpc::RepoSummary& status, bool publish) {
  if (status.no_commits) return tl::unexpected(invalid("Commit something before pushing"));
  if (!status.branch) return tl::unexpected(invalid("Switch to a branch before pushing"));
  if (status.upstream) return done(run_remote(top, "Push", {"push"}));
  if (!publish) return tl::unexpected(invalid("This branch isn't published yet"));
  auto remote = pick_publish_remote(top);
  if (!remote) return tl::unexpected(remote.error());
  return done(
      run_remote(top, "Publish", {"push", "-u", *remote, "HEAD:refs/heads/" + *status.branch}));
}

Result<Null> pull(const std::string& top, const rpc::RepoSummary& status) {
  if (!status.upstream) return tl::unexpected(invalid("This branch has no upstream to pull from"));
  return done(run_remote(top, "Pull", {"pull", "--no-edit"}));
}

Result<Null> switch_branch(const std::string& top, const std::optional<std::string>& branch) {
  const std::string name = branch.value_or("");
  auto branches = handle_git_branches(top);
  if (!branches) return tl::unexpected(branches.error());
  auto it = std::find_if(branches->begin(), branches->end(),
                         [&](const rpc::BranchEntry& b) { return b.name == name; });
  if (it == branches->end()) return tl::unexpected(invalid("There's no branch named " + name));
  // "--" keeps a branch named like an option (git allows "--orphan=x") a name.
  std::vector<std::string> args = {"switch"};
  if (it->remote) args.push_back("--track");
  args.insert(args.end(), {"--", name});
  auto switched = run_git_paths_captured(top, args, {}, Limit::Change);
  if (!switched) return tl::unexpected(switched.error());
  if (!switched->ok()) return tl::unexpected(switch_error(change_error(*switched), switched->err));
  return Null();
}

Result<Null> create_branch(const std::string& top, const rpc::RepoSummary& status,
                           const std::optional<std::string>& branch) {
  const std::string raw = branch.value_or("");
  const std::string name(text::trim_white_space(raw));
  const auto refused = [] { return tl::unexpected(invalid("That isn't a valid branch name")); };
  if (name.empty() || name[0] == '-' || name.find('\0') != std::string::npos) return refused();
  auto check = git_command(top, {"check-ref-format", "--branch", name});
  if (!check) return tl::unexpected(check.error());
  if (!check->ok()) return refused();
  auto branches = handle_git_branches(top);
  if (!branches) return tl::unexpected(branches.error());
  if (is_local_branch(*branches, name)) {
    return tl::unexpected(invalid("A branch named " + name + " already exists"));
  }
  if (status.no_commits) {
    return done(
        run_git_paths(top, {"symbolic-ref", "HEAD", "refs/heads/" + name}, {}, Limit::Change));
  }
  return done(run_git_paths(top, {"switch", "-c", name}, {}, Limit::Change));
}

bool needs_status(GitOpKind op) { return op != GitOpKind::Stage && op != GitOpKind::Commit; }

}  // namespace

Result<std::optional<std::string>> handle_git_op(const rpc::GitOp& op) {
  auto top_found = repo_toplevel(op.root);
  if (!top_found) return tl::unexpected(top_found.error());
  if (!*top_found) return tl::unexpected(not_a_repository_error());
  const std::string top = **top_found;
  rpc::RepoSummary status;
  if (needs_status(op.op)) {
    auto read = handle_git_status(top);
    if (!read) return tl::unexpected(read.error());
    if (!*read) return tl::unexpected(not_a_repository_error());
    status = std::move((*read)->status);
  }
  switch (op.op) {
    // Changes the user asked for, as long as the files take (a clean filter
    // over large files, a huge add): the change limit.
    case GitOpKind::Stage:
      return done(run_git_paths(top, {"add", "-A"}, op.paths, Limit::Change));
    case GitOpKind::Unstage:
      if (status.no_commits)
        return done(run_git_paths(top, {"rm", "--cached", "-r", "-q"}, op.paths, Limit::Change));
      return done(run_git_paths(top, {"restore", "--staged"}, op.paths, Limit::Change));
    case GitOpKind::Discard:
      return discard(top, status, op.paths);
    case GitOpKind::Commit:
      return commit(top, op.message);
    case GitOpKind::Push:
      return push(top, status, false);
    case GitOpKind::Publish:
      return push(top, status, true);
    case GitOpKind::Pull:
      return pull(top, status);
    case GitOpKind::Switch:
      return switch_branch(top, op.branch);
    case GitOpKind::CreateBranch:
      return create_branch(top, status, op.branch);
  }
  return tl::unexpected(invalid("Unknown operation"));
}

Result<std::string> pick_publish_remote(const std::string& top) {
  auto run = git_command(top, {"remote"});
  if (!run) return tl::unexpected(run.error());
  auto remotes = remote_lines(text::decode_lossy(run->out));
  if (remotes.empty())
    return tl::unexpected(invalid("This repository has no remote to publish to"));
  if (std::find(remotes.begin(), remotes.end(), "origin") != remotes.end())
    return std::string("origin");
  if (remotes.size() == 1) return remotes[0];
  return tl::unexpected(invalid(
      "This repository has several remotes; publish from a terminal on the host to choose one"));
}

std::vector<std::string> remote_lines(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& line : output_lines(text)) {
    std::string_view t = text::trim_white_space(line);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

bool is_local_branch(const std::vector<rpc::BranchEntry>& branches, std::string_view name) {
  return std::any_of(branches.begin(), branches.end(),
                     [&](const rpc::BranchEntry& b) { return !b.remote && b.name == name; });
}

rpc::RpcError switch_error(rpc::RpcError error, std::string_view err) {
  if (err.find("would be overwritten") == std::string_view::npos &&
      error.message.find("would be overwritten") == std::string::npos) {
    return error;
  }
  return invalid("Your changes would be overwritten by switching. Commit or stash them first.");
}

}  // namespace korvat::gitops
