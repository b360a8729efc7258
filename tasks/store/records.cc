/*
 * Converts records to JSON objects and maps statuses and actor kinds to their text names. The
 * to_value methods build nlohmann::json objects, whose members are sorted by name, so the order of
 * the assignments here has no effect on the output. Optional members go through opt_text and
 * opt_number, which give null for an absent value, so an object has the same members whatever is
 * set.
 */
#include "tasks/store/records.h"

#include <nlohmann/json.hpp>

namespace korvat::store {
namespace {

nlohmann::json opt_text(const std::optional<std::string>& s) {
  return s ? nlohmann::json(*s) : nlohmann::json(nullptr);
}

nlohmann::json opt_number(const std::optional<int64_t>& n) {
  return n ? nlohmann::json(*n) : nlohmann::json(nullptr);
}

}  // namespace

// The enumerator's value is the index, so kStatusNames must follow the order of the enum.
std::string_view status_name(Status s) { return kStatusNames[static_cast<size_t>(s)]; }

// The position in kStatusNames picks the entry of kAllStatuses, so both arrays must keep one
// order: "in_review" is found at 3, which is Status::InReview.
std::optional<Status> status_from_name(std::string_view name) {
  for (size_t i = 0; i < kStatusNames.size(); ++i) {
    if (kStatusNames[i] == name) return kAllStatuses[i];
  }
  return std::nullopt;
}

std::string_view actor_kind_name(ActorKind k) {
  return k == ActorKind::Human ? "human" : "teammate";
}

nlohmann::json Issue::to_value() const {
  nlohmann::json attempts_json = nlohmann::json::array();
  for (const auto& a : attempts) {
    attempts_json.push_back({{"id", a.id},
                             {"started_at", a.started_at},
                             {"ended_at", opt_number(a.ended_at)},
                             {"state", a.state},
                             {"lane", opt_text(a.lane)},
                             {"summary", opt_text(a.summary)}});
  }
  nlohmann::json v = nlohmann::json::object();
  v["id"] = id;
  v["number"] = number;
  v["revision"] = revision;
  v["title"] = title;
  v["description"] = description;
  v["status"] = std::string(status_name(status));
  v["priority"] = priority;
  v["labels"] = labels;
  v["project"] = opt_text(project);
  v["assignee"] = opt_text(assignee);
  v["created_at"] = created_at;
  v["updated_at"] = updated_at;
  v["archived"] = archived;
  v["result"] = opt_text(result);
  v["attempts"] = std::move(attempts_json);
  v["suggested_engine"] = opt_text(suggested_engine);
  return v;
}

nlohmann::json Project::to_value() const {
  return {{"id", id}, {"name", name}, {"key", opt_text(key)}, {"archived", archived}};
}

nlohmann::json Label::to_value() const { return {{"id", id}, {"name", name}, {"color", color}}; }

nlohmann::json Comment::to_value() const {
  return {{"id", id},       {"issue_id", issue_id}, {"ts", ts},
          {"actor", actor}, {"body", body},         {"parent_id", opt_text(parent_id)}};
}

// next_number starts at 1 because 0 is refused as damage when meta.json is read.
Meta Meta::new_default() {
  Meta m;
  m.version = 1;
  m.next_number = 1;
  m.statuses.assign(kAllStatuses.begin(), kAllStatuses.end());
  m.actors.push_back(Actor{"me", ActorKind::Human, "You"});
  m.teams.push_back(Team{"local", "Local"});
  return m;
}

}  // namespace korvat::store
