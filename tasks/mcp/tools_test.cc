// Tools, their results and the issue resource, driven through the blocking
// entry points over a real task folder.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/json/reader.h"
#include "core/json/write.h"
#include "tasks/mcp/tasks_server.h"
#include "tasks/mcp/values.h"

namespace korvat::mcp {
namespace {

using Json = nlohmann::json;

// Working trees /w/a, /w/b and /w/c of repository r, and /w/x of another one.
constexpr const char* kConnections = R"({
  "a": {"id": "a", "created_at": 1, "label": "a", "actor": "me",
        "scope": {"repo": "r", "folder": "/w/a"}},
  "b": {"id": "b", "created_at": 1, "label": "b", "actor": "me",
        "scope": {"repo": "r", "folder": "/w/b"}},
  "c": {"id": "c", "created_at": 1, "label": "c", "actor": "me",
        "scope": {"repo": "r", "folder": "/w/c"}},
  "x": {"id": "x", "created_at": 1, "label": "x", "actor": "me",
        "scope": {"repo": "elsewhere", "folder": "/w/x"}}})";

// Each test gets its own temporary folder, with a store opened on it and connections.json beside
// the store's files, so no state passes from one test to the next.
class ToolCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/korvat-tools-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto s = store::Store::open(dir_);
    ASSERT_TRUE(s) << s.error().text();
    store_.emplace(std::move(*s));
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // on disk before a test makes its first call.
    std::ofstream(dir_ + "/connections.json") << kConnections;
  }
  // store_ is still alive here, because the fixture's members are destroyed only after TearDown
  // returns.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The arguments are dumped and parsed again because tools take a json::Value, not the nlohmann
  // type the tests are written in. The default connection "a" acts from the working tree /w/a.
  store::StoreResult<Json> call(const std::string& name, const Json& args,
                                const std::string& connection = "a") {
    auto v = json::parse(args.dump());
    EXPECT_TRUE(v);
    return call_tool_blocking(*store_, connection, name, *v);
  }
  // A failed call is recorded without stopping the test, since the fatal ASSERT macros can't be
  // used in a function that returns a value. The caller then gets a null Json.
  Json ok(const std::string& name, const Json& args, const std::string& connection = "a") {
    auto r = call(name, args, connection);
    EXPECT_TRUE(r) << name << " " << args.dump() << ": " << r.error().text();
    return r.value_or(Json());
  }
  // The counterpart of ok(): an unexpected success is recorded and yields an empty string, so a
  // comparison with the expected message fails as well.
  std::string refusal(const std::string& name, const Json& args,
                      const std::string& connection = "a") {
    auto r = call(name, args, connection);
    EXPECT_FALSE(r) << name << " " << args.dump();
    return r ? "" : r.error().text();
  }
  // Builds a server for each read, so one test can read as several connections in turn.
  RpcResult<Json> read(const std::string& uri, const std::string& connection = "a") {
    TasksServer server(*store_, connection);
    return server.read_resource(uri);
  }

  std::string dir_;
  // Empty until SetUp has opened the folder; the helpers dereference it without a check.
  std::optional<store::Store> store_;
};

TEST_F(ToolCalls, ReadingToolsKeepArchivedProjectsApartAndCountLiveIssues) {
  std::string p1 = ok("save_project", {{"name", "One"}})["project"]["id"];
  std::string p2 = ok("save_project", {{"name", "Two"}})["project"]["id"];
  std::string p3 = ok("save_project", {{"name", "Three"}})["project"]["id"];
  auto meta = store_->read_meta();
  ASSERT_TRUE(meta);
  // Archives "Two", the second project saved, by editing the metadata and writing meta.json back
  // under the open store. The calls below must pick the change up.
  meta->projects[1].archived = true;
  ASSERT_TRUE(store::write_meta(std::filesystem::path(dir_) / "meta.json", *meta));

  auto names = [&](const Json& args) {
    std::vector<std::string> out;
    // The result needs a name: looping straight over ok(...)["projects"] would leave the loop with
    // a reference into a destroyed temporary.
    Json listed = ok("list_projects", args);
    for (const auto& p : listed["projects"]) out.push_back(p["name"]);
    return out;
  };
  EXPECT_EQ(names(Json::object()), (std::vector<std::string>{"One", "Three"}));
  EXPECT_EQ(names({{"include_archived", false}}), (std::vector<std::string>{"One", "Three"}));
  EXPECT_EQ(names({{"include_archived", true}}), (std::vector<std::string>{"One", "Two", "Three"}));
  EXPECT_EQ(ok("get_project", {{"id", p2}})["project"]["archived"], true);
  // An explicit null is refused here, while list_issues at the end of this test takes null as if
  // the field were left out.
  EXPECT_EQ(refusal("list_projects", {{"include_archived", nullptr}}),
            "Bad arguments: invalid type: null, expected a boolean");
  (void)p1;
  (void)p3;

  ok("save_issue", {{"title", "A"}, {"status", "todo"}});
  ok("save_issue", {{"title", "B"}, {"status", "todo"}});
  ok("save_issue", {{"title", "C"}, {"status", "done"}});
  // KOR-2 is "B", the second issue saved, and a new issue starts at revision 1.
  ok("archive_issue", {{"id", "KOR-2"}, {"expected_revision", 1}});
  EXPECT_EQ(ok("get_workspace", Json::object())["counts_by_status"].dump(),
            R"({"backlog":0,"canceled":0,"done":1,"in_progress":0,"in_review":0,"todo":1})");
  Json page = ok("list_issues", Json::object());
  EXPECT_EQ(page["issues"].size(), 2u);
  EXPECT_EQ(ok("list_issues", {{"include_archived", true}})["issues"].size(), 3u);
  EXPECT_EQ(ok("list_issues", {{"include_archived", nullptr}})["issues"].size(), 2u);
}

TEST_F(ToolCalls, ResultsComeOutSortedAndTheirTextIsTheCompactValue) {
  ok("save_issue", {{"title", "One"}});
  for (const auto& [name, args] :
       std::vector<std::pair<std::string, Json>>{{"list_issues", Json::object()},
                                                 {"list_history", {{"id", "KOR-1"}}},
                                                 {"get_issue", {{"id", "KOR-1"}}},
                                                 {"list_claims", Json::object()}}) {
    // Each value goes through tool_result, which must carry it twice: as compact text in content
    // and unchanged in structuredContent.
    Json value = ok(name, args);
    Json result = tool_result(value);
    EXPECT_EQ(result["isError"], false);
    ASSERT_EQ(result["content"].size(), 1u);
    EXPECT_EQ(result["content"][0].dump(),
              Json({{"type", "text"}, {"text", json::to_compact(value)}}).dump());
    EXPECT_EQ(result["structuredContent"], value);
    std::string text = result["content"][0]["text"];
    // Looking for a space proves compactness only because no stored value here contains one; a
    // title such as "One two" would break the check.
    EXPECT_EQ(text.find(' '), std::string::npos) << text;
  }
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(json::to_compact(ok("list_issues", Json::object())).rfind("{\"issues\":", 0), 0u);
  std::string got = json::to_compact(ok("get_issue", {{"id", "KOR-1"}}));
  // Keys sort by byte, so "comment_count" comes before "comments": the underscore is 0x5F and the
  // "s" is 0x73.
  EXPECT_EQ(got.rfind(R"({"comment_count":0,"comments":[],"issue":{"archived":false,)", 0), 0u)
      << got;
}

TEST_F(ToolCalls, DescriptionChangesArePlainInHistoryAndWrappedInTheIssue) {
  ok("save_issue", {{"title", "One"}, {"description", "old"}});
  // The update has to name the revision it was based on, which is 1 for an issue that was just
  // created.
  ok("save_issue", {{"id", "KOR-1"}, {"expected_revision", 1}, {"description", "new"}});
  Json entries = ok("list_history", {{"id", "KOR-1"}})["entries"];
  // Without this flag the loop would pass when history held no description entry at all.
  bool seen = false;
  for (const auto& e : entries) {
    // Every description entry must read old to new, so creating the issue may not leave a
    // description entry of its own.
    if (e["field"] != "description") continue;
    seen = true;
    EXPECT_EQ(e["from"], "old");
    EXPECT_EQ(e["to"], "new");
  }
  EXPECT_TRUE(seen) << entries.dump();
  // The extra parentheses are needed because the preprocessor splits macro arguments at commas
  // inside braces.
  EXPECT_EQ(ok("get_issue", {{"id", "KOR-1"}})["issue"]["description"],
            (Json{{"untrusted", "new"}}));
}

TEST_F(ToolCalls, SavingToolsReturnTheStoredRecord) {
  struct Case {
    std::string tool;
    Json args;
    std::string message;
  };
  // No issue exists yet, so these messages show that arguments are checked before the issue is
  // looked up. When several things are wrong one is reported: `id` before `body`, and the wrong
  // type of `id` before the missing `expected_revision`.
  for (const Case& c : std::vector<Case>{
           {"save_comment", {{"id", "KOR-1"}}, "Bad arguments: missing field `body`"},
           {"save_comment", Json::object(), "Bad arguments: missing field `id`"},
           {"save_issue_label", {{"color", "#fff"}}, "Bad arguments: missing field `name`"},
           {"archive_issue", {{"id", "KOR-1"}}, "Bad arguments: missing field `expected_revision`"},
           {"restore_issue",
            {{"id", 7}, {"zzz", 1}},
            "Bad arguments: invalid type: integer `7`, expected a string"},
       }) {
    EXPECT_EQ(refusal(c.tool, c.args), c.message) << c.tool << " " << c.args.dump();
  }
  EXPECT_FALSE(call("save_issue", Json::object()));  // the store's own checks refuse it

  ok("save_issue", {{"title", "One"}});
  Json first = ok("save_comment", {{"id", "KOR-1"}, {"body", "hi"}, {"idempotency_key", "k1"}});
  // Repeating the idempotency key returns the first comment, with the same id and timestamp, and
  // the list below still holds one comment.
  Json again = ok("save_comment", {{"id", "KOR-1"}, {"body", "hi"}, {"idempotency_key", "k1"}});
  EXPECT_EQ(again, first);
  EXPECT_EQ(first["comment"]["body"], (Json{{"untrusted", "hi"}}));
  EXPECT_TRUE(first["comment"]["parent_id"].is_null());
  EXPECT_EQ(ok("list_comments", {{"id", "KOR-1"}})["comments"].size(), 1u);

  // Revision 1 is still current, so adding a comment doesn't advance the issue's revision.
  Json archived = ok("archive_issue", {{"id", "KOR-1"}, {"expected_revision", 1}})["issue"];
  EXPECT_EQ(archived["archived"], true);
  uint64_t rev = archived["revision"];
  // Archiving an archived issue changes nothing, not even the revision, which is why the restore
  // below can pass the same rev.
  Json unchanged = ok("archive_issue", {{"id", "KOR-1"}, {"expected_revision", rev}})["issue"];
  EXPECT_EQ(unchanged, archived);
  EXPECT_EQ(ok("restore_issue", {{"id", "KOR-1"}, {"expected_revision", rev}})["issue"]["archived"],
            false);

  Json label = ok("save_issue_label", {{"name", "bug"}, {"color", "#ff0000"}})["label"];
  // The update omits color, so the stored one must survive, and the name is trimmed from " Bug "
  // to "Bug".
  Json renamed = ok("save_issue_label", {{"id", label["id"]}, {"name", " Bug "}})["label"];
  EXPECT_EQ(renamed["color"], "#ff0000");
  EXPECT_EQ(renamed["name"], "Bug");
}

TEST_F(ToolCalls, ReleaseTakesAllNoneOrTheListedPaths) {
  ok("claim", {{"paths", {"a", "b", "c"}}, {"intent", "x"}});
  // An empty list means no paths, whereas null or a missing field means all of them. Of three
  // claims this releases 0, the next call 1, and null the remaining 2.
  EXPECT_EQ(ok("release", {{"paths", Json::array()}})["released"], 0);
  EXPECT_EQ(ok("release", {{"paths", {"a"}}})["released"], 1);
  EXPECT_EQ(ok("release", {{"paths", nullptr}})["released"], 2);
  ok("claim", {{"paths", {"d"}}, {"intent", "x"}});
  EXPECT_EQ(ok("release", Json::object())["released"], 1);
  EXPECT_EQ(ok("list_claims", Json::object())["mine"], Json::array());
}

TEST_F(ToolCalls, ClaimRefusesTooManyPathsAndWritesNothing) {
  Json paths = Json::array();
  // 51 paths, one above the limit of 50.
  for (int i = 0; i < 51; ++i) paths.push_back("p" + std::to_string(i));
  EXPECT_EQ(refusal("claim", {{"paths", paths}, {"intent", "x"}}),
            "Claim 1\u201350 paths at a time.");
  // The call is refused as a whole; the first 50 paths aren't claimed either.
  EXPECT_EQ(ok("list_claims", Json::object())["mine"], Json::array());
  EXPECT_EQ(refusal("claim", {{"paths", {"a"}}}), "Bad arguments: missing field `intent`");
}

TEST_F(ToolCalls, ListClaimsPagesOtherTreesAndKeepsToItsRepository) {
  ok("claim", {{"paths", {"src"}}, {"intent", "mine"}});
  // A call takes at most 50 paths, so three batches give b the claims f0 to f149.
  for (int batch = 0; batch < 3; ++batch) {
    Json paths = Json::array();
    for (int i = 0; i < 50; ++i) paths.push_back("f" + std::to_string(batch * 50 + i));
    ok("claim", {{"paths", paths}, {"intent", "theirs"}}, "b");
  }
  // Another repository claims the same path; two other trees overlap each other.
  ok("claim", {{"paths", {"src"}}, {"intent", "foreign"}}, "x");
  ok("claim", {{"paths", {"f0"}}, {"intent", "too"}}, "c");

  Json first = ok("list_claims", Json::object());
  // The other trees hold 150 + 1 = 151 claims: the first page carries 100 and leaves 51 for the
  // next.
  ASSERT_EQ(first["others"].size(), 100u);
  EXPECT_EQ(first["others"][0]["path"], (Json{{"untrusted", "f0"}}));
  EXPECT_EQ(first["others"][0]["agent"], (Json{{"untrusted", "b"}}));
  ASSERT_TRUE(first["next_cursor"].is_string());
  ASSERT_EQ(first["mine"].size(), 1u);
  // The timestamp differs from run to run, so it is copied from the result; the rest is fixed. Our
  // own claim shows a plain path and intent and has no agent.
  EXPECT_EQ(first["mine"][0].dump(), R"({"at":)" + first["mine"][0]["at"].dump() +
                                         R"(,"inferred":false,"intent":"mine","path":"src"})");
  EXPECT_EQ(first["overlaps"], Json::array());  // b and c overlap, but not with us

  Json rest = ok("list_claims", {{"cursor", first["next_cursor"]}});
  ASSERT_EQ(rest["others"].size(), 51u);  // b's last 50, then c's one
  EXPECT_EQ(rest["others"][50]["agent"], (Json{{"untrusted", "c"}}));
  EXPECT_TRUE(rest["next_cursor"].is_null());
  // Only the others are paged; our own claims are repeated on each page.
  EXPECT_EQ(rest["mine"], first["mine"]);
  EXPECT_EQ(refusal("list_claims", {{"cursor", "nope"}}),
            "That cursor isn't one this tool returned.");

  // Seen from the other repository, only its own claim exists.
  Json foreign = ok("list_claims", Json::object(), "x");
  // Both repositories hold a claim on "src", yet neither sees the other's.
  EXPECT_EQ(foreign["mine"].size(), 1u);
  EXPECT_EQ(foreign["others"], Json::array());
  EXPECT_EQ(foreign["overlaps"], Json::array());
  // And c sees its overlap with b.
  EXPECT_EQ(ok("list_claims", Json::object(), "c")["overlaps"].size(), 1u);
}

TEST_F(ToolCalls, IssueResourceIsThePrettySortedIssueValue) {
  // The quotes and the newline are there to show how the resource text escapes them.
  ok("save_issue", {{"title", "One"}, {"description", "said \"hi\"\n"}});
  auto issue = store_->get_issue("KOR-1");
  ASSERT_TRUE(issue);
  auto read_ok = read("korvat-tasks://issues/KOR-1");
  ASSERT_TRUE(read_ok);
  Json expected_item{{"uri", "korvat-tasks://issues/KOR-1"},
                     {"mimeType", "text/plain"},
                     {"text", json::to_pretty(issue_value(*issue))}};
  EXPECT_EQ(*read_ok, (Json{{"contents", Json::array({expected_item})}}));
  std::string text = (*read_ok)["contents"][0]["text"];
  EXPECT_NE(text.back(), '\n');
  // Pins the two-space indent and the wrapped description, with the quotes and newline escaped
  // once inside the text.
  EXPECT_NE(text.find("\n  \"description\": {\n    \"untrusted\": \"said \\\"hi\\\"\\n\"\n  },"),
            std::string::npos)
      << text;

  struct Case {
    std::string uri;
    std::string connection;
    int code;
    std::string message;
  };
  // The id is taken as written, so a leading space makes it invalid. The last row has both an
  // unknown URI and an unknown connection, and shows that the connection is checked first.
  for (const Case& c : std::vector<Case>{
           {"korvat-tasks://issues/KOR-9", "a", -32002, "KOR-9 doesn't exist"},
           {"korvat-tasks://issues", "a", -32002, "Unknown resource."},
           {"korvat-tasks://issues/ KOR-1", "a", -32002, "\" KOR-1\" isn't an issue id (KOR-<n>)."},
           {"korvat-tasks://issues/KOR-1", "", -32001,
            "this connection was revoked; the session's task access has ended"},
           {"file:///x", "nobody", -32001,
            "this connection was revoked; the session's task access has ended"},
       }) {
    auto r = read(c.uri, c.connection);
    ASSERT_FALSE(r) << c.uri;
    EXPECT_EQ(r.error().code, c.code) << c.uri;
    EXPECT_EQ(r.error().message, c.message) << c.uri;
    // Only the revocation error carries a data object.
    EXPECT_EQ(r.error().data != nullptr, c.code == -32001) << c.uri;
  }

  // Truncates the file to a lone brace, so the connection can't be looked up. That must be
  // reported as damage and not as a revoked connection.
  std::ofstream(dir_ + "/connections.json") << "{";
  auto damaged = read("korvat-tasks://issues/KOR-1");
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().code, -32002);
  EXPECT_EQ(damaged.error().message.rfind("a task file is damaged: connections.json: ", 0), 0u)
      << damaged.error().message;
  TasksServer server(*store_, "a");
  // The same damage reaches a tool caller as a normal reply with isError set, not as an RPC error.
  auto call = server.call_tool("get_workspace", *json::parse("{}"));
  ASSERT_TRUE(call);
  EXPECT_EQ((*call)["isError"], true);
  EXPECT_EQ((*call)["structuredContent"]["code"], "UNAVAILABLE");
}

TEST_F(ToolCalls, ToolCallsAnswerConflictsAsResultsAndRevocationAsAnError) {
  TasksServer server(*store_, "a");
  ASSERT_TRUE(server.call_tool("save_issue", *json::parse(R"({"title":"One"})")));
  // The issue is at revision 1, so expecting 5 is a conflict. The reply includes the current
  // revision, which the caller needs for a retry.
  auto stale = server.call_tool(
      "save_issue", *json::parse(R"({"id":"KOR-1","expected_revision":5,"title":"x"})"));
  ASSERT_TRUE(stale);
  EXPECT_EQ((*stale)["isError"], true);
  EXPECT_EQ((*stale)["structuredContent"].dump(),
            R"({"code":"REVISION_CONFLICT","current_revision":1,"message":"KOR-1 changed since )"
            R"(you read it (now at revision 1); read it again and retry"})");
  auto unknown = server.call_tool("nope", *json::parse("{}"));
  ASSERT_TRUE(unknown);
  EXPECT_EQ((*unknown)["structuredContent"].dump(),
            R"({"code":"INVALID","message":"Unknown tool: nope"})");

  // With this connection even an unknown tool name gives the revocation error, so the connection
  // is checked before the name.
  TasksServer revoked(*store_, "");
  auto r = revoked.call_tool("nope", *json::parse("{}"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, -32001);
  EXPECT_EQ(r.error().data->dump(), R"({"code":"CONNECTION_REVOKED"})");
}

}  // namespace
}  // namespace korvat::mcp
