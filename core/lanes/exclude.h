// The repository's own ignore list (info/exclude under the common git
// folder), which keeps lane folders out of the main checkout's status.
#pragma once

#include <string>
#include <string_view>

#include "core/sys/error.h"

namespace korvat::lanes {

inline constexpr std::string_view kLeavesGitFolder =
    "The exclude file is a link that leads outside the git folder";

// True when one of the lines of `content` equals `line` exactly, once the
// carriage returns at its end are removed. Invalid UTF-8 reads lossily.
bool has_exclude_line(std::string_view content, std::string_view line);

// Makes `line` a line of <common_git_dir>/info/exclude. Answers true when
// it had to append the line, false when it was there already. The file is
// only ever appended to, then synced; existing bytes stay as they are. The
// file may be a link to another file inside the git folder; one leading
// out of it is refused and nothing is written there.
sys::IoResult<bool> ensure_excluded(const std::string& common_git_dir, std::string_view line);

}  // namespace korvat::lanes
