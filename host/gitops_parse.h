// Readers of git's output: the porcelain status, the branch listing and one
// file's patch. Pure functions on bytes; they never fail, and records that
// don't fit the expected form are skipped or read with empty fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/rpc_results.h"

namespace korvat::gitops {

// The most of a patch kept in a diff entry (512 KiB).
inline constexpr size_t kPatchCap = 524288;
// How much of a patch parse_patch needs: one byte past the cut tells it the
// patch was longer. A reader may stop there.
inline constexpr size_t kPatchKeep = kPatchCap + 1;

// The lines of a text: split at "\n", one trailing "\r" removed from each;
// a last line without "\n" counts, an empty text has none.
std::vector<std::string_view> text_lines(std::string_view text);

// The paths of the gitlinks (submodules) in the output of
// `git ls-files --stage -z`.
std::vector<std::string_view> gitlink_paths(std::string_view ls_files_stage);

// The output of `git status --porcelain=v2 -z --branch`: NUL-terminated
// records. Untracked and conflicted files are listed in `unstaged`.
rpc::RepoSummary parse_status(std::string_view bytes);

// The output of `git for-each-ref` with the fields refname, HEAD mark,
// upstream short name and tracking text separated by NUL, one ref a line:
// local branches, then remote-tracking branches no local branch stands for.
std::vector<rpc::BranchEntry> parse_branches(std::string_view text);

// The count after `prefix` ("ahead ", "behind ") in a tracking text such as
// "ahead 2, behind 1"; 0 when it names none.
uint32_t track_count(std::string_view track, std::string_view prefix);

// One file's patch: its counts, kind and text, cut to kPatchCap bytes. A
// given kind wins over what the headers say.
rpc::DiffEntry parse_patch(const std::string& path, std::string_view patch,
                           std::optional<rpc::ChangeKind> kind,
                           std::optional<std::string> old_path);

}  // namespace korvat::gitops
