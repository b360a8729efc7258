#include "tasks/mcp/dispatch.h"

#include <array>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "tasks/mcp/args.h"
#include "tasks/mcp/texts.h"
#include "tasks/mcp/values.h"
#include "tasks/store/claims.h"

namespace korvat::mcp {
namespace {

using Json = nlohmann::json;
using store::Session;
using store::Store;
using store::StoreResult;

constexpr size_t kRecentComments = 20;

using Tool = std::function<StoreResult<Json>(const Store&, const Session&, const json::Value&)>;

#define KORVAT_TRY(var, expr) \
  auto var = (expr);          \
  if (!var) return tl::unexpected(std::move(var).error())

std::string connection_of(const Session& session) { return session.connection.value_or(""); }

StoreResult<Json> get_workspace(const Store& s, const Session&, const json::Value& a) {
  KORVAT_TRY(args, parse_nothing(a));
  KORVAT_TRY(counts, s.counts_by_status());
  Json by_status = Json::object();
  for (const auto& [name, n] : *counts) by_status[name] = n;
  return Json{{"name", kWorkspaceName},
              {"issue_prefix", kIssuePrefix},
              {"counts_by_status", std::move(by_status)},
              {"instructions", kInstructions}};
}

StoreResult<Json> list_teams(const Store& s, const Session&, const json::Value& a) {
  KORVAT_TRY(args, parse_nothing(a));
  KORVAT_TRY(meta, s.read_meta());
  return Json{{"teams", teams_value(meta->teams)}};
}

StoreResult<Json> list_issue_statuses(const Store&, const Session&, const json::Value& a) {
  KORVAT_TRY(args, parse_nothing(a));
  return Json{{"statuses", statuses_value()}};
}

StoreResult<Json> list_issue_labels(const Store& s, const Session&, const json::Value& a) {
  KORVAT_TRY(args, parse_nothing(a));
  KORVAT_TRY(meta, s.read_meta());
  return Json{{"labels", labels_value(meta->labels)}};
}

StoreResult<Json> list_projects(const Store& s, const Session&, const json::Value& a) {
  KORVAT_TRY(args, parse_include_archived(a));
  KORVAT_TRY(meta, s.read_meta());
  auto kept = unarchived_projects(std::move(meta->projects), args->include_archived);
  return Json{{"projects", projects_value(kept)}};
}

StoreResult<Json> list_actors(const Store& s, const Session&, const json::Value& a) {
  KORVAT_TRY(args, parse_nothing(a));
  KORVAT_TRY(meta, s.read_meta());
  return Json{{"actors", actors_value(meta->actors)}};
}

StoreResult<Json> get_project(const Store& s, const Session&, const json::Value& a) {
  KORVAT_TRY(args, parse_id_arg(a));
  KORVAT_TRY(meta, s.read_meta());
  auto project = store::project_by_id(meta->projects, args->id);
  if (!project) return tl::unexpected(store::StoreError::not_found(args->id));
  return Json{{"project", project->to_value()}};
}

StoreResult<Json> get_issue(const Store& s, const Session&, const json::Value& a) {
  KORVAT_TRY(args, parse_id_arg(a));
  KORVAT_TRY(issue, s.get_issue(args->id));
  KORVAT_TRY(comments, s.list_comments(args->id));
  size_t count = comments->size();
  size_t skip = count > kRecentComments ? count - kRecentComments : 0;
  return Json{{"issue", issue_value(*issue)},
              {"comments", recent_comments_value(*comments, skip)},
              {"comment_count", count}};
}

StoreResult<Json> list_issues(const Store& s, const Session&, const json::Value& a) {
  KORVAT_TRY(args, parse_list_issues_args(a));
  if (args->limit && (*args->limit == 0 || *args->limit > kMaxIssuePage)) {
    return tl::unexpected(limit_error());
  }
  store::IssueFilter filter{args->status,  args->assignee, args->label,
                            args->project, args->text,     args->include_archived};
  KORVAT_TRY(page, s.list_issues(filter, args->cursor, args->limit));
  return Json{{"issues", issue_summaries_value(page->issues)},
              {"next_cursor", page->next_cursor ? Json(*page->next_cursor) : Json(nullptr)}};
}

Json next_cursor_value(const std::optional<std::string>& cursor) {
  return cursor ? Json(*cursor) : Json(nullptr);
}

StoreResult<Json> list_comments(const Store& s, const Session&, const json::Value& a) {
  KORVAT_TRY(args, parse_page_args(a));
  KORVAT_TRY(comments, s.list_comments(args->id));
  KORVAT_TRY(page, paginate(*comments, args->cursor, args->limit));
  return Json{{"comments", comment_page_value(page->items)},
              {"next_cursor", next_cursor_value(page->next_cursor)}};
}

StoreResult<Json> list_history(const Store& s, const Session&, const json::Value& a) {
  KORVAT_TRY(args, parse_page_args(a));
  KORVAT_TRY(entries, s.list_history(args->id));
  KORVAT_TRY(page, paginate(*entries, args->cursor, args->limit));
  return Json{{"entries", history_value(page->items)},
              {"next_cursor", next_cursor_value(page->next_cursor)}};
}

StoreResult<Json> save_issue(const Store& s, const Session& session, const json::Value& a) {
  KORVAT_TRY(args, parse_save_issue(a));
  KORVAT_TRY(issue, s.save_issue(*args, session));
  return Json{{"issue", issue_value(*issue)}};
}

StoreResult<Json> save_comment(const Store& s, const Session& session, const json::Value& a) {
  KORVAT_TRY(args, parse_comment_args(a));
  KORVAT_TRY(comment,
             s.save_comment(args->id, args->body, args->parent_id, args->idempotency_key, session));
  return Json{{"comment", comment_value(*comment)}};
}

StoreResult<Json> save_project(const Store& s, const Session&, const json::Value& a) {
  KORVAT_TRY(args, parse_project_args(a));
  KORVAT_TRY(project, s.save_project(args->id, args->name, args->key));
  return Json{{"project", project->to_value()}};
}

StoreResult<Json> save_issue_label(const Store& s, const Session&, const json::Value& a) {
  KORVAT_TRY(args, parse_label_args(a));
  KORVAT_TRY(label, s.save_label(args->id, args->name, args->color));
  return Json{{"label", label->to_value()}};
}

StoreResult<Json> set_archived(const Store& s, const Session& session, const json::Value& a,
                               bool archived) {
  KORVAT_TRY(args, parse_archive_args(a));
  KORVAT_TRY(issue, s.set_archived(args->id, args->expected_revision, archived, session));
  return Json{{"issue", issue_value(*issue)}};
}

StoreResult<Json> archive_issue(const Store& s, const Session& session, const json::Value& a) {
  return set_archived(s, session, a, true);
}

StoreResult<Json> restore_issue(const Store& s, const Session& session, const json::Value& a) {
  return set_archived(s, session, a, false);
}

StoreResult<Json> claim(const Store& s, const Session& session, const json::Value& a) {
  KORVAT_TRY(args, parse_claim_args(a));
  std::string connection = connection_of(session);
  KORVAT_TRY(overlaps, s.claim(connection, args->paths, args->intent));
  KORVAT_TRY(scope, s.claim_scope(connection));
  KORVAT_TRY(claims, s.list_claims());
  return Json{{"claimed", args->paths.size()},
              {"overlaps", claim_overlaps_value(*overlaps, scope->folder, *claims)}};
}

StoreResult<Json> release(const Store& s, const Session& session, const json::Value& a) {
  KORVAT_TRY(args, parse_release_args(a));
  KORVAT_TRY(released, s.release(connection_of(session), args->paths));
  return Json{{"released", *released}};
}

StoreResult<Json> list_claims(const Store& s, const Session& session, const json::Value& a) {
  KORVAT_TRY(args, parse_list_claims_args(a));
  std::string connection = connection_of(session);
  KORVAT_TRY(scope, s.claim_scope(connection));
  KORVAT_TRY(all, s.list_claims());
  auto kept = same_repo_claims(*all, *scope);
  auto [mine, others] = split_claims(kept, scope->folder);
  KORVAT_TRY(page, paginate(others, args->cursor, args->limit));
  auto overlaps = claims::overlaps(kept);
  return Json{{"mine", mine_claims_value(mine, connection)},
              {"others", other_claims_value(page->items, connection)},
              {"next_cursor", next_cursor_value(page->next_cursor)},
              {"overlaps", list_overlaps_value(overlaps, scope->folder, kept)}};
}

#undef KORVAT_TRY

struct NamedTool {
  std::string_view name;
  Tool run;
};

const std::array<NamedTool, 20>& tools() {
  static const std::array<NamedTool, 20> kTools = {{
      {"get_workspace", get_workspace},
      {"list_teams", list_teams},
      {"list_issue_statuses", list_issue_statuses},
      {"list_issue_labels", list_issue_labels},
      {"list_projects", list_projects},
      {"list_actors", list_actors},
      {"get_project", get_project},
      {"get_issue", get_issue},
      {"list_issues", list_issues},
      {"list_comments", list_comments},
      {"list_history", list_history},
      {"save_issue", save_issue},
      {"save_comment", save_comment},
      {"save_project", save_project},
      {"save_issue_label", save_issue_label},
      {"archive_issue", archive_issue},
      {"restore_issue", restore_issue},
      {"claim", claim},
      {"release", release},
      {"list_claims", list_claims},
  }};
  return kTools;
}

}  // namespace

StoreResult<Json> dispatch_tool(const Store& store, const Session& session, std::string_view name,
                                const json::Value& arguments) {
  for (const auto& tool : tools()) {
    if (tool.name == name) return tool.run(store, session, arguments);
  }
  return tl::unexpected(store::StoreError::invalid(kUnknownToolPrefix + std::string(name)));
}

}  // namespace korvat::mcp
