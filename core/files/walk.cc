/*
 * Reads folders and applies ignore rules to their entries. The walk keeps a list of pending
 * folders, each carrying the rules in force inside it, and extends those rules when it queues a
 * subfolder. The stack_for_folder functions build the same rules for a single folder by going down
 * from the root one component at a time, and visible_names uses them to filter one folder's
 * entries without a full walk.
 */
#include "core/files/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/files/beneath.h"
#include "core/files/ignore_stack.h"
#include "core/files/paths.h"
#include "core/sys/fd.h"
#include "core/text/utf8.h"

namespace korvat::files {
namespace {

// Type of an entry without following links; DT_UNKNOWN when it can't be told.
unsigned char entry_type(const std::string& dir, const DirItem& item) {
  // Some file systems leave the type unset; lstat is needed only for those.
  if (item.type != DT_UNKNOWN) return item.type;
  struct stat st;
  if (::lstat(join(dir, item.name).c_str(), &st) != 0) return DT_UNKNOWN;
  if (S_ISDIR(st.st_mode)) return DT_DIR;
  if (S_ISLNK(st.st_mode)) return DT_LNK;
  // Sockets, pipes and devices land here too; callers in this file only tell folders and links
  // from the rest.
  return DT_REG;
}

struct Pending {
  std::string dir;
  std::string rel;
  size_t depth;
  std::shared_ptr<const IgnoreStack> stack;
};

// Reads the folder open on `fd`, which the folder stream takes over.
sys::IoResult<std::vector<DirItem>> read_owned(int fd) {
  if (fd < 0) return tl::unexpected(sys::IoError::last());
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    // The error is saved before close, which may overwrite errno. fdopendir takes the descriptor
    // over only on success, so here it must still be closed.
    auto e = sys::IoError::last();
    ::close(fd);
    return tl::unexpected(e);
  }
  std::vector<DirItem> out;
  // errno is cleared before every call: only readdir's own failure counts,
  // not a value left behind by the allocations in between.
  int err = 0;
  while (true) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    // readdir returns null both at the end and on failure; errno still being 0 means the end.
    if (e == nullptr) {
      err = errno;
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    out.push_back({std::string(name), e->d_type});
  }
  ::closedir(d);
  if (err != 0) return tl::unexpected(sys::IoError::from_errno(err));
  return out;
}

}  // namespace

sys::IoResult<std::vector<DirItem>> read_dir(const std::string& dir) {
  return read_owned(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

std::vector<std::string> subfolders(const std::string& dir) {
  std::vector<std::string> found;
  auto items = read_dir(dir);
  if (!items) return found;
  for (const auto& item : *items) {
    if (entry_type(dir, item) == DT_DIR) found.push_back(join(dir, item.name));
  }
  return found;
}

sys::IoResult<std::vector<DirItem>> read_dir_at(int dir_fd) {
  // A stream of its own, opened afresh at the folder's start.
  return read_owned(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

void walk(const std::string& root, const WalkOptions& options,
          const std::function<bool(const WalkEntry&)>& visit) {
  std::vector<Pending> todo;
  todo.push_back({root, "", 0, IgnoreStack::for_root(root)});
  while (!todo.empty()) {
    // Taken from the back, so the walk goes depth first. It is moved out because the push_back
    // below may reallocate the list while this folder is still in use.
    Pending cur = std::move(todo.back());
    todo.pop_back();
    auto items = read_dir(cur.dir);
    if (!items) continue;
    for (const DirItem& item : *items) {
      unsigned char type = entry_type(cur.dir, item);
      WalkEntry e;
      e.path = join(cur.dir, item.name);
      e.rel = cur.rel.empty() ? item.name : cur.rel + "/" + item.name;
      e.name = item.name;
      e.is_dir = type == DT_DIR;
      e.is_symlink = type == DT_LNK;
      e.depth = cur.depth + 1;
      if (options.filter && !options.filter(e)) continue;
      if (cur.stack->ignored(e.path, e.is_dir)) continue;
      if (!visit(e)) return;
      // With max_depth 1 the root's entries, at depth 1, are visited but 1 < 1 fails, so no
      // subfolder is read. Links have is_dir false and are never queued.
      if (e.is_dir && (options.max_depth == 0 || e.depth < options.max_depth)) {
        todo.push_back({e.path, e.rel, e.depth, cur.stack->descend(e.path)});
      }
    }
  }
}

// For "a/b", a is tested against the root's rules, then a/b against the rules after descending
// into a. A folder without Normal components gives the root's own rules.
std::shared_ptr<const IgnoreStack> stack_for_folder(const std::string& root,
                                                    const std::string& folder) {
  auto stack = IgnoreStack::for_root(root);
  std::string cur = root;
  for (const Component& c : components(folder)) {
    if (c.kind != Component::Kind::Normal) continue;
    std::string next = join(cur, c.name);
    struct stat st;
    if (::lstat(next.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
    if (stack->ignored(next, true)) return nullptr;
    stack = stack->descend(next);
    cur = std::move(next);
  }
  return stack;
}

FolderRules stack_for_folder(const RootDir& root, const std::string& folder) {
  // O_PATH is enough for a base to openat from and needs no read permission on the folder.
  auto top = root.open("", O_PATH | O_DIRECTORY);
  if (!top) return {};
  sys::UniqueFd cur = std::move(*top);
  auto stack = IgnoreStack::for_root(root.path());
  std::string rel;
  for (const Component& c : components(folder)) {
    if (c.kind != Component::Kind::Normal) continue;
    rel = rel.empty() ? std::string(c.name) : join(rel, c.name);
    // With O_PATH, O_NOFOLLOW alone would open the link itself; O_DIRECTORY makes the open fail,
    // so a link on the way ends the search.
    sys::UniqueFd next(::openat(cur.get(), std::string(c.name).c_str(),
                                O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return {};
    std::string path = root.absolute(rel);
    if (stack->ignored(path, true)) return {};
    stack = stack->descend_at(next.get(), path);
    cur = std::move(next);
  }
  return {std::move(stack), std::move(cur)};
}

std::unordered_set<std::string> visible_names(const std::string& root, const std::string& folder) {
  std::unordered_set<std::string> out;
  auto stack = stack_for_folder(root, folder);
  if (!stack) return out;
  const std::string& dir = stack->dir();
  auto items = read_dir(dir);
  if (!items) return out;
  for (const DirItem& item : *items) {
    if (!text::is_valid_utf8(item.name)) continue;
    std::string path = join(dir, item.name);
    // A link to a folder is tested as a non-folder, as in walk, so both give the same answer for
    // it.
    if (!stack->ignored(path, entry_type(dir, item) == DT_DIR)) out.insert(item.name);
  }
  return out;
}

}  // namespace korvat::files
