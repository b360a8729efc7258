/*
 * Turns store records into the JSON values that tools and resources return. Most functions map one
 * record type, and array_of applies such a mapping to a whole list. Issue descriptions, comment
 * bodies and claim text from other connections are wrapped by untrusted(), while titles, names and
 * history values go out plain. The last three functions build no JSON: they filter or split
 * project and claim lists. nlohmann::json sorts object keys, so the order in which fields are
 * written here doesn't affect the output.
 */
#include "tasks/mcp/values.h"

#include <nlohmann/json.hpp>

#include "core/json/write.h"
#include "tasks/store/claims.h"

namespace korvat::mcp {
namespace {

using Json = nlohmann::json;

// An absent value becomes null, so the key is still present in the result.
Json opt_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

template <class T, class F>
Json array_of(const std::vector<T>& items, F f) {
  // Starts as an array so that an empty list gives [] and not null.
  Json out = Json::array();
  for (const auto& item : items) out.push_back(f(item));
  return out;
}

}  // namespace

// nlohmann reads a braced list of string-keyed pairs as an object, so "hi" gives
// {"untrusted":"hi"}.
Json untrusted(std::string_view text) { return {{"untrusted", text}}; }

Json issue_value(const store::Issue& issue) {
  Json v = issue.to_value();
  // Replaces the plain description that to_value() put there.
  v["description"] = untrusted(issue.description);
  return v;
}

Json comment_value(const store::Comment& c) {
  return {{"actor", c.actor},       {"body", untrusted(c.body)},          {"id", c.id},
          {"issue_id", c.issue_id}, {"parent_id", opt_text(c.parent_id)}, {"ts", c.ts}};
}

// Drops the first `skip` comments: with 5 comments and a skip of 3, the last two remain. A skip at
// or past the end gives [].
Json recent_comments_value(const std::vector<store::Comment>& comments, size_t skip) {
  Json out = Json::array();
  for (size_t i = skip; i < comments.size(); ++i) out.push_back(comment_value(comments[i]));
  return out;
}

Json comment_page_value(const std::vector<store::Comment>& comments) {
  return array_of(comments, comment_value);
}

// from and to can hold any JSON value and are converted unwrapped, so an old description appears
// here as plain text.
Json history_value(const std::vector<store::HistoryEntry>& entries) {
  return array_of(entries, [](const store::HistoryEntry& e) {
    return Json{{"actor", e.actor},
                {"connection", opt_text(e.connection)},
                {"field", e.field},
                {"from", json::to_nlohmann(e.from)},
                {"to", json::to_nlohmann(e.to)},
                {"ts", e.ts}};
  });
}

Json issue_summaries_value(const std::vector<store::IssueSummary>& rows) {
  return array_of(rows, [](const store::IssueSummary& r) {
    return Json{{"archived", r.archived},
                {"assignee", opt_text(r.assignee)},
                {"id", r.id},
                {"labels", r.labels},
                {"number", r.number},
                {"priority", r.priority},
                {"project", opt_text(r.project)},
                {"revision", r.revision},
                {"status", store::status_name(r.status)},
                {"title", r.title},
                {"updated_at", r.updated_at}};
  });
}

Json teams_value(const std::vector<store::Team>& teams) {
  return array_of(teams, [](const store::Team& t) { return Json{{"id", t.id}, {"name", t.name}}; });
}

Json actors_value(const std::vector<store::Actor>& actors) {
  return array_of(actors, [](const store::Actor& a) {
    return Json{{"id", a.id}, {"kind", store::actor_kind_name(a.kind)}, {"name", a.name}};
  });
}

Json labels_value(const std::vector<store::Label>& labels) {
  return array_of(labels, [](const store::Label& l) { return l.to_value(); });
}

Json projects_value(const std::vector<store::Project>& projects) {
  return array_of(projects, [](const store::Project& p) { return p.to_value(); });
}

Json statuses_value() {
  // The array order is the order callers see. The ids match the keys of counts_by_status, and two
  // statuses share the type "started".
  static constexpr std::string_view kRows[6][3] = {{"backlog", "Backlog", "backlog"},
                                                   {"todo", "Todo", "unstarted"},
                                                   {"in_progress", "In progress", "started"},
                                                   {"in_review", "In review", "started"},
                                                   {"done", "Done", "completed"},
                                                   {"canceled", "Canceled", "canceled"}};
  Json out = Json::array();
  for (const auto& row : kRows) {
    out.push_back(Json{{"id", row[0]}, {"name", row[1]}, {"type", row[2]}});
  }
  return out;
}

Json claim_value(const store::Claim& claim, bool mine, std::string_view connection) {
  // Being in our tree isn't enough: a claim there made by another connection, or by none on
  // record, is still wrapped.
  bool plain = mine && claim.connection && *claim.connection == connection;
  Json v{{"at", claim.at}, {"inferred", claim.inferred}};
  v["path"] = plain ? Json(claim.path) : untrusted(claim.path);
  v["intent"] = plain ? Json(claim.intent) : untrusted(claim.intent);
  if (!mine) v["agent"] = untrusted(claim.agent);
  return v;
}

Json mine_claims_value(const std::vector<store::Claim>& claims, std::string_view connection) {
  return array_of(claims,
                  [connection](const store::Claim& c) { return claim_value(c, true, connection); });
}

// The connection has no effect here, since claim_value wraps everything when `mine` is false.
Json other_claims_value(const std::vector<store::Claim>& claims, std::string_view connection) {
  return array_of(
      claims, [connection](const store::Claim& c) { return claim_value(c, false, connection); });
}

// Describes an overlap from the side of `folder`, which may be stored as either party. It must be
// one of the two, or the first party is reported as the other one.
Json overlap_value(const store::Overlap& overlap, std::string_view folder,
                   const std::vector<store::Claim>& claims) {
  bool we_are_first = overlap.folder == folder;
  const std::string& other_folder = we_are_first ? overlap.other_folder : overlap.folder;
  const std::string& other_agent = we_are_first ? overlap.other_agent : overlap.agent;
  Json paths = Json::array();
  for (const auto& p : overlap.paths) paths.push_back(untrusted(p));
  Json intents = Json::array();
  for (const auto& c : claims) {
    // Only the other tree's claims count, and an empty intent tells the reader nothing.
    if (c.folder != other_folder || c.intent.empty()) continue;
    for (const auto& p : overlap.paths) {
      if (claims::path_within(c.path, p)) {
        intents.push_back(untrusted(c.intent));
        // Adds a claim's intent once, even if the claim matches several of the overlapping paths.
        break;
      }
    }
  }
  return {{"agent", untrusted(other_agent)},
          {"intents", std::move(intents)},
          {"paths", std::move(paths)}};
}

// Renders every overlap it is given, so the caller must pass only those that involve `folder`.
Json claim_overlaps_value(const std::vector<store::Overlap>& overlaps, std::string_view folder,
                          const std::vector<store::Claim>& claims) {
  Json out = Json::array();
  for (const auto& o : overlaps) out.push_back(overlap_value(o, folder, claims));
  return out;
}

Json list_overlaps_value(const std::vector<store::Overlap>& overlaps, std::string_view folder,
                         const std::vector<store::Claim>& claims) {
  Json out = Json::array();
  for (const auto& o : overlaps) {
    // Drops overlaps between two other trees: /w/a doesn't see one between /w/b and /w/c.
    if (o.folder == folder || o.other_folder == folder) {
      out.push_back(overlap_value(o, folder, claims));
    }
  }
  return out;
}

// Takes the list by value, so the erasing works on its own copy; the order is kept.
std::vector<store::Project> unarchived_projects(std::vector<store::Project> projects,
                                                bool include_archived) {
  if (include_archived) return projects;
  std::erase_if(projects, [](const store::Project& p) { return p.archived; });
  return projects;
}

std::vector<store::Claim> same_repo_claims(const std::vector<store::Claim>& claims,
                                           const store::ClaimScope& scope) {
  std::vector<store::Claim> out;
  for (const auto& c : claims) {
    if (c.repo == scope.repo) out.push_back(c);
  }
  return out;
}

// The first list holds the claims of `folder`, the second all the others, each in input order.
std::pair<std::vector<store::Claim>, std::vector<store::Claim>> split_claims(
    const std::vector<store::Claim>& claims, std::string_view folder) {
  std::pair<std::vector<store::Claim>, std::vector<store::Claim>> out;
  // The conditional yields a reference to one of the two vectors, so push_back changes `out`
  // itself.
  for (const auto& c : claims) (c.folder == folder ? out.first : out.second).push_back(c);
  return out;
}

}  // namespace korvat::mcp
