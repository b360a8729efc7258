// Claims on paths: the path rules, claims.json and the overlaps between the
// working trees of one repository. Store::claim, Store::release and
// Store::list_claims (store.h) are built on these.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tasks/store/error.h"
#include "tasks/store/records.h"
#include "tasks/store/task_file.h"

namespace korvat::claims {

inline constexpr size_t kMaxClaimPaths = 50;
inline constexpr size_t kMaxReleasePaths = 50;
inline constexpr size_t kMaxIntent = 500;
inline constexpr size_t kMaxPathChars = 512;
inline constexpr size_t kMaxClaimsPerTree = 500;

// The overlaps among `claims`, ordered by repo, folder, other folder.
std::vector<store::Overlap> overlaps(const std::vector<store::Claim>& claims);
// True when `inner` is `outer` or lies inside it (trailing "/" ignored).
bool path_within(std::string_view outer, std::string_view inner);

// claims.json: read (Io / Corrupt "claims.json: ...") and atomic write (0600).
store::StoreResult<std::vector<store::Claim>> read_claims(const store::TaskFile& file);
store::StoreResult<void> write_claims(const store::TaskFile& file,
                                      const std::vector<store::Claim>& claims);
std::string claims_file_text(const std::vector<store::Claim>& claims);

// Path rules. Each failure is Invalid with the rule's message.
store::StoreResult<std::string> check_path_text(std::string_view path);
store::StoreResult<std::string> resolve_claim_path(std::string_view checked,
                                                   const store::ClaimScope& scope);
std::vector<std::string> normalize_segments(std::string_view path);
store::StoreResult<std::vector<std::string>> check_claim_paths(
    const std::vector<std::string>& paths, const store::ClaimScope& scope);
store::StoreResult<std::vector<std::string>> check_release_paths(
    const std::vector<std::string>& paths, const store::ClaimScope& scope);
// The last name of a working tree folder ("/w/fix-login/" -> "fix-login").
std::string agent_name(std::string_view folder);

}  // namespace korvat::claims
