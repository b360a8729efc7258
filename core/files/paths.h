// Path components and the workspace path check: a path a client names is
// used only when it lies under the workspace root.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "core/files/errors.h"
#include "core/sys/error.h"

namespace korvat::files {

struct Component {
  enum class Kind { Root, CurDir, ParentDir, Normal };
  Kind kind;
  std::string_view name;  // Normal only
};

// "/" gives a Root component, "." counts only at the start, ".." is a parent
// step; repeated and trailing slashes give nothing.
std::vector<Component> components(std::string_view path);

// Component-wise prefix test: "/data/ab" does not lie under "/data/a".
bool lies_under(std::string_view path, std::string_view base);
bool same_path(std::string_view a, std::string_view b);

// The system's realpath.
sys::IoResult<std::string> canonicalize(const std::string& path);

// Absolute, canonical as far as the path exists; nullopt when no ancestor
// resolves.
std::optional<std::string> canonical_prefix(const std::string& path);

// Checks `path` (relative to `root`, or absolute) and returns the absolute
// path to use: every existing step resolved through links, still under the
// canonical root.
tl::expected<std::string, PathError> check_path(const std::string& root, const std::string& path);

// As check_path, but a path ending in a plain name keeps that last name
// unresolved: the parent folder is checked, and the name itself (which may
// be a symbolic link, dangling or not) is joined to it as written. Used by
// the operations that act on an entry itself (delete, rename).
tl::expected<std::string, PathError> check_entry_path(const std::string& root,
                                                      const std::string& path);

// The normal components, as lossy UTF-8 text, joined with "/".
std::string relative_components(std::string_view path);
// relative_components of the part after `root` when `path` lies under it;
// otherwise the lossy text of the whole path.
std::string relative_path(std::string_view root, std::string_view path);

// The lossy text of the last component when that is a plain name, otherwise
// of the whole path.
std::string display_name(std::string_view path);

// Joins a name to a folder path with one "/".
std::string join(std::string_view dir, std::string_view name);

}  // namespace korvat::files
