// Filter-driver discovery for hardened runs. A repository's own
// configuration may name programs as filters; so may the configuration of
// each submodule checked out inside it, and git runs a status in every such
// submodule (with the parent's "-c" settings, which carry our overrides)
// while it reads the parent. So the drivers of all of them are turned off.
// A run that reads another checkout of the repository (a worktree's removal
// reads that worktree's status) turns off that checkout's drivers as well:
// its own worktree configuration may name others.
//
// Discovery costs git starts, so the drivers of a repository without
// submodules are kept between runs, keyed on what git reads to find them:
// the ".git" entry, the git folder's "commondir" file, the config file and
// the worktree's config file. Configuration that includes other files is
// never kept (an included file can change, or an includeIf start to apply,
// without any of those changing), and neither is anything changed shortly
// before it was read, since a file's change time is only as fine as the
// clock that stamps it.
#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "core/sys/fd.h"
#include "core/sys/io.h"
#include "host/gitops.h"
#include "host/gitops_hardened.h"
#include "host/gitops_parse.h"

namespace korvat::gitops::detail {
namespace {

using Limit = std::optional<std::chrono::milliseconds>;
template <class T>
using Result = tl::expected<T, rpc::RpcError>;

constexpr size_t kMaxKept = 64;
// An index larger than this isn't searched: the slower way is taken.
constexpr off_t kIndexCap = off_t{256} << 20;
// Deeper nesting than this is refused rather than read half-hardened.
constexpr int kMaxNesting = 16;
// A file changed this recently may have changed again within the same tick
// of the clock that stamps change times.
constexpr std::chrono::seconds kSettle{1};
// A gitlink's mode (0160000) as the index stores it, big-endian.
constexpr char kGitlinkMode[] = {'\0', '\0', '\xE0', '\0'};
constexpr std::string_view kTooDeep =
    "This repository nests submodules too deeply to be read safely.";

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// What a path is now, to tell later whether it changed. A folder counts by
// its place on the disk alone: git writes in the git folder all the time.
struct Identity {
  bool present = false;
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t type = 0;
  off_t size = 0;
  timespec ctime{};

  bool operator==(const Identity& o) const {
    return present == o.present && dev == o.dev && ino == o.ino && type == o.type &&
           size == o.size && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

// nullopt: the path can't be looked at (so nothing is kept).
std::optional<Identity> identity_of(const std::string& path) {
  struct stat st;
  Identity id;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return id;
    return std::nullopt;
  }
  id.present = true;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.type = st.st_mode & S_IFMT;
  if (!S_ISDIR(st.st_mode)) {
    id.size = st.st_size;
    id.ctime = st.st_ctim;
  }
  return id;
}

struct Layout {
  std::string top, git_dir, common_dir;
};

// The top folder, git folder and common git folder of the repository that
// holds `folder`; nullopt without a work tree.
Result<std::optional<Layout>> layout_of(const std::string& folder, Limit limit) {
  auto paths = rev_parse_paths(folder, {"--show-toplevel", "--git-dir", "--git-common-dir"}, limit);
  if (!paths) return tl::unexpected(paths.error());
  if (!*paths) return std::nullopt;
  auto& p = **paths;
  return Layout{std::move(p[0]), std::move(p[1]), std::move(p[2])};
}

struct Found {
  std::set<std::string> names;
  bool includes = false;  // the configuration includes other files
  bool read = false;      // git read the configuration without complaint
};

// The repository's own configuration only: its config file, the files it
// includes and the worktree's; never the user's or the system's, nor
// settings in the daemon's environment.
Result<Found> configured_drivers(const std::string& folder, Limit limit) {
  sys::RunOptions cmd = git_base_command(folder);
  std::erase_if(*cmd.env, [](const auto& kv) {
    const std::string& name = kv.first;
    return name == "GIT_CONFIG" || name == "GIT_CONFIG_PARAMETERS" || name == "GIT_CONFIG_COUNT" ||
           starts_with(name, "GIT_CONFIG_KEY_") || starts_with(name, "GIT_CONFIG_VALUE_");
  });
  set_env(*cmd.env, "GIT_CONFIG_GLOBAL", "/dev/null");
  set_env(*cmd.env, "GIT_CONFIG_NOSYSTEM", "1");
  cmd.argv.insert(cmd.argv.end(), {"config", "--includes", "--name-only", "--get-regexp",
                                   "^(filter\\..+\\.|include\\.|includeif\\.)"});
  cmd.deadline = limit;
  cmd.data_limit = run_limits().memory;
  auto run = capture(cmd);
  if (!run) return tl::unexpected(run.error());
  Found found;
  // 1: nothing matched.
  found.read = run->exited && (run->status == 0 || run->status == 1);
  for (const auto& line : output_lines(run->out)) {
    if (starts_with(line, "include.") || starts_with(line, "includeif.")) {
      found.includes = true;
      continue;
    }
    if (line.size() < 7 || !starts_with(line, "filter.")) continue;
    size_t dot = line.rfind('.');
    if (dot == std::string::npos || dot < 7) continue;
    found.names.insert(line.substr(7, dot - 7));
  }
  return found;
}

// Whether the repository may hold a submodule: a ".gitmodules", or a
// gitlink's mode anywhere in the bytes of its index (a false alarm only
// costs the slower way), or a split index, whose shared part isn't read
// here. Anything that can't be read counts as a yes.
bool may_hold_submodules(const Layout& layout) {
  struct stat st;
  if (::lstat((layout.top + "/.gitmodules").c_str(), &st) == 0 || errno != ENOENT) return true;
  if (DIR* d = ::opendir(layout.git_dir.c_str())) {
    bool split = false;
    while (const dirent* e = ::readdir(d)) split = split || starts_with(e->d_name, "sharedindex.");
    ::closedir(d);
    if (split) return true;
  } else {
    return true;
  }
  sys::UniqueFd fd(
      ::open((layout.git_dir + "/index").c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return errno != ENOENT;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kIndexCap) return true;
  auto bytes = sys::read_to_end(fd.get());
  if (!bytes) return true;
  return ::memmem(bytes->data(), bytes->size(), kGitlinkMode, sizeof kGitlinkMode) != nullptr;
}

// The checked-out submodules of the repository: gitlinks of its index
// whose folder holds a ".git".
Result<std::vector<std::string>> checked_out_submodules(const Layout& layout, Limit limit) {
  auto run = capture(hardened_command(layout.top, {}, {"ls-files", "-z", "--stage"}, limit));
  if (!run) return tl::unexpected(run.error());
  std::vector<std::string> folders;
  for (std::string_view path : gitlink_paths(run->out)) {
    std::string folder = layout.top + "/" + std::string(path);
    struct stat st;
    if (::lstat((folder + "/.git").c_str(), &st) == 0) folders.push_back(std::move(folder));
  }
  return folders;
}

// The drivers of every checked-out submodule under `layout`, and of theirs.
Result<void> add_submodule_drivers(const Layout& layout, Limit limit, int depth,
                                   std::set<std::string>& names) {
  if (!may_hold_submodules(layout)) return {};
  if (depth >= kMaxNesting) {
    return tl::unexpected(rpc::RpcError::handler(rpc::RpcErrorKind::Io, std::string(kTooDeep)));
  }
  auto folders = checked_out_submodules(layout, limit);
  if (!folders) return tl::unexpected(folders.error());
  for (const auto& folder : *folders) {
    auto found = configured_drivers(folder, limit);
    if (!found) return tl::unexpected(found.error());
    names.insert(found->names.begin(), found->names.end());
    auto inner = layout_of(folder, limit);
    if (!inner) return tl::unexpected(inner.error());
    if (!*inner) continue;
    auto added = add_submodule_drivers(**inner, limit, depth + 1, names);
    if (!added) return added;
  }
  return {};
}

struct Kept {
  Layout layout;
  std::vector<std::pair<std::string, Identity>> key;
  std::set<std::string> names;
};

std::mutex kept_mutex;
std::map<std::string, Kept>& kept() {
  static auto* map = new std::map<std::string, Kept>();
  return *map;
}

// The paths whose identity decides what git reads as the configuration of
// the repository whose top folder is `top`.
// Beside the configuration files, what makes git take the folder for the
// top of that repository: the folder, its ".git", and what makes the git
// folder one (its HEAD, objects and refs); without them git would look in
// the folders above.
std::vector<std::string> key_paths(const std::string& top, const Layout& layout) {
  return {top,
          top + "/.git",
          layout.git_dir + "/HEAD",
          layout.git_dir + "/commondir",
          layout.common_dir + "/objects",
          layout.common_dir + "/refs",
          layout.common_dir + "/config",
          layout.git_dir + "/config.worktree"};
}

// The entry kept for `repo` while none of its files changed.
std::optional<Kept> still_kept(const std::string& repo) {
  std::optional<Kept> entry;
  {
    std::lock_guard lock(kept_mutex);
    auto it = kept().find(repo);
    if (it != kept().end()) entry = it->second;
  }
  if (!entry) return std::nullopt;
  for (const auto& [path, id] : entry->key) {
    if (identity_of(path) != id) return std::nullopt;
  }
  return entry;
}

std::optional<std::set<std::string>> kept_drivers(const std::string& repo) {
  auto entry = still_kept(repo);
  if (!entry || may_hold_submodules(entry->layout)) return std::nullopt;
  return entry->names;
}

void keep_drivers(const std::string& repo, const Layout& layout, const std::set<std::string>& names,
                  std::chrono::system_clock::time_point started) {
  Kept entry{layout, {}, names};
  const auto settled = std::chrono::system_clock::to_time_t(started - kSettle);
  for (auto& path : key_paths(repo, layout)) {
    auto id = identity_of(path);
    if (!id || (id->present && id->type != S_IFDIR && id->ctime.tv_sec >= settled)) return;
    entry.key.emplace_back(std::move(path), *id);
  }
  std::lock_guard lock(kept_mutex);
  if (kept().size() >= kMaxKept) kept().clear();
  kept()[repo] = std::move(entry);
}

// The folders besides `repo` whose files the run `args` reads with their
// own configuration. Removing a worktree first reads its status from inside
// it: its own worktree configuration and its submodules apply there, not
// those of the folder the removal runs in. A folder that isn't there now
// reads nothing (git then fails on its own).
std::vector<std::string> other_folders_read(const std::string& repo,
                                            const std::vector<std::string>& args) {
  if (args.size() < 3 || args[0] != "worktree" || args[1] != "remove") return {};
  // The worktree is the one argument that is no option, and it comes last.
  const std::string& named = args.back();
  std::string folder = !named.empty() && named[0] == '/' ? named : repo + "/" + named;
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  return {std::move(folder)};
}

}  // namespace

Result<std::set<std::string>> filter_drivers(const std::string& repo, Limit limit) {
  if (auto names = kept_drivers(repo)) return *names;
  const auto started = std::chrono::system_clock::now();
  auto layout = layout_of(repo, limit);
  if (!layout) return tl::unexpected(layout.error());
  auto found = configured_drivers(repo, limit);
  if (!found) return tl::unexpected(found.error());
  std::set<std::string> names = std::move(found->names);
  if (!*layout) return names;  // no work tree: no submodule is read
  if (may_hold_submodules(**layout)) {
    auto added = add_submodule_drivers(**layout, limit, 0, names);
    if (!added) return tl::unexpected(added.error());
  } else if (found->read && !found->includes && (*layout)->top == repo) {
    keep_drivers(repo, **layout, names, started);
  }
  return names;
}

Result<std::set<std::string>> run_drivers(const std::string& repo,
                                          const std::vector<std::string>& args, Limit limit) {
  auto names = filter_drivers(repo, limit);
  if (!names) return names;
  for (const auto& folder : other_folders_read(repo, args)) {
    auto more = filter_drivers(folder, limit);
    if (!more) return more;
    names->insert(more->begin(), more->end());
  }
  return names;
}

std::optional<std::string> kept_toplevel(const std::string& folder) {
  auto entry = still_kept(folder);
  if (!entry) return std::nullopt;
  return entry->layout.top;
}

}  // namespace korvat::gitops::detail
