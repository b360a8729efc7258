// The gitignore-aware folder walk shared by the listing and the folder
// watcher: links are reported, never followed; dot entries are walked;
// ignored entries are neither reported nor descended into; unreadable
// folders are passed over.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/sys/error.h"
#include "core/sys/fd.h"

namespace korvat::files {

struct WalkEntry {
  std::string path;  // absolute
  std::string rel;   // relative to the walk's root, "/"-separated
  std::string name;
  bool is_dir = false;  // a real folder (a link to one is not)
  bool is_symlink = false;
  size_t depth = 0;  // the root's own entries are at depth 1
};

struct WalkOptions {
  size_t max_depth = 0;  // 0: no limit
  // An entry the filter refuses is neither reported nor descended into.
  std::function<bool(const WalkEntry&)> filter;
};

// Walks `root` (absolute, canonical) and calls `visit` for every entry shown,
// folders before their contents; `visit` returning false ends the walk.
void walk(const std::string& root, const WalkOptions& options,
          const std::function<bool(const WalkEntry&)>& visit);

class IgnoreStack;

// The rules in force inside `folder` (relative to `root`, normalised), read
// down the chain of folders from the root; nullptr when the walk never
// reaches the folder (it, or a folder on the way, is ignored, missing, or a
// link).
std::shared_ptr<const IgnoreStack> stack_for_folder(const std::string& root,
                                                    const std::string& folder);

class RootDir;

// The rules in force inside `folder` (normalised, relative to the root),
// read down the chain of folders each opened from the one before without
// following a link, and that folder itself, open: the rules and the
// folder they belong to are the same folders whatever is renamed
// meanwhile. Both are empty where stack_for_folder gives nullptr; `dir` is
// also empty when the folder itself is ignored.
struct FolderRules {
  std::shared_ptr<const IgnoreStack> stack;
  sys::UniqueFd dir;
};
FolderRules stack_for_folder(const RootDir& root, const std::string& folder);

struct DirItem {
  std::string name;
  unsigned char type;  // DT_* as the folder read reports it (DT_UNKNOWN possible)
};
// The entries of a folder ("." and ".." left out), in the system's order.
sys::IoResult<std::vector<DirItem>> read_dir(const std::string& dir);
// The same for an open folder; the descriptor stays the caller's.
sys::IoResult<std::vector<DirItem>> read_dir_at(int dir_fd);
// The paths of the folders directly inside `dir` (links not followed); none
// when it can't be read.
std::vector<std::string> subfolders(const std::string& dir);

// The names (valid UTF-8) of the entries directly inside `folder` (relative
// to `root`, normalised; "" for the root) that the walk shows. Empty when
// the folder, or one on the way to it, is ignored or reached through a link.
std::unordered_set<std::string> visible_names(const std::string& root, const std::string& folder);

}  // namespace korvat::files
