// Issue files: their text, their reader and the value form.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "core/json/reader.h"
#include "core/json/write.h"
#include "tasks/store/store_test_support.h"

namespace korvat::store::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

using IssueFiles = StoreTest;

// Checks how an issue is written to disk and read back, mostly by comparing exact text. The
// fixture tests work on real files in a task folder: one creates issues through the store, and the
// reader tests overwrite ISSUE-1.json with hand-made text and read it again. Their tables pair
// each text with a piece of the expected error message, or with nullptr when the text must be
// read. The last test needs no folder, since it only turns an issue in memory into its sorted
// value form.
std::string read_error(const StoreResult<Issue>& r) { return r ? "" : r.error().message; }

TEST_F(IssueFiles, CreateWritesIssueHistoryAndNumber) {
  // The spaces and newline around the title check trimming: the history line below holds plain
  // "Fix login".
  Issue issue = create("  Fix login \n");
  EXPECT_EQ(issue.id, "KOR-1");
  EXPECT_EQ(slurp(at("issues/ISSUE-1.json")), kNewIssue);
  EXPECT_EQ(mode_of(at("issues/ISSUE-1.json")), 0600u);
  EXPECT_EQ(slurp(at("issues/ISSUE-1.history.jsonl")),
            "{\"ts\":1700000000000,\"actor\":\"me\",\"connection\":\"conn-1\",\"field\":"
            "\"created\",\"from\":null,\"to\":{\"status\":\"todo\",\"title\":\"Fix login\"}}\n");
  EXPECT_EQ(mode_of(at("issues/ISSUE-1.history.jsonl")), 0600u);
  // The meta file holds the next number to hand out, so after KOR-1 it reads 2, and the second
  // create takes it.
  EXPECT_EQ(store().read_meta()->next_number, 2u);
  EXPECT_EQ(create("Second").id, "KOR-2");
  auto read = read_issue(at("issues/ISSUE-1.json"));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, issue);
}

TEST_F(IssueFiles, IssueFileWithEveryMemberAndItsValueForm) {
  Issue i;
  i.id = "KOR-7";
  i.number = 7;
  i.revision = 3;
  // The slash ends the hex escape, so the control character is exactly 0x01. The file text must
  // escape the quote and the control character but leave the slash and the é as they are.
  i.title = "T\"\x01/é";
  i.status = Status::InProgress;
  i.priority = 2;
  i.labels = {"lbl_a", "lbl_b"};
  i.project = "prj_x";
  i.created_at = -5;
  i.updated_at = 9;
  i.attempts = {AttemptRecord{"a1", 4, std::nullopt, "running", "lane-1", std::nullopt}};
  std::string text = issue_file_text(i);
  EXPECT_THAT(text, HasSubstr("\"title\": \"T\\\"\\u0001/é\",\n"));
  EXPECT_THAT(text, HasSubstr("  \"labels\": [\n    \"lbl_a\",\n    \"lbl_b\"\n  ],\n"));
  EXPECT_THAT(text, HasSubstr("  \"attempts\": [\n    {\n      \"id\": \"a1\",\n      "
                              "\"started_at\": 4,\n      \"ended_at\": null,\n"));
  // The file text ends at its closing brace, with no newline after it.
  EXPECT_EQ(text.back(), '}');
  // The value form sorts its keys, unlike the file text: an attempt starts with id in the file but
  // with ended_at here.
  std::string value = json::to_compact(i.to_value());
  EXPECT_THAT(value, StartsWith("{\"archived\":false,\"assignee\":null,\"attempts\":[{\"ended_at\":"
                                "null,\"id\":\"a1\",\"lane\":\"lane-1\""));
  EXPECT_THAT(value, ::testing::EndsWith("\"updated_at\":9}"));
  // Equality after the round trip also proves that members written as null come back as unset.
  auto back = json::parse(value);
  ASSERT_TRUE(back);
  auto decoded = issue_from_value(*back);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, i);
}

TEST_F(IssueFiles, IssueReaderRules) {
  std::string base = kNewIssue;
  // Each call edits a fresh copy of the base, at the first match only. The searched text must
  // occur in it: otherwise find gives npos and replace throws, so an outdated pattern can't pass
  // unnoticed.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string t = base;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  // Where the needle is just the file prefix, the wording of the error is left open. Priority 7
  // reads while 256 and -1 fail, so the reader itself sets no tighter limit at 7. An issue may
  // also be an array, which needs all 16 elements.
  struct Case {
    std::string text;
    bool ok;
    const char* needle;
  } cases[] = {
      {with("\"suggested_engine\": null", "\"x\": [1]"), true, nullptr},
      {with("  \"attempts\": [],\n", ""), false, "missing field `attempts`"},
      {with("  \"labels\": [],\n", ""), false, "missing field `labels`"},
      {with("  \"archived\": false,\n", ""), false, "missing field `archived`"},
      {with("\"priority\": 0", "\"priority\": 7"), true, nullptr},
      {with("\"priority\": 0", "\"priority\": 256"), false, "ISSUE-1.json: "},
      {with("\"priority\": 0", "\"priority\": -1"), false, "ISSUE-1.json: "},
      {with("\"todo\"", "\"Todo\""), false, "ISSUE-1.json: "},
      {with("\"todo\"", "{\"todo\": null}"), true, nullptr},
      {with("\"number\": 1,", "\"number\": 1, \"number\": 1,"), false, "duplicate field `number`"},
      {base + " x", false, "ISSUE-1.json: "},
      {R"(["KOR-1",1,1,"t","","todo",0,[],null,null,1,1,false,null,[],null])", true, nullptr},
      {R"(["KOR-1",1,1,"t","","todo",0,[],null,null,1,1,false,null,[]])", false,
       "struct Issue with 16 elements"},
  };
  for (const auto& c : cases) {
    spit(at("issues/ISSUE-1.json"), c.text);
    auto r = read_issue(at("issues/ISSUE-1.json"));
    EXPECT_EQ(bool(r), c.ok) << c.text;
    // A case that wrongly reads has already failed above, and its result holds no error to look
    // at.
    if (!r && c.needle) {
      EXPECT_EQ(r.error().kind, StoreErrorKind::Corrupt);
      EXPECT_THAT(r.error().message, StartsWith("ISSUE-1.json: "));
      EXPECT_THAT(r.error().message, HasSubstr(c.needle)) << c.text;
      EXPECT_THAT(r.error().message, HasSubstr(" at line ")) << c.text;
    }
  }
  // An absent file is an Io error, kept apart from Corrupt, which is for text that can't be
  // decoded.
  auto missing = read_issue(at("issues/ISSUE-9.json"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, StoreErrorKind::Io);
}

TEST_F(IssueFiles, IssueReaderArrayAndKindDescriptions) {
  // This attempt has five elements and lacks the last, the summary; in array form even a null one
  // must be present.
  const std::string attempt_short =
      R"(["KOR-1",1,1,"t","","todo",0,[],null,null,1,1,false,null,[["a",1,null,"s",null]],null])";
  const std::string attempt_full =
      R"(["KOR-1",1,1,"t","","todo",0,[],null,null,1,1,false,null,[["a",1,null,"s",null,null]],null])";
  // Seventeen elements, one more than an issue has.
  const std::string too_long =
      R"(["KOR-1",1,1,"t","","todo",0,[],null,null,1,1,false,null,[],null,0])";
  // An unknown key may appear twice, as x does in the last case, whereas a repeated known one is
  // refused in the test above. Optional members may be left out, but archived can't be null and
  // priority can't be written as 1.0.
  struct Case {
    std::string text;
    const char* needle;  // nullptr: reads
  } cases[] = {
      {attempt_full, nullptr},
      {attempt_short, "struct AttemptRecord with 6 elements"},
      {too_long, "ISSUE-1.json: "},
      {"5", "struct Issue"},
      {"  {\"id\":\"KOR-1\"}  ", "missing field `number`"},
      {R"({"id":"KOR-1","number":1,"revision":1,"title":"t","description":"","status":"todo",
          "priority":1.0,"labels":[],"created_at":1,"updated_at":1,"archived":false,
          "attempts":[]})",
       "ISSUE-1.json: "},
      {R"({"id":"KOR-1","number":1,"revision":1,"title":"t","description":"","status":"todo",
          "priority":1,"labels":[],"created_at":1,"updated_at":1,"archived":false,
          "attempts":[{"id":"a","started_at":1}]})",
       "missing field `state`"},
      {R"({"id":"KOR-1","number":1,"revision":1,"title":"t","description":"","status":"todo",
          "priority":1,"labels":[],"created_at":1,"updated_at":1,"archived":null,
          "attempts":[]})",
       "ISSUE-1.json: "},
      {R"({"id":"KOR-1","number":1,"revision":1,"title":"t","description":"","status":"todo",
          "priority":1,"labels":[],"created_at":1,"updated_at":1,"archived":false,
          "attempts":[],"project":null,"x":1,"x":2})",
       nullptr},
  };
  for (const auto& c : cases) {
    spit(at("issues/ISSUE-1.json"), c.text);
    auto r = read_issue(at("issues/ISSUE-1.json"));
    if (!c.needle) {
      EXPECT_TRUE(r) << c.text << "\n" << read_error(r);
      continue;
    }
    // Stops the test on a wrong success, because the checks below read the error.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, StoreErrorKind::Corrupt);
    EXPECT_THAT(r.error().message, StartsWith("ISSUE-1.json: ")) << c.text;
    EXPECT_THAT(r.error().message, HasSubstr(c.needle)) << c.text;
    EXPECT_THAT(r.error().message, HasSubstr(" column ")) << c.text;
  }
}

TEST(IssueValues, ValueFormIsSortedAndComplete) {
  Issue i;
  i.id = "KOR-2";
  i.number = 2;
  i.revision = 4;
  i.title = "t";
  i.status = Status::InReview;
  i.priority = 3;
  // Deliberately out of order: only keys are sorted, and the labels keep their given order.
  i.labels = {"b", "a"};
  i.assignee = "me";
  i.created_at = 1;
  i.updated_at = 2;
  // An empty result must be written as "" and stay distinct from the unset project, which becomes
  // null.
  i.result = "";
  i.attempts = {AttemptRecord{"a1", 5, 6, "done", std::nullopt, std::string("ok")}};
  i.suggested_engine = "codex";
  EXPECT_EQ(json::to_compact(i.to_value()),
            R"({"archived":false,"assignee":"me","attempts":[{"ended_at":6,"id":"a1","lane":null,)"
            R"("started_at":5,"state":"done","summary":"ok"}],"created_at":1,"description":"",)"
            R"("id":"KOR-2","labels":["b","a"],"number":2,"priority":3,"project":null,)"
            R"("result":"","revision":4,"status":"in_review","suggested_engine":"codex",)"
            R"("title":"t","updated_at":2})");
}

}  // namespace
}  // namespace korvat::store::test
