/*
 * Runs the tools and the issue resource end to end against a real store in a temporary directory,
 * and checks the JSON and error texts a client would see. The fixture opens the store and writes a
 * connections file beside it; the tests then go through call() or its wrappers ok() and refusal(),
 * which expect success and failure. Each test starts from an empty store, so the first issue it
 * saves is KOR-1. The last test needs no tool call: it checks how store errors are turned into
 * answers.
 */
#include "tasks/mcp/dispatch.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/json/reader.h"
#include "core/text/base64.h"
#include "tasks/mcp/tasks_server.h"

namespace korvat::mcp {
namespace {

using Json = nlohmann::json;

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/korvat-dispatch-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto s = store::Store::open(dir_);
    ASSERT_TRUE(s) << s.error().text();
    store_.emplace(std::move(*s));
    // c1 and c2 share a repo but work in different folders, so their claims can overlap. "bare"
    // has no scope, which stands for a session outside a git working tree.
    write_connections(R"({"c1": {"id": "c1", "created_at": 1, "label": "a", "actor": "me",
                         "scope": {"repo": "r", "folder": "/w/a"}},
                         "c2": {"id": "c2", "created_at": 1, "label": "b", "actor": "me",
                         "scope": {"repo": "r", "folder": "/w/b"}},
                         "bare": {"id": "bare", "created_at": 1, "label": "c", "actor": "me"}})");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void write_connections(const std::string& text) {
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // tool call reads it.
    std::ofstream(dir_ + "/connections.json") << text;
  }

  // The tool's result, or its error text.
  store::StoreResult<Json> call(const std::string& name, std::string_view args,
                                const std::string& connection = "c1") {
    auto v = json::parse(args);
    EXPECT_TRUE(v) << args;
    return call_tool_blocking(*store_, connection, name, *v);
  }
  Json ok(const std::string& name, std::string_view args, const std::string& connection = "c1") {
    auto r = call(name, args, connection);
    EXPECT_TRUE(r) << name << " " << args << ": " << r.error().text();
    // A failed call is recorded and gives a null Json, so the test goes on and reports its other
    // expectations too.
    return r.value_or(Json());
  }
  std::string refusal(const std::string& name, std::string_view args,
                      const std::string& connection = "c1") {
    auto r = call(name, args, connection);
    EXPECT_FALSE(r) << name << " " << args;
    return r ? "" : r.error().text();
  }

  std::string dir_;
  std::optional<store::Store> store_;
};

// Case, a trailing space and an empty name each miss the table, and the refusal repeats the name
// exactly as it was sent.
TEST_F(DispatchTest, FindsToolsByTheirExactName) {
  EXPECT_EQ(refusal("Get_issue", "{}"), "Unknown tool: Get_issue");
  EXPECT_EQ(refusal("get_issue ", "{}"), "Unknown tool: get_issue ");
  EXPECT_EQ(refusal("", "{}"), "Unknown tool: ");
  // Both the tool and the connection are unknown here; the connection is checked first, so its
  // error is the one returned.
  EXPECT_EQ(call("no_such", "{}", "nobody").error().kind, store::StoreErrorKind::ConnectionRevoked);
}

TEST_F(DispatchTest, DescribesANewWorkspace) {
  Json w = ok("get_workspace", "{}");
  EXPECT_EQ(w["name"], "Local");
  EXPECT_EQ(w["issue_prefix"], "KOR");
  // Json objects keep their keys sorted, so the dump lists the statuses alphabetically and not in
  // workflow order. Statuses without issues are still present with 0.
  EXPECT_EQ(w["counts_by_status"].dump(),
            R"({"backlog":0,"canceled":0,"done":0,"in_progress":0,"in_review":0,"todo":0})");
  std::vector<std::string> keys;
  for (auto it = w.begin(); it != w.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"counts_by_status", "instructions", "issue_prefix", "name"}));
  EXPECT_EQ(ok("list_teams", "{}").dump(), R"({"teams":[{"id":"local","name":"Local"}]})");
  EXPECT_EQ(ok("list_actors", "{}").dump(),
            R"({"actors":[{"id":"me","kind":"human","name":"You"}]})");
  EXPECT_EQ(ok("list_issue_statuses", "{}")["statuses"].size(), 6u);
  EXPECT_EQ(ok("list_issue_labels", "{}").dump(), R"({"labels":[]})");
  // A tool without fields still checks its arguments, so a stray member is refused instead of
  // ignored.
  EXPECT_EQ(refusal("list_teams", R"({"x":1})"),
            "Bad arguments: unknown field `x`, there are no fields");
}

TEST_F(DispatchTest, GetsAnIssueWithItsLastTwentyComments) {
  ok("save_issue", R"({"title":"One"})");
  Json empty = ok("get_issue", R"({"id":"KOR-1"})");
  EXPECT_EQ(empty["comments"], Json::array());
  EXPECT_EQ(empty["comment_count"], 0);
  for (int i = 1; i <= 25; ++i) {
    // The pieces join into one object; for i = 7 the text is {"id":"KOR-1","body":"c7"}.
    ok("save_comment", R"({"id":"KOR-1","body":"c)" + std::to_string(i) + "\"}");
  }
  Json got = ok("get_issue", R"({"id":"KOR-1"})");
  EXPECT_EQ(got["comment_count"], 25);
  ASSERT_EQ(got["comments"].size(), 20u);
  // 25 comments less the last 20 leaves 5 out, so the list starts at c6 and runs oldest first to
  // c25. comment_count still tells the full 25. Bodies come wrapped in an "untrusted" object.
  EXPECT_EQ(got["comments"][0]["body"], (Json{{"untrusted", "c6"}}));
  EXPECT_EQ(got["comments"][19]["body"], (Json{{"untrusted", "c25"}}));

  Json first = ok("list_comments", R"({"id":"KOR-1","limit":20})");
  EXPECT_EQ(first["comments"].size(), 20u);
  ASSERT_TRUE(first["next_cursor"].is_string());
  // The cursor goes on after the first 20, so 25 - 20 = 5 remain, and the null next_cursor marks
  // the end.
  Json rest = ok("list_comments",
                 R"({"id":"KOR-1","cursor":")" + first["next_cursor"].get<std::string>() + "\"}");
  EXPECT_EQ(rest["comments"].size(), 5u);
  EXPECT_TRUE(rest["next_cursor"].is_null());
  // list_comments raises a limit of 0 to 1, whereas list_issues refuses the same value.
  EXPECT_EQ(ok("list_comments", R"({"id":"KOR-1","limit":0})")["comments"].size(), 1u);
}

TEST_F(DispatchTest, ChecksTheIssuePageSizeBeforeTheCursor) {
  ok("save_issue", R"({"title":"One"})");
  // The third case has a bad limit and a bad cursor at once; getting the limit's text shows which
  // check runs first.
  for (std::string args : {R"({"limit":0})", R"({"limit":51})", R"({"limit":0,"cursor":"!"})"}) {
    EXPECT_EQ(refusal("list_issues", args), "limit is 1\u201350.") << args;
  }
  // 1 and 50 are both ends of the accepted range. One issue exists, so both pages hold one row.
  EXPECT_EQ(ok("list_issues", R"({"limit":1})")["issues"].size(), 1u);
  EXPECT_EQ(ok("list_issues", R"({"limit":50})")["issues"].size(), 1u);
  EXPECT_EQ(refusal("list_issues", R"({"cursor":""})"),
            "That cursor isn't one list_issues returned.");
  Json row = ok("list_issues", "{}")["issues"][0];
  // Pins the number of members in a row; a member added to or taken from the list has to be
  // changed here as well.
  EXPECT_EQ(row.size(), 11u);
  EXPECT_EQ(row["title"], "One");
}

TEST_F(DispatchTest, ReportsAMissingIssueBeforeABadCursor) {
  // The issue is missing and the cursor is bad, and NotFound wins. Once KOR-1 exists, the same
  // cursor gets its own refusal below.
  auto r = call("list_history", R"({"id":"KOR-9","cursor":"!"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, store::StoreErrorKind::NotFound);
  EXPECT_EQ(r.error().text(), "KOR-9 doesn't exist");
  ok("save_issue", R"({"title":"One"})");
  EXPECT_EQ(refusal("list_history", R"({"id":"KOR-1","cursor":"!"})"),
            "That cursor isn't one this tool returned.");
  Json history = ok("list_history", R"({"id":"KOR-1"})");
  // Saving a new issue writes a single "created" entry, marked with the connection that did it.
  ASSERT_EQ(history["entries"].size(), 1u);
  EXPECT_EQ(history["entries"][0]["field"], "created");
  EXPECT_EQ(history["entries"][0]["connection"], "c1");
}

TEST_F(DispatchTest, SavesAndClearsThroughTheThreeStates) {
  Json project = ok("save_project", R"({"name":" Web ","key":"WEB"})")["project"];
  EXPECT_EQ(project["name"], "Web");
  std::string pid = project["id"];
  ok("save_issue", R"({"title":"One","project":")" + pid + "\"}");
  // The project member is absent, which leaves the stored value alone; the null in the next call
  // clears it. Each save raises the revision by one: 1 when created, 2 after the title, 3 after
  // the clearing.
  Json kept = ok("save_issue", R"({"id":"KOR-1","expected_revision":1,"title":"Two"})")["issue"];
  EXPECT_EQ(kept["project"], pid);
  Json cleared =
      ok("save_issue", R"({"id":"KOR-1","expected_revision":2,"project":null})")["issue"];
  EXPECT_TRUE(cleared["project"].is_null());
  EXPECT_EQ(cleared["revision"], 3);

  // Revision 1 is two saves behind, so the archive is refused and the error carries the current
  // revision, 3. Archiving with 3 then moves the issue to 4, the number the restore has to give.
  auto stale = call("archive_issue", R"({"id":"KOR-1","expected_revision":1})");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind, store::StoreErrorKind::RevisionConflict);
  EXPECT_EQ(stale.error().current_revision, 3u);
  EXPECT_EQ(ok("archive_issue", R"({"id":"KOR-1","expected_revision":3})")["issue"]["archived"],
            true);
  EXPECT_EQ(ok("restore_issue", R"({"id":"KOR-1","expected_revision":4})")["issue"]["archived"],
            false);
  // No color is sent, so this is the default one.
  EXPECT_EQ(ok("save_issue_label", R"({"name":"bug"})")["label"]["color"], "#64748b");
  EXPECT_EQ(refusal("save_issue_label", "{}"), "Bad arguments: missing field `name`");
  EXPECT_EQ(ok("get_project", R"({"id":")" + pid + "\"}")["project"]["key"], "WEB");
  EXPECT_EQ(refusal("get_project", R"({"id":"nope"})"), "nope doesn't exist");
  EXPECT_EQ(ok("list_projects", "{}")["projects"].size(), 1u);
}

TEST_F(DispatchTest, ClaimsSeeOtherWorkingTreesWrapped) {
  Json mine = ok("claim", R"({"paths":["src","src"],"intent":"refactor"})");
  // "claimed" counts the paths as sent, duplicates included. The claim itself is stored once, as
  // the single row in "mine" and the release count of 1 show further down.
  EXPECT_EQ(mine["claimed"], 2);
  EXPECT_EQ(mine["overlaps"], Json::array());
  Json theirs = ok("claim", R"({"paths":["src/a.rs"],"intent":"fix"})", "c2");
  // src/a.rs lies under the claimed src, so c2 is told of c1's claim. The agent is the label from
  // the connections file, "a" for c1.
  ASSERT_EQ(theirs["overlaps"].size(), 1u);
  EXPECT_EQ(theirs["overlaps"][0].dump(),
            R"({"agent":{"untrusted":"a"},"intents":[{"untrusted":"refactor"}],)"
            R"("paths":[{"untrusted":"src/a.rs"}]})");
  Json listed = ok("list_claims", "{}");
  ASSERT_EQ(listed["mine"].size(), 1u);
  EXPECT_EQ(listed["mine"][0]["path"], "src");
  ASSERT_EQ(listed["others"].size(), 1u);
  EXPECT_EQ(listed["others"][0]["agent"], (Json{{"untrusted", "b"}}));
  EXPECT_EQ(listed["overlaps"].size(), 1u);
  EXPECT_TRUE(listed["next_cursor"].is_null());
  // Leaving paths out releases all that c1 holds. An empty list is different: it names nothing, so
  // c2 releases 0 although its claim on src/a.rs still stands.
  EXPECT_EQ(ok("release", "{}")["released"], 1);
  EXPECT_EQ(ok("release", R"({"paths":[]})", "c2")["released"], 0);
  EXPECT_EQ(refusal("list_claims", "{}", "bare"),
            "This session isn't in a git working tree, so it has no files to claim.");
}

TEST_F(DispatchTest, ReadsIssueResources) {
  ok("save_issue", R"({"title":"One","description":"d"})");
  auto issue = read_resource_blocking(*store_, "c1", "korvat-tasks://issues/KOR-1");
  ASSERT_TRUE(issue);
  EXPECT_EQ(issue->title, "One");
  struct Case {
    std::string uri, text;
  };
  // The scheme and the id are both matched by case: an upper-case scheme is an unknown resource,
  // while "kor-1" gets past the prefix and fails as an id. KOR-2 is well formed, so that lookup
  // reaches the store.
  for (const Case& c :
       {Case{"korvat-tasks://issues/", "\"\" isn't an issue id (KOR-<n>)."},
        Case{"korvat-tasks://issues/kor-1", "\"kor-1\" isn't an issue id (KOR-<n>)."},
        Case{"KORVAT-TASKS://issues/KOR-1", "Unknown resource."},
        Case{"file:///etc/passwd", "Unknown resource."},
        Case{"korvat-tasks://issues/KOR-2", "KOR-2 doesn't exist"}}) {
    auto r = read_resource_blocking(*store_, "c1", c.uri);
    ASSERT_FALSE(r) << c.uri;
    EXPECT_EQ(r.error().text(), c.text);
  }
  auto revoked = read_resource_blocking(*store_, "", "korvat-tasks://issues/KOR-1");
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().kind, store::StoreErrorKind::ConnectionRevoked);
}

TEST_F(DispatchTest, MapsStoreErrorsToToolErrors) {
  Json conflict = tool_error_result(store::StoreError::revision_conflict("KOR-1", 4));
  EXPECT_EQ(conflict["isError"], true);
  EXPECT_EQ(conflict["structuredContent"].dump(),
            R"({"code":"REVISION_CONFLICT","current_revision":4,"message":"KOR-1 changed since )"
            R"(you read it (now at revision 4); read it again and retry"})");
  // The text content repeats the structured content as a dump, for clients that read only text.
  EXPECT_EQ(conflict["content"][0]["text"], conflict["structuredContent"].dump());
  struct Case {
    store::StoreError error;
    std::string code;
  };
  // Corrupt data and I/O errors share the code UNAVAILABLE, so a client tells them apart by the
  // message alone. current_revision appears for a revision conflict and for none of these.
  for (const Case& c :
       {Case{store::StoreError::not_found("x"), "NOT_FOUND"},
        Case{store::StoreError::invalid("x"), "INVALID"},
        Case{store::StoreError::unavailable("x"), "UNAVAILABLE"},
        Case{store::StoreError::corrupt("x"), "UNAVAILABLE"},
        Case{store::StoreError::io_error(sys::IoError::from_errno(5)), "UNAVAILABLE"}}) {
    Json r = tool_error_result(c.error);
    EXPECT_EQ(r["structuredContent"]["code"], c.code);
    EXPECT_FALSE(r["structuredContent"].contains("current_revision"));
    EXPECT_EQ(r["structuredContent"]["message"], c.error.text());
  }
  // Revocation is an RPC error and not a tool result with isError.
  RpcError revoked = connection_revoked_error();
  EXPECT_EQ(revoked.code, -32001);
  EXPECT_EQ(revoked.message, "this connection was revoked; the session's task access has ended");
  EXPECT_EQ(revoked.data->dump(), R"({"code":"CONNECTION_REVOKED"})");
}

}  // namespace
}  // namespace korvat::mcp
