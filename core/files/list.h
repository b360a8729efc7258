// Listing one folder of a workspace for the file tree.
#pragma once

#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "core/files/errors.h"

namespace korvat::files {

class RootDir;

inline constexpr std::string_view kNotInsideText = "That folder isn't inside this one";
inline constexpr std::string_view kNotAFolderText = "That isn't a folder";
inline constexpr std::string_view kNonUtf8Event = "files.non_utf8_name";
inline constexpr std::string_view kNonUtf8Message = "skipped a file name that isn't UTF-8";

struct ListEntry {
  std::string name;
  std::string path;  // relative to the root
  bool is_dir = false;
  bool symlink = false;
  bool ignored = false;
};

// `root` is the canonical workspace root, `path` the folder relative to it
// ("" or "." for the root). Folders first, then files, each group by the
// lower-case name.
tl::expected<std::vector<ListEntry>, FilesError> list_folder(const std::string& root,
                                                             const std::string& path,
                                                             bool show_ignored);
// As above, with the folder opened beneath the open root and its entries
// looked at through that descriptor.
tl::expected<std::vector<ListEntry>, FilesError> list_folder(const RootDir& root,
                                                             const std::string& path,
                                                             bool show_ignored);

// Orders names the way every listing does: by the Unicode lower-case form,
// byte by byte; equal forms by the names themselves.
bool name_before(std::string_view a_lower, std::string_view a, std::string_view b_lower,
                 std::string_view b);

}  // namespace korvat::files
