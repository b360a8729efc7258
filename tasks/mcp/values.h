// The JSON forms of the store's records as tools return them. Text written by
// agents or users travels as {"untrusted": text}, so the reading agent can
// tell it from the server's own words.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tasks/store/records.h"
#include "tasks/store/store.h"

namespace korvat::mcp {

nlohmann::json untrusted(std::string_view text);

nlohmann::json issue_value(const store::Issue& issue);
nlohmann::json comment_value(const store::Comment& comment);
// The comments after the first `skip`, in order.
nlohmann::json recent_comments_value(const std::vector<store::Comment>& comments, size_t skip);
nlohmann::json comment_page_value(const std::vector<store::Comment>& comments);
nlohmann::json history_value(const std::vector<store::HistoryEntry>& entries);
nlohmann::json issue_summaries_value(const std::vector<store::IssueSummary>& rows);
nlohmann::json teams_value(const std::vector<store::Team>& teams);
nlohmann::json actors_value(const std::vector<store::Actor>& actors);
nlohmann::json labels_value(const std::vector<store::Label>& labels);
nlohmann::json projects_value(const std::vector<store::Project>& projects);
nlohmann::json statuses_value();

// A claim; plain only when it is this working tree's and made by `connection`.
nlohmann::json claim_value(const store::Claim& claim, bool mine, std::string_view connection);
nlohmann::json mine_claims_value(const std::vector<store::Claim>& claims,
                                 std::string_view connection);
nlohmann::json other_claims_value(const std::vector<store::Claim>& claims,
                                  std::string_view connection);
// An overlap seen from the working tree `folder`.
nlohmann::json overlap_value(const store::Overlap& overlap, std::string_view folder,
                             const std::vector<store::Claim>& claims);
nlohmann::json claim_overlaps_value(const std::vector<store::Overlap>& overlaps,
                                    std::string_view folder,
                                    const std::vector<store::Claim>& claims);
// Only the overlaps that involve `folder`.
nlohmann::json list_overlaps_value(const std::vector<store::Overlap>& overlaps,
                                   std::string_view folder,
                                   const std::vector<store::Claim>& claims);

std::vector<store::Project> unarchived_projects(std::vector<store::Project> projects,
                                                bool include_archived);
std::vector<store::Claim> same_repo_claims(const std::vector<store::Claim>& claims,
                                           const store::ClaimScope& scope);
// (this working tree's claims, other working trees' claims)
std::pair<std::vector<store::Claim>, std::vector<store::Claim>> split_claims(
    const std::vector<store::Claim>& claims, std::string_view folder);

}  // namespace korvat::mcp
