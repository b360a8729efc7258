// Which ignore rules apply to an entry of a walk: the ".gitignore" files of
// the walked folders and of the folders above (the nearest first, up to the
// folder that holds the repository's ".git", or up to "/" outside any
// repository), then the repository's "info/exclude", then git's global
// excludes file. ".ignore" files are not read.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/files/gitignore.h"

namespace korvat::files {

class IgnoreStack : public std::enable_shared_from_this<IgnoreStack> {
 public:
  // The rules in force inside `root` (an absolute, canonical folder),
  // including root's own ".gitignore".
  static std::shared_ptr<const IgnoreStack> for_root(const std::string& root);

  // The rules in force inside `dir`, a sub-folder (absolute) of this one's.
  std::shared_ptr<const IgnoreStack> descend(const std::string& dir) const;
  // As descend, with the folder's own ".gitignore" and ".git" looked at
  // through `dir_fd`, an open descriptor of `dir`.
  std::shared_ptr<const IgnoreStack> descend_at(int dir_fd, const std::string& dir) const;

  // Whether the entry at the absolute `path`, directly inside this stack's
  // folder or below it, is ignored. `is_dir` is false for a link to a folder.
  bool ignored(std::string_view path, bool is_dir) const;

  const std::string& dir() const { return dir_; }

 private:
  IgnoreStack() = default;
  static std::shared_ptr<IgnoreStack> make_level(const std::string& dir, int dir_fd = -1);

  std::string dir_;
  IgnoreRules gitignore_;
  std::optional<IgnoreRules> exclude_;  // when dir_ holds ".git"
  bool has_git_ = false;
  std::shared_ptr<const IgnoreStack> parent_;
  std::shared_ptr<const IgnoreRules> global_;
};

// The common git folder of the repository whose ".git" (folder, or file of
// a linked worktree) sits in `dir`; nullopt when there is none.
std::optional<std::string> common_git_dir(const std::string& dir);

// core.excludesFile from git's configuration (the user's files, then
// `repo_config` when given), else $XDG_CONFIG_HOME/git/ignore or
// ~/.config/git/ignore. nullopt when no home folder is known.
std::optional<std::string> global_excludes_path(const std::optional<std::string>& repo_config);

// The value of core.excludesFile in one git configuration text, if set
// (the last setting wins).
std::optional<std::string> config_excludes_file(std::string_view config);

}  // namespace korvat::files
