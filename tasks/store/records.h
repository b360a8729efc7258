// The records of the task folder: issues, workspace metadata, comments,
// history, idempotency entries, connections, sessions and claims. Plain
// values; the readers and writers live in the store's .cc files.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.h"

namespace korvat::store {

// ---- Issue ----------------------------------------------------------------

enum class Status : uint8_t { Backlog, Todo, InProgress, InReview, Done, Canceled };

inline constexpr std::array<std::string_view, 6> kStatusNames = {"backlog",   "todo", "in_progress",
                                                                 "in_review", "done", "canceled"};
inline constexpr std::array<Status, 6> kAllStatuses = {Status::Backlog,    Status::Todo,
                                                       Status::InProgress, Status::InReview,
                                                       Status::Done,       Status::Canceled};

std::string_view status_name(Status s);
std::optional<Status> status_from_name(std::string_view name);  // exact, case matters

struct AttemptRecord {
  std::string id;
  int64_t started_at = 0;
  std::optional<int64_t> ended_at;
  std::string state;
  std::optional<std::string> lane;
  std::optional<std::string> summary;
  friend bool operator==(const AttemptRecord&, const AttemptRecord&) = default;
};

struct Issue {
  std::string id;  // "KOR-<n>"
  uint64_t number = 0;
  uint64_t revision = 0;
  std::string title;
  std::string description;
  Status status = Status::Todo;
  uint8_t priority = 0;
  std::vector<std::string> labels;
  std::optional<std::string> project;
  std::optional<std::string> assignee;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  bool archived = false;
  std::optional<std::string> result;
  std::vector<AttemptRecord> attempts;
  std::optional<std::string> suggested_engine;

  // The value form: a sorted JSON object with the 16 members.
  nlohmann::json to_value() const;
  friend bool operator==(const Issue&, const Issue&) = default;
};

// ---- Workspace metadata (meta.json) ---------------------------------------

struct Project {
  std::string id;
  std::string name;
  std::optional<std::string> key;
  bool archived = false;
  // {archived, id, key, name} (sorted object).
  nlohmann::json to_value() const;
  friend bool operator==(const Project&, const Project&) = default;
};

struct Label {
  std::string id;
  std::string name;
  std::string color;
  // {color, id, name} (sorted object).
  nlohmann::json to_value() const;
  friend bool operator==(const Label&, const Label&) = default;
};

enum class ActorKind : uint8_t { Human, Teammate };
std::string_view actor_kind_name(ActorKind k);  // "human", "teammate"

struct Actor {
  std::string id;
  ActorKind kind = ActorKind::Human;
  std::string name;
  friend bool operator==(const Actor&, const Actor&) = default;
};

struct Team {
  std::string id;
  std::string name;
  friend bool operator==(const Team&, const Team&) = default;
};

struct Meta {
  uint32_t version = 1;
  uint64_t next_number = 1;
  std::vector<Project> projects;
  std::vector<Label> labels;
  std::vector<Status> statuses;
  std::vector<Actor> actors;
  std::vector<Team> teams;

  static Meta new_default();
  friend bool operator==(const Meta&, const Meta&) = default;
};

// ---- Logs -----------------------------------------------------------------

struct Comment {
  std::string id;        // "cmt_<ULID>"
  std::string issue_id;  // "KOR-<n>"
  int64_t ts = 0;
  std::string actor;
  std::string body;
  std::optional<std::string> parent_id;
  // {actor, body, id, issue_id, parent_id, ts} (sorted object).
  nlohmann::json to_value() const;
  friend bool operator==(const Comment&, const Comment&) = default;
};

struct HistoryEntry {
  int64_t ts = 0;
  std::string actor;
  std::optional<std::string> connection;
  std::string field;  // "title", ..., or "created"
  json::Value from;   // as stored; json::to_nlohmann() gives a writable value
  json::Value to;
};

struct IdempotencyEntry {
  std::string key;
  int64_t ts = 0;
  json::Value result;  // an Issue's value form or a Comment's object
};

// ---- Connections and sessions ---------------------------------------------

struct ClaimScope {
  std::string repo;
  std::string folder;
  std::string prefix;
  bool main = false;
  friend bool operator==(const ClaimScope&, const ClaimScope&) = default;
};

struct Connection {
  std::string id;
  int64_t created_at = 0;
  std::string label;
  std::string actor;
  std::optional<int64_t> revoked_at;
  std::optional<ClaimScope> scope;
  friend bool operator==(const Connection&, const Connection&) = default;
};

// What a tool call runs as.
struct Session {
  std::string actor;
  std::optional<std::string> connection;
};

// ---- Claims ---------------------------------------------------------------

struct Claim {
  std::string path;
  std::string intent;
  std::string repo;
  std::string folder;
  std::string agent;
  std::optional<std::string> connection;
  bool inferred = false;
  int64_t at = 0;
  bool main = false;
  friend bool operator==(const Claim&, const Claim&) = default;
};

struct Overlap {
  std::string repo;
  std::string folder;  // the one that sorts first
  std::string other_folder;
  std::string agent;
  std::string other_agent;
  std::vector<std::string> paths;
  friend bool operator==(const Overlap&, const Overlap&) = default;
};

}  // namespace korvat::store
