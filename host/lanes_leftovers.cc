#include "host/lanes_leftovers.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>

#include "core/files/write.h"
#include "host/gitops.h"

namespace korvat::lanes {
namespace {

using rpc::RpcError;
using rpc::RpcErrorKind;

template <class T>
using Result = tl::expected<T, RpcError>;

std::string last_name(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Deletes the lane folder `folder` from the worktrees folder of `main`: the
// entry of that name there, and only when it is the very folder `folder`
// leads to (no link in its place). A folder already gone is no error.
Result<void> delete_lane_folder(const std::string& main, const std::string& folder) {
  struct stat target;
  if (::stat(folder.c_str(), &target) != 0) return {};
  auto worktrees = open_worktrees_folder(main, false);
  if (!worktrees) return tl::unexpected(worktrees.error());
  const std::string name = last_name(folder);
  struct stat entry;
  if (::fstatat(worktrees->get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return tl::unexpected(RpcError::from_io(sys::IoError::last()));
  }
  if (!S_ISDIR(entry.st_mode) || entry.st_dev != target.st_dev || entry.st_ino != target.st_ino) {
    return tl::unexpected(RpcError::handler(RpcErrorKind::PathEscape, std::string(kNotAWorktree)));
  }
  auto deleted = files::delete_entry_at(worktrees->get(), name);
  if (!deleted) return tl::unexpected(RpcError::from_io(deleted.error().io));
  return {};
}

struct Record {
  bool locked = false;
};

// Git's record of the worktree at `folder` (its path byte for byte as git
// lists it), or nullopt when git keeps none.
Result<std::optional<Record>> worktree_record(const std::string& main, const std::string& folder) {
  auto run = run_ok(main, {"worktree", "list", "--porcelain", "-z"});
  if (!run) return tl::unexpected(run.error());
  for (const auto& record : worktree_records(run->out)) {
    if (field(record, "worktree ") != folder) continue;
    const bool locked = std::any_of(record.begin(), record.end(), [](std::string_view a) {
      return a == "locked" || a.substr(0, 7) == "locked ";
    });
    return Record{locked};
  }
  return std::nullopt;
}

}  // namespace

tl::expected<sys::UniqueFd, rpc::RpcError> open_worktrees_folder(const std::string& main,
                                                                 bool make) {
  sys::UniqueFd at(::open(main.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!at) return tl::unexpected(RpcError::from_io(sys::IoError::last()));
  std::string shown;
  std::string_view rest = kWorktreesDir;
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string name(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    shown += shown.empty() ? name : "/" + name;
    if (make && ::mkdirat(at.get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
      return tl::unexpected(RpcError::from_io(sys::IoError::last()));
    }
    sys::UniqueFd next(
        ::openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      if (errno == ELOOP || errno == ENOTDIR) {
        return tl::unexpected(
            RpcError::handler(RpcErrorKind::Io, shown + std::string(kNotARealFolder)));
      }
      return tl::unexpected(RpcError::from_io(sys::IoError::last()));
    }
    at = std::move(next);
  }
  return at;
}

void take_back_create(const LaneRepo& repo, const std::string& folder, const std::string& branch,
                      const std::string& base) {
  // Git takes back its own when it is given the time; killed, it leaves the
  // folder, a record locked as "initializing" that no prune removes, and
  // the branch, which would make the next lane of this name another one.
  (void)delete_lane_folder(repo.main, folder);
  (void)gitops::git_command(repo.main, {"worktree", "unlock", folder});
  (void)gitops::git_command(repo.main, {"worktree", "prune"});
  (void)gitops::git_command(repo.main, {"update-ref", "-d", "refs/heads/" + branch, base});
}

tl::expected<bool, rpc::RpcError> finish_stopped_removal(const LaneRepo& repo,
                                                         const std::string& folder, bool force) {
  struct stat st;
  if (::lstat((folder + "/.git").c_str(), &st) == 0 || errno != ENOENT) return false;
  auto record = worktree_record(repo.main, folder);
  if (!record) return tl::unexpected(record.error());
  // A locked worktree is one the user keeps: git's own refusal says so.
  if (*record ? (*record)->locked : !force) return false;
  if (auto deleted = delete_lane_folder(repo.main, folder); !deleted) {
    return tl::unexpected(deleted.error());
  }
  auto pruned = gitops::run_git(repo.main, {"worktree", "prune"});
  if (!pruned) return tl::unexpected(pruned.error());
  return true;
}

}  // namespace korvat::lanes
