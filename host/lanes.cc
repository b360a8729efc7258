/*
 * Makes, removes, merges, diffs and sweeps lanes, which are git worktrees directly inside one
 * folder of the main worktree, each on a branch with a fixed prefix. The handlers run git and
 * parse its output; all but the diff begin with open_repo, which finds the top folder, the main
 * worktree and the shared git folder. No lane state is held between calls, so names, branches and
 * activity are read again from git and the disk. Failures travel back as RpcError in a Result, and
 * register_methods puts the handlers in the dispatch table.
 */
#include "host/lanes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <set>

#include "core/lanes/exclude.h"
#include "core/lanes/slug.h"
#include "core/sys/fd.h"
#include "core/text/utf8.h"
#include "host/daemon.h"
#include "host/dispatch.h"
#include "host/gitops.h"
#include "host/gitops_handlers.h"
#include "host/gitops_hardened.h"
#include "host/lanes_diff.h"
#include "host/lanes_leftovers.h"
#include "host/paths.h"

namespace korvat::lanes {
namespace {

using rpc::RpcError;
using rpc::RpcErrorKind;

template <class T>
using Result = tl::expected<T, RpcError>;

RpcError error(RpcErrorKind kind, std::string_view message) {
  return RpcError::handler(kind, std::string(message));
}

// Drops the error, so it suits only places where the fallback is a full answer. The fallback is
// built by the caller even when it isn't used.
template <class T, class E>
T or_default(tl::expected<T, E> result, T fallback) {
  return result ? std::move(*result) : std::move(fallback);
}

// realpath(3), as a result.
tl::expected<std::string, int> canonical(const std::string& path) {
  // Given a null buffer, realpath allocates one, which has to be freed here. A path that doesn't
  // exist fails with ENOENT.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return tl::unexpected(errno);
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// Starts from the main worktree, not the top folder, so a call made from inside a lane finds the
// same folder.
std::string worktrees_folder(const LaneRepo& repo) {
  return repo.main + "/" + std::string(kWorktreesDir);
}

// A path's parts, the way a path compares: empty and "." parts dropped.
struct PathParts {
  // Kept apart because the empty part before a leading slash is dropped: "/a/b" and "a/b" have the
  // same parts.
  bool absolute = false;
  // Views into the text given to path_parts, which must outlive them.
  std::vector<std::string_view> parts;
};

// "/a//./b/" gives an absolute path with the parts "a" and "b". A ".." part is kept, since text
// alone can't tell where it leads when links are involved.
PathParts path_parts(std::string_view path) {
  PathParts p;
  p.absolute = !path.empty() && path.front() == '/';
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") p.parts.push_back(part);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  }
  return p;
}

// True when `path` names an entry directly inside `folder`.
bool directly_inside(std::string_view path, std::string_view folder) {
  // Compares text only and never looks at the disk, so links must be resolved beforehand. With the
  // folder "/r/w", "/r/w/a" passes, while "/r/w", "/r/w/a/b" and "/r/w/.." don't.
  PathParts child = path_parts(path);
  PathParts parent = path_parts(folder);
  if (child.parts.empty() || child.parts.back() == "..") return false;
  child.parts.pop_back();
  return child.absolute == parent.absolute && child.parts == parent.parts;
}

bool exists_following_links(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// NUL-separated pieces of git's output, decoded; empty pieces kept.
std::vector<std::string> nul_pieces(std::string_view bytes) {
  std::vector<std::string> pieces;
  for (;;) {
    size_t nul = bytes.find('\0');
    pieces.push_back(text::decode_lossy(bytes.substr(0, nul)));
    // Output that ends in a NUL gives one last empty piece: "a\0b\0" becomes "a", "b" and "".
    // Callers have to skip it.
    if (nul == std::string_view::npos) return pieces;
    bytes.remove_prefix(nul + 1);
  }
}

// The tags whose full names begin with "refs/tags/<prefix>". A lane branch
// that shares its name with one of them is named by its full ref, since git
// would take the tag for a short name.
Result<std::set<std::string>> shadowing_tags(const std::string& repo, const std::string& prefix) {
  // Without wildcards, the pattern matches a whole ref name or a leading part of it that ends at a
  // slash. A full branch name thus finds its own tag, and a folder-like prefix finds the tags
  // below it.
  auto run = run_ok(repo, {"for-each-ref", "--format=%(refname)", "refs/tags/" + prefix});
  if (!run) return tl::unexpected(run.error());
  std::set<std::string> tags;
  for (auto& line : gitops::output_lines(run->out)) tags.insert(std::move(line));
  return tags;
}

std::string branch_ref(const std::string& branch, const std::set<std::string>& tags) {
  return tags.count("refs/tags/" + branch) ? "refs/heads/" + branch : branch;
}

// Names already used by lanes: branches under korvat/, entries of the
// worktrees folder and what the client adds.
Result<slug::TakenSet> taken_names(const LaneRepo& repo, const rpc::LaneCreate& p) {
  auto refs =
      gitops::run_git(repo.top, {"for-each-ref", "--format=%(refname:short)", "refs/heads/korvat"});
  if (!refs) return tl::unexpected(refs.error());
  slug::TakenSet taken;
  for (const auto& line : gitops::output_lines(*refs)) {
    if (line.substr(0, kBranchPrefix.size()) == kBranchPrefix) {
      // The set holds bare slugs, so the prefix is cut off to make branches comparable with folder
      // names.
      taken.insert(line.substr(kBranchPrefix.size()));
    }
  }
  // A folder that can't be opened, as before the first lane is made, adds no names. Any entry
  // counts, even one that git doesn't know as a worktree.
  if (DIR* d = ::opendir(worktrees_folder(repo).c_str())) {
    while (const dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name != "." && name != "..") taken.insert(text::decode_lossy(name));
    }
    ::closedir(d);
  }
  taken.insert(p.also_taken.begin(), p.also_taken.end());
  return taken;
}

bool is_commit_id(std::string_view base) {
  // The hex lengths of full SHA-1 and SHA-256 ids. Short ids, branch names and expressions such as
  // HEAD~1 are refused; whether the commit exists isn't checked here.
  if (base.size() != 40 && base.size() != 64) return false;
  for (char c : base) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Gives 0 for text it can't read, which newest_activity then treats as the oldest possible time. A
// trailing newline counts as unreadable, so the text must arrive trimmed.
uint64_t commit_time(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    // Tests for overflow before multiplying. The maximum is 18446744073709551615: with v at
    // 1844674407370955161 a next digit of 5 still passes, while 6 lowers the bound to
    // 1844674407370955160 and gives 0.
    if (v > (std::numeric_limits<uint64_t>::max() - (c - '0')) / 10) return 0;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

uint64_t now_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return s > 0 ? static_cast<uint64_t>(s) : 0;
}

// The newest of the branch's last commit and the lane's index and HEAD.
Result<uint64_t> newest_activity(const LaneRepo& repo, const std::string& ref,
                                 const std::string& lane_path) {
  auto log = gitops::run_git(repo.main, {"log", "-1", "--format=%ct", ref});
  if (!log) return tl::unexpected(log.error());
  uint64_t newest = commit_time(*log);
  // A linked worktree has an index and a HEAD of its own in a private git folder, so the lane is
  // asked for that folder and not for the shared one.
  auto git_dir = run_ok(lane_path, {"rev-parse", "--absolute-git-dir"});
  // A lane whose git folder can't be found is judged by its last commit alone.
  if (!git_dir) return newest;
  const std::string dir = gitops::printed_path(git_dir->out);
  // Staging rewrites the index and switching branches rewrites HEAD, so their times show work that
  // no commit records yet.
  for (const char* name : {"/index", "/HEAD"}) {
    struct stat st;
    if (::stat((dir + name).c_str(), &st) == 0 && st.st_mtim.tv_sec > 0) {
      newest = std::max(newest, static_cast<uint64_t>(st.st_mtim.tv_sec));
    }
  }
  return newest;
}

}  // namespace

// Turns both a run that couldn't be made and a failing exit code into an error. Callers for whom a
// failing exit is an answer, such as has_head, use git_command directly.
Result<gitops::CapturedRun> run_ok(const std::string& repo, const std::vector<std::string>& args) {
  auto run = gitops::git_command(repo, args);
  if (!run) return tl::unexpected(run.error());
  if (!run->ok()) return tl::unexpected(gitops::failure_error(*run));
  return run;
}

// With -z each attribute ends in a NUL and each record in one more: "worktree /r\0HEAD
// x\0\0worktree /s\0\0" gives two records, of two attributes and one. The records are views into
// `list`, so the output must outlive them.
std::vector<WorktreeRecord> worktree_records(std::string_view list) {
  std::vector<WorktreeRecord> records(1);
  while (!list.empty()) {
    const size_t nul = list.find('\0');
    const std::string_view attribute = list.substr(0, nul);
    if (!attribute.empty()) {
      records.back().push_back(attribute);
    } else if (!records.back().empty()) {
      records.emplace_back();
    }
    if (nul == std::string_view::npos) break;
    list.remove_prefix(nul + 1);
  }
  // The record opened after the last separator stays empty and is dropped; empty input therefore
  // gives no records.
  if (records.back().empty()) records.pop_back();
  return records;
}

// The prefix includes the space after the key, so "worktree " turns "worktree /r" into "/r". The
// first match wins, and the result is a view into the record's text.
std::optional<std::string_view> field(const WorktreeRecord& record, std::string_view prefix) {
  for (std::string_view attribute : record) {
    if (attribute.substr(0, prefix.size()) == prefix) return attribute.substr(prefix.size());
  }
  return std::nullopt;
}

std::optional<std::string> keep_unless_equal(const std::optional<std::string>& next,
                                             const std::optional<std::string>& old) {
  if (next && next != old) return next;
  return std::nullopt;
}

// A repository without commits and a git run that failed both give nullopt; callers can't tell
// them apart.
std::optional<std::string> has_head(const std::string& folder) {
  auto run = gitops::git_command(folder, {"rev-parse", "--verify", "-q", "HEAD"});
  if (!run || !run->ok()) return std::nullopt;
  std::string id = gitops::trimmed_stdout(run->out);
  if (id.empty()) return std::nullopt;
  return id;
}

Result<LaneRepo> open_repo(const std::string& root) {
  auto top = gitops::repo_toplevel(root);
  if (!top) return tl::unexpected(top.error());
  // Two layers: an error means the lookup failed, an empty value that `root` lies in no
  // repository.
  if (!*top) return tl::unexpected(gitops::not_a_repository_error());
  LaneRepo repo;
  repo.top = std::move(**top);
  // git may print this folder relative to where it runs, hence the absolute format.
  auto common = run_ok(repo.top, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
  if (!common) return tl::unexpected(common.error());
  repo.common_dir = gitops::printed_path(common->out);
  auto list = run_ok(repo.top, {"worktree", "list", "--porcelain", "-z"});
  if (!list) return tl::unexpected(list.error());
  // git lists the main worktree first.
  for (const auto& record : worktree_records(list->out)) {
    if (auto main = field(record, "worktree ")) {
      repo.main = std::string(*main);
      break;
    }
  }
  if (repo.main.empty()) repo.main = repo.top;
  return repo;
}

Result<rpc::LaneCreated> lane_create(const rpc::LaneCreate& p) {
  auto repo = open_repo(p.root);
  if (!repo) return tl::unexpected(repo.error());
  // The answer names the lane's folder, inside the main one: refused
  // before anything is made when that can't be written.
  if (auto shown = gitops::answer_path(repo->main); !shown) return tl::unexpected(shown.error());
  // Read from the worktree the call came from, so a lane made from inside another lane starts at
  // that lane's commit.
  auto base = has_head(repo->top);
  if (!base) return tl::unexpected(error(RpcErrorKind::Invalid, kNoCommit));
  auto taken = taken_names(*repo, p);
  if (!taken) return tl::unexpected(taken.error());
  const std::string slug = slug::unique_slug(slug::slugify(p.slug_source), *taken);
  const std::string branch = std::string(kBranchPrefix) + slug;

  // From here on the disk is changed; the refusals above need no clean-up.
  auto excluded = ensure_excluded(repo->common_dir, gitops::kKorvatExcludeLine);
  if (!excluded) return tl::unexpected(RpcError::from_io(excluded.error()));
  const std::string worktrees = worktrees_folder(*repo);
  if (auto made = open_worktrees_folder(repo->main, true); !made) {
    return tl::unexpected(made.error());
  }

  const std::string folder = worktrees + "/" + slug;
  // A checkout takes as long as the tree is large: the change limit.
  auto add = gitops::detail::hardened_run(
      repo->top, {"worktree", "add", folder, "-b", branch, *base}, gitops::Limit::Change);
  if (!add) return tl::unexpected(add.error());
  bool stopped = false;
  auto run = gitops::capture(*add, &stopped);
  if (!run) {
    // A stopped run may already have made the folder or the branch, so they are taken back. The
    // caller still gets the run's error.
    if (stopped) take_back_create(*repo, folder, branch, *base);
    return tl::unexpected(run.error());
  }
  if (!run->ok()) {
    std::string message = gitops::git_failure_message(run->err);
    // Only the message tells a taken name from other failures. This catches a name that came into
    // use after taken_names looked.
    if (message.find("already exists") != std::string::npos) {
      return tl::unexpected(error(RpcErrorKind::Conflict, branch + std::string(kAlreadyExists)));
    }
    return tl::unexpected(error(RpcErrorKind::Io, message));
  }
  rpc::LaneCreated created;
  created.slug = slug;
  created.branch = branch;
  // The folder as joined when its canonical form can't be written (a link
  // on the way, changed since): both name the same folder.
  created.path = or_default(gitops::answer_path(or_default(canonical(folder), folder)), folder);
  created.base = *base;
  return created;
}

Result<void> lane_remove(const rpc::LaneRemove& p) {
  auto repo = open_repo(p.root);
  if (!repo) return tl::unexpected(repo.error());
  const std::string worktrees = worktrees_folder(*repo);
  // Both sides are resolved before they are compared, as a link on the way would make equal
  // folders look different. A path that no longer exists can't be resolved and is compared as
  // given.
  const std::string worktrees_real = or_default(canonical(worktrees), worktrees);
  const std::string folder = or_default(canonical(p.path), p.path);
  // Decides what may be deleted, so it comes before the prune and the removal.
  if (!directly_inside(folder, worktrees_real)) {
    return tl::unexpected(error(RpcErrorKind::PathEscape, kNotAWorktree));
  }
  // A folder already gone counts as removed: only git's record of it is pruned, and a repeated
  // call succeeds.
  if (!exists_following_links(folder)) {
    auto pruned = gitops::run_git(repo->main, {"worktree", "prune"});
    if (!pruned) return tl::unexpected(pruned.error());
    return {};
  }
  auto finished = finish_stopped_removal(*repo, folder, p.force);
  if (!finished) return tl::unexpected(finished.error());
  if (*finished) return {};
  if (!p.force) {
    auto status = gitops::handle_git_status(folder);
    if (!status) return tl::unexpected(status.error());
    // Untracked files are among the unstaged entries, so they block a removal too, unlike in
    // lane_merge.
    if (*status && (!(*status)->status.staged.empty() || !(*status)->status.unstaged.empty())) {
      return tl::unexpected(error(RpcErrorKind::Conflict, kUncommitted));
    }
  }
  // Without force git reads the lane's status here, with the lane's own
  // configuration: the hardened run turns the lane's filter drivers off too.
  std::vector<std::string> args = {"worktree", "remove"};
  if (p.force) args.push_back("--force");
  args.push_back(folder);
  // Deleting a lane takes as long as it is large (a node_modules of its own).
  auto run = gitops::git_command(repo->main, args, gitops::Limit::Change);
  if (!run) return tl::unexpected(run.error());
  if (!run->ok()) {
    std::string message = gitops::git_failure_message(run->err);
    // git checks again by itself; a file that appeared after the status above ends in the same
    // Conflict.
    if (message.find("modified or untracked files") != std::string::npos) {
      return tl::unexpected(error(RpcErrorKind::Conflict, kUncommitted));
    }
    return tl::unexpected(error(RpcErrorKind::Io, message));
  }
  return {};
}

Result<rpc::LaneMerged> lane_merge(const rpc::LaneMerge& p) {
  if (p.branch.substr(0, kBranchPrefix.size()) != kBranchPrefix) {
    return tl::unexpected(error(RpcErrorKind::Invalid, kNotALaneBranch));
  }
  auto repo = open_repo(p.root);
  if (!repo) return tl::unexpected(repo.error());
  auto status = gitops::handle_git_status(repo->top);
  if (!status) return tl::unexpected(status.error());
  if (*status) {
    const auto& s = (*status)->status;
    bool dirty = !s.staged.empty();
    // Untracked files alone don't stop a merge, since git itself refuses to overwrite them. One
    // modified file is enough for a Conflict.
    for (const auto& e : s.unstaged) dirty = dirty || e.change != rpc::ChangeKind::Untracked;
    if (dirty) return tl::unexpected(error(RpcErrorKind::Conflict, kUncommitted));
  }
  auto tags = shadowing_tags(repo->top, p.branch);
  if (!tags) return tl::unexpected(tags.error());
  // Must be read before the merge, to tell afterwards whether HEAD moved.
  const auto old_head = has_head(repo->top);

  // Not hardened: the repository's own hooks, filters and merge drivers
  // take part in a merge the user asked for.
  sys::RunOptions merge = gitops::change_command(
      repo->top, {"merge", "--no-ff", "--no-edit", branch_ref(p.branch, *tags)},
      gitops::Limit::Change);
  merge.env->emplace_back("GIT_MERGE_AUTOEDIT", "no");
  auto run = gitops::capture(merge);
  if (!run) return tl::unexpected(run.error());
  if (!run->ok()) {
    // NUL-separated, so names come back as they are, not in git's quoting.
    auto unmerged = run_ok(repo->top, {"diff", "--name-only", "-z", "--diff-filter=U"});
    if (!unmerged) return tl::unexpected(unmerged.error());
    rpc::LaneMerged conflicted;
    for (auto& path : nul_pieces(unmerged->out)) {
      if (!path.empty()) conflicted.conflicts.push_back(std::move(path));
    }
    // A failed merge with unmerged paths is a normal answer, with `merged` left unset and the
    // merge still in progress in the worktree. Without such paths something else went wrong, such
    // as a hook that refused.
    if (conflicted.conflicts.empty()) {
      return tl::unexpected(error(RpcErrorKind::Io, gitops::git_failure_message(run->err)));
    }
    return conflicted;
  }
  rpc::LaneMerged merged;
  merged.merged = true;
  // Stays empty when the branch was already merged, since git then succeeds without a new commit.
  merged.commit = keep_unless_equal(has_head(repo->top), old_head);
  return merged;
}

size_t patch_total_setting(const char* value) {
  auto total = daemon::positive_count(value);
  // A lower total only: the answer must stay within what a client takes.
  if (!total || static_cast<uint64_t>(*total) > kPatchTotal) return kPatchTotal;
  return static_cast<size_t>(*total);
}

Result<std::vector<rpc::DiffEntry>> lane_diff(const rpc::LaneDiff& p,
                                              const DiffSettings& settings) {
  if (!is_commit_id(p.base)) return tl::unexpected(error(RpcErrorKind::Invalid, kNotACommit));
  // Only the top folder is needed here: the main folder and the common git
  // folder would cost two git runs more for nothing.
  auto top = gitops::repo_toplevel(p.root);
  if (!top) return tl::unexpected(top.error());
  if (!*top) return tl::unexpected(gitops::not_a_repository_error());
  return diff_lane(**top, p.base, settings);
}

Result<std::vector<rpc::LaneInfo>> lane_sweep(const rpc::GitRoot& p) {
  auto repo = open_repo(p.root);
  if (!repo) return tl::unexpected(repo.error());
  // Comes before the listing so that lanes whose folder is gone drop out of it, apart from locked
  // ones. The sweep itself only reports lanes and removes none.
  auto pruned = gitops::run_git(repo->main, {"worktree", "prune"});
  if (!pruned) return tl::unexpected(pruned.error());
  std::vector<rpc::LaneInfo> lanes;
  const auto head = has_head(repo->main);
  if (!head) return lanes;
  const std::string worktrees = worktrees_folder(*repo);
  const std::string worktrees_real = or_default(canonical(worktrees), worktrees);
  const uint64_t now = now_seconds();
  auto list = run_ok(repo->main, {"worktree", "list", "--porcelain", "-z"});
  if (!list) return tl::unexpected(list.error());
  auto tags = shadowing_tags(repo->main, std::string(kBranchPrefix));
  if (!tags) return tl::unexpected(tags.error());

  for (const auto& record : worktree_records(list->out)) {
    auto path = field(record, "worktree ");
    auto branch = field(record, "branch refs/heads/");
    // A worktree with a detached HEAD has no branch attribute and is passed over, as are branches
    // without the lane prefix.
    if (!path || !branch || branch->substr(0, kBranchPrefix.size()) != kBranchPrefix) continue;
    if (!directly_inside(*path, worktrees_real)) continue;
    const std::string ref = branch_ref(std::string(*branch), *tags);
    auto merged = gitops::git_command(repo->main, {"merge-base", "--is-ancestor", ref, *head});
    if (!merged) return tl::unexpected(merged.error());
    // Exit code 1 means the branch has commits that the main worktree's HEAD lacks. Other failing
    // codes skip the lane as well; only a run that couldn't be made ends the sweep.
    if (!merged->ok()) continue;
    auto newest = newest_activity(*repo, ref, std::string(*path));
    if (!newest) return tl::unexpected(newest.error());
    // A time ahead of the clock gives age 0, where the unsigned subtraction would wrap to a huge
    // age.
    const uint64_t age = now > *newest ? now - *newest : 0;
    // A new lane without commits passes the ancestor test too; the recent time of its index keeps
    // it out of the answer.
    if (age < kIdleSeconds) continue;
    rpc::LaneInfo info;
    info.branch = text::decode_lossy(*branch);
    auto shown = gitops::answer_path(std::string(*path));
    if (!shown) return tl::unexpected(shown.error());
    info.path = std::move(*shown);
    // Whole days, rounded down: 200000 seconds give 2. The cap is applied before narrowing, so a
    // huge age can't wrap to a small one.
    info.idle_days = static_cast<uint32_t>(
        std::min<uint64_t>(age / 86400, std::numeric_limits<uint32_t>::max()));
    lanes.push_back(std::move(info));
  }
  return lanes;
}

void register_methods(dispatch::Table& table) {
  using dispatch::Runs;
  table.add<rpc::LaneCreate>("lane.create", Runs::CallThread, lane_create);
  table.add<rpc::LaneRemove>("lane.remove", Runs::CallThread, lane_remove);
  table.add<rpc::LaneMerge>("lane.merge", Runs::CallThread, lane_merge);
  // A diff's scratch index is made in the daemon's own run folder; the
  // patch total is read once, as the daemon starts.
  const size_t patch_total = patch_total_setting(std::getenv(kPatchTotalVariable));
  table.add<rpc::LaneDiff>("lane.diff", Runs::CallThread,
                           [patch_total](const dispatch::CallContext& ctx, const rpc::LaneDiff& p) {
                             // The total is captured by value because the handler runs after this
                             // function has returned; the run folder is worked out on each call.
                             return lane_diff(p, {paths::run_dir(ctx.daemon.home()), patch_total});
                           });
  table.add<rpc::GitRoot>("lane.sweep", Runs::CallThread, lane_sweep);
}

}  // namespace korvat::lanes
