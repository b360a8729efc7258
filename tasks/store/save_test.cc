// Saving issues: validation, updates, references and history values.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/json/write.h"
#include "tasks/store/store_test_support.h"

namespace korvat::store::test {
namespace {

using ::testing::HasSubstr;

using SavingIssues = StoreTest;

// Sends each input through save_issue on one shared store and compares the whole message. The
// pairs sit on both sides of a limit, such as 200 and 201 letters or priority 4 and 5.
TEST_F(SavingIssues, SaveValidationTexts) {
  const std::string e200(200, 'e');
  std::string long_chars;
  // Each é takes two bytes in UTF-8, so this is 50,000 characters but 100,000 bytes. Its
  // acceptance shows that characters are counted; one more "x" tips it over.
  for (int i = 0; i < 50'000; ++i) long_chars += "é";
  std::string key128;
  // The same idea for keys: 128 characters in 256 bytes are accepted.
  for (int i = 0; i < 128; ++i) key128 += "ä";
  struct Case {
    SaveIssue in;
    const char* message;  // nullptr: accepted
  } cases[] = {
      {{.title = "  " + e200 + "  "}, nullptr},
      {{.title = e200 + "e"}, "A title is 1–200 characters."},
      {{.title = " \t\u00a0"}, "A title is 1–200 characters."},
      {{}, "A new issue needs a title."},
      {{.title = "t", .description = long_chars}, nullptr},
      {{.title = "t", .description = long_chars + "x"},
       "A description is at most 50,000 characters."},
      {{.title = "t", .result = long_chars + "x"}, "A result is at most 50,000 characters."},
      {{.title = "t", .priority = 4}, nullptr},
      {{.title = "t", .priority = 5}, "Priority is 0 (none) to 4 (low)."},
      {{.title = "t", .idempotency_key = key128}, nullptr},
      {{.title = "t", .idempotency_key = key128 + "a"}, "An idempotency key is 1–128 characters."},
      {{.title = "t", .idempotency_key = ""}, "An idempotency key is 1–128 characters."},
      {{.title = "t", .expected_revision = 1},
       "expected_revision is only for updates; leave it out when creating."},
      {{.id = "KOR-1", .title = "t"}, "expected_revision is required when updating an issue."},
      {{.title = "t", .labels = std::vector<std::string>{"lbl_nope"}},
       "Label \"lbl_nope\" doesn't exist; list_issue_labels shows the ids."},
      {{.title = "t", .project = Clearable(std::string("prj_nope"))},
       "Project \"prj_nope\" doesn't exist; list_projects shows the ids."},
      {{.title = "t", .suggested_engine = Clearable(std::string("Claude"))},
       "suggested_engine is an engine id: lowercase letters, digits and -."},
      {{.title = "t", .suggested_engine = Clearable(std::string(65, 'a'))},
       "suggested_engine is an engine id: lowercase letters, digits and -."},
      {{.title = "t", .suggested_engine = Clearable(std::string("codex-2"))}, nullptr},
      {{.title = "t", .assignee = Clearable(std::string("you"))},
       "Actor \"you\" doesn't exist; list_actors shows the ids."},
      {{.title = "t", .assignee = Clearable(std::string("me"))}, nullptr},
      {{.title = "t", .project = Clearable(std::optional<std::string>())}, nullptr},
  };
  // Seven inputs are accepted and take the numbers 1 to 7, which is why next_number must be 8 at
  // the end. An accepted case added to the table raises that figure by one.
  for (const auto& c : cases) {
    auto r = store().save_issue(c.in, session_);
    if (!c.message) {
      EXPECT_TRUE(r) << r.error().text();
      continue;
    }
    // Has to be an ASSERT, since the lines below read r.error(), which exists only on a refusal.
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().kind, StoreErrorKind::Invalid);
    EXPECT_EQ(r.error().text(), c.message);
  }
  // Refused references take no number.
  EXPECT_EQ(store().read_meta()->next_number, 8u);
}

// Follows one issue through an update that changes nothing, one that changes three fields, and one
// made with the clock set back.
TEST_F(SavingIssues, UpdateRecordsEachChangedFieldOnce) {
  auto label = store().save_label(std::nullopt, "Bug", std::nullopt);
  auto project = store().save_project(std::nullopt, "Web", std::nullopt);
  ASSERT_TRUE(label && project);
  create("Fix login", {.project = Clearable(project->id)});
  // Without this step an updated_at equal to kStart would prove nothing, as the clock would still
  // show kStart.
  clock_->advance(1000);

  // Nothing changes: same revision, time and history.
  auto same =
      store().save_issue({.id = "KOR-1", .title = " Fix login ", .expected_revision = 1}, session_);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->revision, 1u);
  EXPECT_EQ(same->updated_at, kStart);

  // Revision 1 is still the right one to expect, because the save before changed nothing and so
  // didn't raise it. The project is sent with an empty inner value, which clears it.
  auto r = store().save_issue({.id = "KOR-1",
                               .title = "Fix the login",
                               .labels = std::vector<std::string>{label->id},
                               .project = Clearable(std::optional<std::string>()),
                               .expected_revision = 1},
                              session_);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->revision, 2u);
  EXPECT_EQ(r->updated_at, kStart + 1000);
  EXPECT_EQ(r->project, std::nullopt);
  auto h = store().list_history("KOR-1");
  ASSERT_TRUE(h);
  // Four rows: the "created" one at index 0, then title, labels and project. The save without
  // changes added none.
  ASSERT_EQ(h->size(), 4u);
  EXPECT_EQ((*h)[1].field, "title");
  EXPECT_EQ((*h)[2].field, "labels");
  EXPECT_EQ((*h)[3].field, "project");
  EXPECT_EQ((*h)[3].to.kind, json::Kind::Null);
  // The first and last row of the update carry the same time, as commit_update reads the clock
  // once.
  EXPECT_EQ((*h)[1].ts, (*h)[3].ts);
  // The raw text is checked as well, which pins down the order of the keys, null for a cleared
  // project, and the newline that ends each row.
  std::string lines = slurp(at("issues/ISSUE-1.history.jsonl"));
  EXPECT_THAT(lines,
              HasSubstr("\"field\":\"labels\",\"from\":[],\"to\":[\"" + label->id + "\"]}\n"));
  EXPECT_THAT(lines,
              HasSubstr("\"field\":\"project\",\"from\":\"" + project->id + "\",\"to\":null}\n"));

  // A stored time ahead of the clock still moves forward by one.
  clock_->set(kStart);
  auto later = store().save_issue({.id = "KOR-1", .priority = 3, .expected_revision = 2}, session_);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->updated_at, kStart + 1001);
}

// Covers the three ways an update fails over its target: a stale revision, an id with no issue,
// and a malformed id.
TEST_F(SavingIssues, UpdateRefusals) {
  create("One");
  // The issue is at revision 1, so expecting 0 is a conflict. The error also carries the current
  // revision as a number, so a caller needn't read it out of the text.
  auto stale = store().save_issue({.id = "KOR-1", .title = "x", .expected_revision = 0}, session_);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind, StoreErrorKind::RevisionConflict);
  EXPECT_EQ(stale.error().current_revision, 1u);
  EXPECT_EQ(stale.error().text(),
            "KOR-1 changed since you read it (now at revision 1); read it again and retry");
  // The quotes are part of the search, so it looks for x as a whole JSON string, the form a saved
  // title would have.
  EXPECT_EQ(slurp(at("issues/ISSUE-1.json")).find("\"x\""), std::string::npos);

  // The id is well formed, so it gets past parsing and fails only because there is no such file.
  auto missing =
      store().save_issue({.id = "KOR-99", .title = "x", .expected_revision = 1}, session_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "KOR-99 doesn't exist");
  // Ids are case-sensitive: lowercase "kor" fails to parse, which gives a different message from
  // an issue that isn't there.
  auto bad = store().save_issue({.id = "kor-1", .title = "x", .expected_revision = 1}, session_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "\"kor-1\" isn't an issue id (KOR-<n>).");
}

TEST_F(SavingIssues, CreateNeverOverwritesAnExistingIssueFile) {
  // The store's next number is still 1, so the create below runs into this file. The content isn't
  // JSON, which shows that the file's mere existence is enough to stop it.
  spit(at("issues/ISSUE-1.json"), "precious");
  auto r = store().save_issue({.title = "New"}, session_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StoreErrorKind::Corrupt);
  EXPECT_EQ(slurp(at("issues/ISSUE-1.json")), "precious");
  // The create stops before its history row, so no history appears beside the foreign file.
  EXPECT_FALSE(exists(at("issues/ISSUE-1.history.jsonl")));
  // The number stays reserved; the next create moves on.
  EXPECT_EQ(create("Next").id, "KOR-2");
}

// Puts next_number, the revision and updated_at at their largest values in turn. The first two
// must be refused as corrupt, while the time just stays at its maximum.
TEST_F(SavingIssues, CountersNeverWrap) {
  std::string meta = kDefaultMeta;
  // The 16 is the length of the text being replaced, "next_number": 1 with its quotes, colon and
  // space.
  meta.replace(meta.find("\"next_number\": 1"), 16, "\"next_number\": 18446744073709551615");
  spit(at("meta.json"), meta);
  auto r = store().save_issue({.title = "New"}, session_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StoreErrorKind::Corrupt);
  // The refusal comes before meta.json is written, so the file must be unchanged byte for byte.
  EXPECT_EQ(slurp(at("meta.json")), meta);

  // Puts the counter back to 1, so the next create gets KOR-1, the id used below.
  spit(at("meta.json"), kDefaultMeta);
  Issue i = create("Old");
  i.revision = std::numeric_limits<uint64_t>::max();
  i.updated_at = std::numeric_limits<int64_t>::max();
  // Written directly to the file, because reaching these values through saves isn't practical.
  ASSERT_TRUE(write_issue(at("issues/ISSUE-1.json"), i));
  // The title must differ from "Old": a save without changes returns before the revision check and
  // would succeed.
  auto full =
      store().save_issue({.id = "KOR-1", .title = "x", .expected_revision = i.revision}, session_);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, StoreErrorKind::Corrupt);

  // A small revision gets the update past the revision check while updated_at is still at its
  // maximum, so the time handling is what gets tested.
  i.revision = 5;
  ASSERT_TRUE(write_issue(at("issues/ISSUE-1.json"), i));
  auto saturated =
      store().save_issue({.id = "KOR-1", .title = "x", .expected_revision = 5}, session_);
  ASSERT_TRUE(saturated);
  EXPECT_EQ(saturated->updated_at, std::numeric_limits<int64_t>::max());
}

// Changes seven fields in one save and checks the exact line for each, then tries attempts
// directly on issue_changes.
TEST_F(SavingIssues, HistoryValuesOfEveryRow) {
  auto project = store().save_project(std::nullopt, "Web", std::nullopt);
  ASSERT_TRUE(project);
  create("One");
  // Gives the update's rows a time of their own, so the prefix built below can't match the
  // "created" row.
  clock_->advance(3);
  // The empty result is deliberate: the field was absent before, so "" counts as a change and gets
  // its own row.
  auto r = store().save_issue({.id = "KOR-1",
                               .description = "d",
                               .status = Status::InProgress,
                               .priority = 2,
                               .project = Clearable(project->id),
                               .assignee = Clearable(std::string("me")),
                               .suggested_engine = Clearable(std::string("codex")),
                               .result = "",
                               .expected_revision = 1},
                              session_);
  ASSERT_TRUE(r) << r.error().text();
  std::string h = slurp(at("issues/ISSUE-1.history.jsonl"));
  const std::string head = "{\"ts\":" + std::to_string(kStart + 3) +
                           ",\"actor\":\"me\",\"connection\":\"conn-1\",\"field\":";
  // Each row must be found further on than the one before. Starting at 0 works for the first
  // because the "created" row stands ahead of it.
  size_t last = 0;
  for (const std::string& tail :
       std::vector<std::string>{"\"description\",\"from\":\"\",\"to\":\"d\"}\n",
                                "\"status\",\"from\":\"todo\",\"to\":\"in_progress\"}\n",
                                "\"priority\",\"from\":0,\"to\":2}\n",
                                "\"project\",\"from\":null,\"to\":\"" + project->id + "\"}\n",
                                "\"assignee\",\"from\":null,\"to\":\"me\"}\n",
                                "\"suggested_engine\",\"from\":null,\"to\":\"codex\"}\n",
                                "\"result\",\"from\":null,\"to\":\"\"}\n"}) {
    // One line per field, in the detector's order.
    size_t at_line = h.find(head + tail);
    ASSERT_NE(at_line, std::string::npos) << tail;
    EXPECT_GT(at_line, last) << tail;
    last = at_line;
  }
  // A session without a connection writes null.
  auto s = store().save_issue({.title = "Two"}, Session{"me", std::nullopt});
  ASSERT_TRUE(s);
  EXPECT_THAT(slurp(at("issues/ISSUE-2.history.jsonl")), HasSubstr("\"connection\":null,"));

  // An update through save_issue carries attempts over unchanged, so the comparison is called
  // directly with two copies that differ only there.
  Issue a = *r, b = *r;
  b.attempts = {AttemptRecord{"x", 1, 2, "done", std::nullopt, std::string("s")}};
  auto changes = issue_changes(a, b);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].field, "attempts");
  // Only id and state of the record appear in the value; its other fields are left out.
  EXPECT_EQ(json::to_compact(json::to_nlohmann(changes[0].to)), R"([{"id":"x","state":"done"}])");
  // Now the two records differ in lane alone. That still counts as one change, though lane isn't
  // among the values shown.
  a.attempts = b.attempts;
  a.attempts[0].lane = "l";
  EXPECT_EQ(issue_changes(a, b).size(), 1u);
}

}  // namespace
}  // namespace korvat::store::test
