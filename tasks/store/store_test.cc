/*
 * Exercises the store both through its operations and through the bytes it leaves on disk. Most
 * cases plant or read files in a task folder directly, which pins down the file formats as well as
 * the returned values. The fixture's clock moves only when a test sets or advances it, starting
 * from 1700000000000 ms, so times, the 24-hour key window and whole log lines can be compared
 * exactly. Many tests depend on the order of their steps, because issue numbers, revisions and
 * clock changes carry over from one step to the next.
 */
#include "tasks/store/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unicode/locid.h>
#include <unistd.h>

#include <clocale>
#include <csignal>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "core/json/reader.h"
#include "core/json/write.h"
#include "core/text/base64.h"
#include "tasks/store/store_test_support.h"

namespace korvat::store::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// ---- Ids, ULIDs, errors, locks ------------------------------------------

TEST(IssueIds, ParseAcceptsOnlyCanonicalIds) {
  // The largest accepted number is the uint64 maximum; one more must give nullopt instead of
  // wrapping to 0. Zero, leading zeros, a sign, spaces and lower case are refused, so an issue has
  // exactly one id text.
  struct Case {
    const char* text;
    std::optional<uint64_t> want;
  } cases[] = {
      {"KOR-1", 1},
      {"KOR-18446744073709551615", std::numeric_limits<uint64_t>::max()},
      {"KOR-18446744073709551616", std::nullopt},
      {"KOR-0", std::nullopt},
      {"KOR-05", std::nullopt},
      {"kor-5", std::nullopt},
      {"KOR-", std::nullopt},
      {"KOR-+5", std::nullopt},
      {" KOR-5", std::nullopt},
      {"KOR-5 ", std::nullopt},
      {"KOR5", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_issue_id(c.text), c.want) << c.text;
  EXPECT_EQ(bad_issue_id_message("kor-1"), "\"kor-1\" isn't an issue id (KOR-<n>).");
}

TEST(Ulids, CanonicalTextAndRecordIds) {
  // 26 characters of five bits hold 130 bits, two more than the 128 of the value. The first
  // character therefore never goes above 7, which the maximum below shows.
  EXPECT_EQ(Ulid::from_parts(0, 0, 0).fmt(), "00000000000000000000000000");
  // A time before the epoch is treated as 0, since the 48-bit time field has no room for a sign.
  EXPECT_EQ(Ulid::from_parts(-5, 0, 0).fmt(), "00000000000000000000000000");
  Ulid max = Ulid::from_parts(0xFFFF'FFFF'FFFF, 0xFFFF, ~0ull);
  EXPECT_EQ(max.fmt(), "7ZZZZZZZZZZZZZZZZZZZZZZZZZ");
  // 1 ms lands in the tenth character; the random half never touches it.
  EXPECT_EQ(Ulid::from_parts(1, 0xFFFF'0000, 0).fmt(), "00000000010000000000000000");
  std::string a = new_id("lbl"), b = new_id("lbl");
  // Three letters of prefix, an underscore and the 26 characters of the ULID make 30.
  ASSERT_EQ(a.size(), 30u);
  EXPECT_THAT(a, StartsWith("lbl_"));
  EXPECT_NE(a, b);
  // The check starts at index 4, after "lbl_". The ULID alphabet leaves out I, L, O and U.
  EXPECT_EQ(a.find_first_not_of("0123456789ABCDEFGHJKMNPQRSTVWXYZ", 4), std::string::npos);
}

TEST(StoreErrors, DisplayAndDebugTexts) {
  // The first text is what a user reads and the second is the debug form. A null debug pointer
  // skips that comparison.
  struct Case {
    StoreError e;
    const char* text;
    const char* debug;
  } cases[] = {
      {StoreError::not_found("KOR-9"), "KOR-9 doesn't exist", "NotFound(\"KOR-9\")"},
      {StoreError::invalid("A bad one."), "A bad one.", "Invalid(\"A bad one.\")"},
      {StoreError::connection_revoked(),
       "this connection was revoked; the session's task access has ended", "ConnectionRevoked"},
      {StoreError::unavailable(kBusyText), "the task files are busy; try again in a moment",
       "Unavailable(\"the task files are busy; try again in a moment\")"},
      {StoreError::io_error(sys::IoError::from_errno(2)),
       "couldn't read or write the task files: No such file or directory (os error 2)", nullptr},
      {StoreError::corrupt("meta.json: x"), "a task file is damaged: meta.json: x",
       "Corrupt(\"meta.json: x\")"},
      {StoreError::revision_conflict("KOR-3", 7),
       "KOR-3 changed since you read it (now at revision 7); read it again and retry",
       "RevisionConflict { id: \"KOR-3\", current_revision: 7 }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.text(), c.text);
    if (c.debug) {
      EXPECT_EQ(c.e.debug(), c.debug);
    }
  }
  // For an I/O error the cause is the system's text without the sentence in front; an invalid
  // input has none and gives an empty string.
  EXPECT_EQ(StoreError::io_error(sys::IoError::from_errno(2)).cause(),
            "No such file or directory (os error 2)");
  EXPECT_EQ(StoreError::invalid("x").cause(), "");
}

TEST(Locks, TwoTakesInOneProcessExcludeEachOther) {
  korvat::testing::TempDir tmp;
  // Nobody has made the locks folder here, so the first take also shows that lock_file creates the
  // folder it needs.
  auto path = std::filesystem::path(tmp.path()) / "locks" / "meta.lock";
  auto first = lock_file(path);
  ASSERT_TRUE(first) << first.error().text();
  // The second take comes from the same process and must still wait and time out. A lock owned by
  // the process, such as a plain fcntl record lock, would let it through, and threads sharing one
  // Store would no longer exclude each other.
  auto second = lock_file(path, std::chrono::milliseconds(30));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, StoreErrorKind::Unavailable);
  EXPECT_EQ(second.error().text(), "the task files are busy; try again in a moment");
  // After the release the next take gets the lock within its 30 ms. The lock file itself stays on
  // disk when the lock is let go.
  first->release();
  EXPECT_TRUE(lock_file(path, std::chrono::milliseconds(30)));
  EXPECT_TRUE(exists(path.string()));
}

// ---- Opening and meta.json ----------------------------------------------

constexpr const char* kDefaultMeta = R"({
  "version": 1,
  "next_number": 1,
  "projects": [],
  "labels": [],
  "statuses": [
    "backlog",
    "todo",
    "in_progress",
    "in_review",
    "done",
    "canceled"
  ],
  "actors": [
    {
      "id": "me",
      "kind": "human",
      "name": "You"
    }
  ],
  "teams": [
    {
      "id": "local",
      "name": "Local"
    }
  ]
})";

TEST_F(StoreTest, OpenWritesTheDefaultFolder) {
  std::string meta = slurp(at("meta.json"));
  EXPECT_EQ(meta, kDefaultMeta);
  // 348 bytes and 26 line breaks for 27 lines: the file has no final newline.
  EXPECT_EQ(meta.size(), 348u);
  EXPECT_EQ(std::count(meta.begin(), meta.end(), '\n'), 26);
  // Only the owner may read or write the file.
  EXPECT_EQ(mode_of(at("meta.json")), 0600u);
  EXPECT_TRUE(exists(at("issues")));
  // This file is left from the lock that open holds while it checks for meta.json and writes the
  // default. The log's own lock file is among the absent ones: with no log to prune, open doesn't
  // make it.
  EXPECT_TRUE(exists(at("locks/meta.lock")));
  for (const char* absent :
       {"claims.json", "connections.json", "idempotency.jsonl", "locks/idempotency.lock"}) {
    EXPECT_FALSE(exists(at(absent))) << absent;
  }
  auto m = store().read_meta();
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, Meta::new_default());
  EXPECT_EQ(meta_file_text(*m), kDefaultMeta);
}

TEST_F(StoreTest, OpenKeepsExistingMetaAndReplacesOnlyAMissingOne) {
  // open only asks whether meta.json exists and doesn't parse it, so damaged contents survive and
  // are reported by the first read instead.
  spit(at("meta.json"), "garbage");
  ASSERT_TRUE(Store::open(folder(), clock_));
  EXPECT_EQ(slurp(at("meta.json")), "garbage");
  auto m = store().read_meta();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind, StoreErrorKind::Corrupt);
  EXPECT_THAT(m.error().message, StartsWith("meta.json: "));
  EXPECT_THAT(m.error().message, HasSubstr(" at line 1 column "));

  // A dangling link is a missing file: it becomes the default.
  ::unlink(at("meta.json").c_str());
  // stat follows the link and reports ENOENT, the one error on which open writes the default.
  ASSERT_EQ(::symlink("nowhere.json", at("meta.json").c_str()), 0);
  ASSERT_TRUE(Store::open(folder(), clock_));
  EXPECT_EQ(slurp(at("meta.json")), kDefaultMeta);

  // A file that exists but can't be examined is reported, never overwritten.
  ::unlink(at("meta.json").c_str());
  // A link to itself makes stat fail with a loop error, not ENOENT. Writing the default on just
  // any error would destroy a file that is there but can't be reached.
  ASSERT_EQ(::symlink("meta.json", at("meta.json").c_str()), 0);  // a loop
  auto s = Store::open(folder(), clock_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, StoreErrorKind::Io);
  char buf[64] = {};
  // readlink succeeds only on a symbolic link, so a positive length shows that open left the link
  // in place.
  EXPECT_GT(::readlink(at("meta.json").c_str(), buf, sizeof buf - 1), 0);
}

TEST_F(StoreTest, MetaReaderRules) {
  // Accepted are an unknown member, a version other than 1 and a project without key or archived
  // flag. Refused are empty or trailing text, a repeated or missing required member, enum names in
  // the wrong case, and an object where a list belongs.
  struct Case {
    std::string text;
    bool ok;
    const char* needle;
  } cases[] = {
      {"", false, "meta.json: "},
      {std::string(kDefaultMeta) + "x", false, "meta.json: "},
      {R"({"version":7,"next_number":3,"projects":[{"id":"p","name":"P"}],"labels":[],
          "statuses":[],"actors":[],"teams":[],"extra":{"a":1}})",
       true, nullptr},
      {R"({"version":1,"version":1,"next_number":3,"projects":[],"labels":[],"statuses":[],
          "actors":[],"teams":[]})",
       false, "duplicate field `version`"},
      {R"({"version":1,"next_number":3,"projects":[],"labels":[],"statuses":[],
          "actors":[{"id":"x","kind":"Human","name":"X"}],"teams":[]})",
       false, "meta.json: "},
      {R"({"version":1,"next_number":3,"projects":[],"labels":[],"statuses":["Todo"],
          "actors":[],"teams":[]})",
       false, "meta.json: "},
      {R"({"version":1,"projects":[],"labels":[],"statuses":[],"actors":[],"teams":[]})", false,
       "missing field `next_number`"},
      {R"({"version":1,"next_number":3,"projects":{},"labels":[],"statuses":[],"actors":[],
          "teams":[]})",
       false, "meta.json: "},
  };
  for (const auto& c : cases) {
    spit(at("meta.json"), c.text);
    auto m = store().read_meta();
    EXPECT_EQ(bool(m), c.ok) << c.text;
    // The needle is compared only for refused texts; the accepted case has none.
    if (!m && c.needle) {
      EXPECT_EQ(m.error().kind, StoreErrorKind::Corrupt);
      EXPECT_THAT(m.error().message, HasSubstr(c.needle)) << c.text;
    }
  }
  // The lenient project is written back complete, the unknown member dropped.
  spit(at("meta.json"), cases[2].text);
  auto m = store().read_meta();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->version, 7u);
  EXPECT_EQ(m->projects[0].key, std::nullopt);
  EXPECT_FALSE(m->projects[0].archived);
  // Writing goes through the Meta record, so defaults become explicit members and what the record
  // has no place for is lost.
  ASSERT_TRUE(write_meta(at("meta.json"), *m));
  std::string text = slurp(at("meta.json"));
  EXPECT_THAT(text, HasSubstr("\"key\": null,\n      \"archived\": false"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("extra")));
  // The lookup compares ids exactly. "P" is the project's name here and its id is "p", so only the
  // second call finds it.
  EXPECT_FALSE(project_by_id(m->projects, "P"));
  EXPECT_TRUE(project_by_id(m->projects, "p"));
}

TEST(MetaValues, SortedObjectsAndStatusCounts) {
  // The value form sorts its members by name, which puts color before id; the files keep the
  // record's own order.
  EXPECT_EQ(json::to_compact(Label{"lbl_1", "Bug", "#ff0000"}.to_value()),
            R"({"color":"#ff0000","id":"lbl_1","name":"Bug"})");
  EXPECT_EQ(json::to_compact(Project{"prj_1", "Web", std::nullopt, false}.to_value()),
            R"({"archived":false,"id":"prj_1","key":null,"name":"Web"})");
  // Every status is present with a zero from the start, so a reader of the counts can look up a
  // name without testing for it.
  auto counts = empty_status_counts();
  EXPECT_EQ(counts.size(), 6u);
  for (auto name : kStatusNames) EXPECT_EQ(counts.at(std::string(name)), 0u);
}

// ---- Issue files --------------------------------------------------------

constexpr const char* kNewIssue = R"({
  "id": "KOR-1",
  "number": 1,
  "revision": 1,
  "title": "Fix login",
  "description": "",
  "status": "todo",
  "priority": 0,
  "labels": [],
  "project": null,
  "assignee": null,
  "created_at": 1700000000000,
  "updated_at": 1700000000000,
  "archived": false,
  "result": null,
  "attempts": [],
  "suggested_engine": null
})";

TEST_F(StoreTest, CreateWritesIssueHistoryAndNumber) {
  // The title is trimmed before it is stored, as the expected file text shows.
  Issue issue = create("  Fix login \n");
  EXPECT_EQ(issue.id, "KOR-1");
  EXPECT_EQ(slurp(at("issues/ISSUE-1.json")), kNewIssue);
  EXPECT_EQ(mode_of(at("issues/ISSUE-1.json")), 0600u);
  // A creation is logged as one line with the pseudo-field "created", whose new value holds just
  // the status and title. The actor and connection come from the session.
  EXPECT_EQ(slurp(at("issues/ISSUE-1.history.jsonl")),
            "{\"ts\":1700000000000,\"actor\":\"me\",\"connection\":\"conn-1\",\"field\":"
            "\"created\",\"from\":null,\"to\":{\"status\":\"todo\",\"title\":\"Fix login\"}}\n");
  EXPECT_EQ(mode_of(at("issues/ISSUE-1.history.jsonl")), 0600u);
  // The number is taken from next_number, which moves from 1 to 2 with this create.
  EXPECT_EQ(store().read_meta()->next_number, 2u);
  EXPECT_EQ(create("Second").id, "KOR-2");
  // Reading the file back must give the very issue that the save returned, so nothing is lost
  // between the two.
  auto read = read_issue(at("issues/ISSUE-1.json"));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, issue);
}

TEST_F(StoreTest, IssueFileWithEveryMemberAndItsValueForm) {
  Issue i;
  i.id = "KOR-7";
  i.number = 7;
  i.revision = 3;
  // The hex escape ends at the slash, as that is no hex digit. In the file the quote and the
  // control character must be escaped, while the slash and "é" stay as they are.
  i.title = "T\"\x01/é";
  i.status = Status::InProgress;
  i.priority = 2;
  i.labels = {"lbl_a", "lbl_b"};
  i.project = "prj_x";
  // A negative time is a valid signed value and must come through the round trip unchanged.
  i.created_at = -5;
  i.updated_at = 9;
  i.attempts = {AttemptRecord{"a1", 4, std::nullopt, "running", "lane-1", std::nullopt}};
  std::string text = issue_file_text(i);
  EXPECT_THAT(text, HasSubstr("\"title\": \"T\\\"\\u0001/é\",\n"));
  EXPECT_THAT(text, HasSubstr("  \"labels\": [\n    \"lbl_a\",\n    \"lbl_b\"\n  ],\n"));
  EXPECT_THAT(text, HasSubstr("  \"attempts\": [\n    {\n      \"id\": \"a1\",\n      "
                              "\"started_at\": 4,\n      \"ended_at\": null,\n"));
  // The text ends with the closing brace, without a final newline.
  EXPECT_EQ(text.back(), '}');
  // This is the sorted form that idempotency entries store: archived comes first and updated_at
  // last, and the members of an attempt are sorted too.
  std::string value = json::to_compact(i.to_value());
  EXPECT_THAT(value, StartsWith("{\"archived\":false,\"assignee\":null,\"attempts\":[{\"ended_at\":"
                                "null,\"id\":\"a1\",\"lane\":\"lane-1\""));
  EXPECT_THAT(value, ::testing::EndsWith("\"updated_at\":9}"));
  auto back = json::parse(value);
  ASSERT_TRUE(back);
  // The reader goes by member name, so the sorted form decodes to the same issue as the file's
  // order would.
  auto decoded = issue_from_value(*back);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, i);
}

TEST_F(StoreTest, IssueReaderRules) {
  std::string base = kNewIssue;
  // Replaces the first place where `from` occurs in the default issue. `from` must match the text
  // exactly, spaces included: if it isn't found, replace throws because find returned npos.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string t = base;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  // The reader is looser than a save: priority 7 is read although a save allows only 0 to 4, while
  // 256 and -1 don't fit the uint8 and are damage. A nullable member such as suggested_engine may
  // be missing, but lists and flags may not. The array form needs exactly 16 elements, even where
  // the last would be null.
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
    if (!r && c.needle) {
      EXPECT_EQ(r.error().kind, StoreErrorKind::Corrupt);
      // The message starts with the file's name and gives the position, so damage can be found by
      // hand.
      EXPECT_THAT(r.error().message, StartsWith("ISSUE-1.json: "));
      EXPECT_THAT(r.error().message, HasSubstr(c.needle)) << c.text;
      EXPECT_THAT(r.error().message, HasSubstr(" at line ")) << c.text;
    }
  }
  // At this level a missing file is an I/O error. It is get_issue that turns it into NotFound for
  // callers.
  auto missing = read_issue(at("issues/ISSUE-9.json"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, StoreErrorKind::Io);
}

// ---- Saving issues ------------------------------------------------------

TEST_F(StoreTest, SaveValidationTexts) {
  const std::string e200(200, 'e');
  std::string long_chars;
  // 50,000 characters of two bytes each fill the description limit exactly, so counting bytes
  // would refuse this text.
  for (int i = 0; i < 50'000; ++i) long_chars += "é";
  std::string key128;
  // 128 characters in 256 bytes: the key limit counts characters as well.
  for (int i = 0; i < 128; ++i) key128 += "ä";
  // The cases sit on both sides of each limit: 200 and 201 characters of title, priority 4 and 5,
  // and 50,000 and 50,001 characters. White space around a title is removed before counting, so
  // the first case passes with 200. An explicit null project is accepted and means no project.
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
  // All cases run against one store, so each accepted one uses up an issue number, which the last
  // check counts.
  for (const auto& c : cases) {
    auto r = store().save_issue(c.in, session_);
    if (!c.message) {
      EXPECT_TRUE(r) << r.error().text();
      continue;
    }
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().kind, StoreErrorKind::Invalid);
    EXPECT_EQ(r.error().text(), c.message);
  }
  // Refused references take no number.
  EXPECT_EQ(store().read_meta()->next_number, 8u);
}

TEST_F(StoreTest, UpdateRecordsEachChangedFieldOnce) {
  auto label = store().save_label(std::nullopt, "Bug", std::nullopt);
  auto project = store().save_project(std::nullopt, "Web", std::nullopt);
  ASSERT_TRUE(label && project);
  // The issue starts with a project so that the update below can clear it and record a change from
  // an id to null.
  create("Fix login", {.project = Clearable(project->id)});
  clock_->advance(1000);

  // Nothing changes: same revision, time and history.
  auto same =
      store().save_issue({.id = "KOR-1", .title = " Fix login ", .expected_revision = 1}, session_);
  // The title is trimmed before the comparison, so " Fix login " equals the stored one and nothing
  // is written, although the clock has moved on by a second.
  ASSERT_TRUE(same);
  EXPECT_EQ(same->revision, 1u);
  EXPECT_EQ(same->updated_at, kStart);

  // Three fields change in one save. The project is a set Clearable with an empty inner value,
  // which means "clear it"; leaving the member out would keep the project.
  auto r = store().save_issue({.id = "KOR-1",
                               .title = "Fix the login",
                               .labels = std::vector<std::string>{label->id},
                               .project = Clearable(std::optional<std::string>()),
                               .expected_revision = 1},
                              session_);
  ASSERT_TRUE(r) << r.error().text();
  // One save raises the revision by one, however many fields it changes.
  EXPECT_EQ(r->revision, 2u);
  EXPECT_EQ(r->updated_at, kStart + 1000);
  EXPECT_EQ(r->project, std::nullopt);
  auto h = store().list_history("KOR-1");
  ASSERT_TRUE(h);
  // One line for the creation, then one for each of the three changed fields.
  ASSERT_EQ(h->size(), 4u);
  EXPECT_EQ((*h)[1].field, "title");
  EXPECT_EQ((*h)[2].field, "labels");
  EXPECT_EQ((*h)[3].field, "project");
  EXPECT_EQ((*h)[3].to.kind, json::Kind::Null);
  // The lines of one save share its timestamp, so they can be recognized as a single change.
  EXPECT_EQ((*h)[1].ts, (*h)[3].ts);
  std::string lines = slurp(at("issues/ISSUE-1.history.jsonl"));
  EXPECT_THAT(lines,
              HasSubstr("\"field\":\"labels\",\"from\":[],\"to\":[\"" + label->id + "\"]}\n"));
  EXPECT_THAT(lines,
              HasSubstr("\"field\":\"project\",\"from\":\"" + project->id + "\",\"to\":null}\n"));

  // A stored time ahead of the clock still moves forward by one.
  clock_->set(kStart);
  auto later = store().save_issue({.id = "KOR-1", .priority = 3, .expected_revision = 2}, session_);
  ASSERT_TRUE(later);
  // The stored time is kStart + 1000 and the clock says kStart, so the save uses the stored time
  // plus one. A changed issue therefore always sorts as newer than its previous state.
  EXPECT_EQ(later->updated_at, kStart + 1001);
}

TEST_F(StoreTest, UpdateRefusals) {
  create("One");
  // The issue is at revision 1, so an expected revision of 0 is out of date and the save must be
  // refused before it writes.
  auto stale = store().save_issue({.id = "KOR-1", .title = "x", .expected_revision = 0}, session_);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind, StoreErrorKind::RevisionConflict);
  // The error carries the current revision, so a caller can see how far its copy is behind.
  EXPECT_EQ(stale.error().current_revision, 1u);
  EXPECT_EQ(stale.error().text(),
            "KOR-1 changed since you read it (now at revision 1); read it again and retry");
  // The search text includes the quotes, so it would match only a title that is exactly "x".
  EXPECT_EQ(slurp(at("issues/ISSUE-1.json")).find("\"x\""), std::string::npos);

  // The id is well formed, so the answer is that the issue doesn't exist; the badly formed one
  // below gets a different text.
  auto missing =
      store().save_issue({.id = "KOR-99", .title = "x", .expected_revision = 1}, session_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "KOR-99 doesn't exist");
  auto bad = store().save_issue({.id = "kor-1", .title = "x", .expected_revision = 1}, session_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "\"kor-1\" isn't an issue id (KOR-<n>).");
}

TEST_F(StoreTest, CreateNeverOverwritesAnExistingIssueFile) {
  // The counter in meta.json still says 1, so the next create aims at precisely this file.
  spit(at("issues/ISSUE-1.json"), "precious");
  auto r = store().save_issue({.title = "New"}, session_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StoreErrorKind::Corrupt);
  EXPECT_EQ(slurp(at("issues/ISSUE-1.json")), "precious");
  // The refused create must not start a history for an issue it didn't write.
  EXPECT_FALSE(exists(at("issues/ISSUE-1.history.jsonl")));
  // The number stays reserved; the next create moves on.
  EXPECT_EQ(create("Next").id, "KOR-2");
}

TEST_F(StoreTest, CountersNeverWrap) {
  std::string meta = kDefaultMeta;
  // 16 is the length of the replaced text with its quotes, colon and space. The new value is the
  // uint64 maximum, after which no number is left.
  meta.replace(meta.find("\"next_number\": 1"), 16, "\"next_number\": 18446744073709551615");
  spit(at("meta.json"), meta);
  auto r = store().save_issue({.title = "New"}, session_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StoreErrorKind::Corrupt);
  // The counter can't move past its maximum, so the create is refused and meta.json keeps its
  // bytes. Wrapping to 0 would hand out numbers again from the start.
  EXPECT_EQ(slurp(at("meta.json")), meta);

  spit(at("meta.json"), kDefaultMeta);
  Issue i = create("Old");
  // At the maximum revision the next one would wrap to 0 and make old copies look current, so the
  // update is refused as damage.
  i.revision = std::numeric_limits<uint64_t>::max();
  i.updated_at = std::numeric_limits<int64_t>::max();
  ASSERT_TRUE(write_issue(at("issues/ISSUE-1.json"), i));
  auto full =
      store().save_issue({.id = "KOR-1", .title = "x", .expected_revision = i.revision}, session_);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, StoreErrorKind::Corrupt);

  // With a usable revision the save goes through even though the stored time can't grow. The time
  // stays at its maximum, unlike the revision, which has to change.
  i.revision = 5;
  ASSERT_TRUE(write_issue(at("issues/ISSUE-1.json"), i));
  auto saturated =
      store().save_issue({.id = "KOR-1", .title = "x", .expected_revision = 5}, session_);
  ASSERT_TRUE(saturated);
  EXPECT_EQ(saturated->updated_at, std::numeric_limits<int64_t>::max());
}

// ---- Idempotency --------------------------------------------------------

TEST_F(StoreTest, KeyedSaveIsReplayedWithinTheWindow) {
  // The key "k1" is stored together with the finished result, so a later call can be answered
  // without saving again.
  Issue first = create("First", {.idempotency_key = "k1"});
  std::string line = slurp(at("idempotency.jsonl"));
  EXPECT_EQ(line, "{\"key\":\"k1\",\"ts\":1700000000000,\"result\":" +
                      json::to_compact(first.to_value()) + "}\n");
  EXPECT_EQ(mode_of(at("idempotency.jsonl")), 0600u);

  // Validation runs first; a title-less replay never reaches the create rule.
  auto bad =
      store().save_issue({.title = std::string(201, 'x'), .idempotency_key = "k1"}, session_);
  // The key matches a stored entry, but the title of 201 characters is refused all the same.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "A title is 1–200 characters.");
  clock_->advance(kIdempotencyWindowMs);  // exactly 24 hours: still a hit
  // No title is given, and a create would refuse that. The replay is found first and returns the
  // issue as it was saved the first time.
  auto replay = store().save_issue({.idempotency_key = "k1"}, session_);
  ASSERT_TRUE(replay) << replay.error().text();
  EXPECT_EQ(*replay, first);
  EXPECT_FALSE(exists(at("issues/ISSUE-2.json")));
  // A replay doesn't rewrite or refresh its entry, so the window runs from the first save and
  // repeated calls can't stretch it.
  EXPECT_EQ(slurp(at("idempotency.jsonl")), line);

  clock_->advance(1);  // one millisecond later the key is free again
  Issue second = create("Second", {.idempotency_key = "k1"});
  EXPECT_EQ(second.id, "KOR-2");
  // The key now belongs to the second save: the expired entry no longer answers, and KOR-2 is
  // replayed although the title differs.
  auto again = store().save_issue({.title = "Third", .idempotency_key = "k1"}, session_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, "KOR-2");

  // A failed keyed save stores nothing; the retry saves.
  auto conflict = store().save_issue(
      {.id = "KOR-1", .title = "x", .expected_revision = 9, .idempotency_key = "k2"}, session_);
  // The expected revision 9 doesn't match 1. Had the failure been recorded under "k2", the
  // corrected retry would only get the same refusal.
  ASSERT_FALSE(conflict);
  auto retry = store().save_issue(
      {.id = "KOR-1", .title = "x", .expected_revision = 1, .idempotency_key = "k2"}, session_);
  ASSERT_TRUE(retry);
  EXPECT_EQ(retry->revision, 2u);
}

TEST_F(StoreTest, IssueAndCommentKeysShareOneSpace) {
  create("One");
  auto c = store().save_comment("KOR-1", "hello", std::nullopt, std::string("shared"), session_);
  ASSERT_TRUE(c);
  // The entry found for "shared" holds a comment, and it is read as an issue. A comment has an id
  // but no number, so the reader stops there instead of creating a second record under a used key.
  auto r = store().save_issue({.title = "x", .idempotency_key = "shared"}, session_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StoreErrorKind::Corrupt);
  EXPECT_THAT(r.error().message, HasSubstr("missing field `number`"));

  create("Two", {.idempotency_key = "issue-key"});
  auto c2 = store().save_comment("KOR-1", "hi", std::nullopt, std::string("issue-key"), session_);
  ASSERT_FALSE(c2);
  EXPECT_EQ(c2.error().kind, StoreErrorKind::Corrupt);
  // The other way round, an issue's stored result has an id but no issue_id.
  EXPECT_THAT(c2.error().message, HasSubstr("missing field `issue_id`"));
}

TEST_F(StoreTest, OpenPrunesEntriesOlderThanADay) {
  // The members are written in an unusual order, and the result has "b" before "a". A rewrite puts
  // both in the store's order, so the file shows whether pruning rewrote it.
  auto entry = [](const char* key, int64_t ts) {
    return std::string("{\"result\":{\"b\":1,\"a\":2},\"ts\":") + std::to_string(ts) +
           ",\"key\":\"" + key + "\"}\n";
  };
  const int64_t now = kStart;
  std::string fresh = entry("fresh", now) + "garbage\n";
  spit(at("idempotency.jsonl"), fresh);
  ASSERT_TRUE(Store::open(folder(), clock_));
  EXPECT_EQ(slurp(at("idempotency.jsonl")), fresh);  // nothing dropped: untouched

  // The first entry is exactly 24 hours old and stays; the second is one millisecond older and
  // goes. Dropping one entry rewrites the file, and the unreadable line isn't carried over.
  spit(at("idempotency.jsonl"), entry("edge", now - kIdempotencyWindowMs) +
                                    entry("old", now - kIdempotencyWindowMs - 1) + "garbage\n");
  ASSERT_TRUE(Store::open(folder(), clock_));
  // 1700000000000 - 86,400,000 = 1699913600000. The members now stand in the store's own order,
  // which shows the rewrite.
  EXPECT_EQ(slurp(at("idempotency.jsonl")),
            "{\"key\":\"edge\",\"ts\":1699913600000,\"result\":{\"a\":2,\"b\":1}}\n");

  spit(at("idempotency.jsonl"), entry("old", 5));
  ASSERT_TRUE(Store::open(folder(), clock_));
  // With every entry dropped the log is left empty, not removed.
  EXPECT_EQ(slurp(at("idempotency.jsonl")), "");

  // A line that doesn't parse is skipped, but a byte that isn't UTF-8 makes the whole file
  // unreadable. open then fails rather than rewriting a log it couldn't read in full.
  spit(at("idempotency.jsonl"), entry("fresh", now) + "\xFF\n");
  auto s = Store::open(folder(), clock_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, StoreErrorKind::Io);
  EXPECT_EQ(s.error().text(),
            "couldn't read or write the task files: stream did not contain valid UTF-8");
  // A keyed save must read the log to know whether the key was used, so it fails too. Saving
  // anyway could repeat an earlier request.
  auto keyed = store().save_issue({.title = "t", .idempotency_key = "k"}, session_);
  ASSERT_FALSE(keyed);
  EXPECT_EQ(keyed.error().kind, StoreErrorKind::Io);
}

// ---- Comments, labels, projects, archiving -------------------------------

TEST_F(StoreTest, CommentsAndReplies) {
  create("Three");
  create("Four");
  std::string body20k;
  // 20,000 characters of two bytes each reach the limit of a comment without passing it.
  for (int i = 0; i < 20'000; ++i) body20k += "ö";
  // A body that is only white space counts as empty, the ideographic space included.
  struct Case {
    std::string body;
    const char* message;
  } cases[] = {{body20k, nullptr},
               {body20k + "x", "A comment is 1–20,000 characters."},
               {" \n\u3000", "A comment is 1–20,000 characters."},
               {"  padded  ", nullptr}};
  for (const auto& c : cases) {
    auto r = store().save_comment("KOR-1", c.body, std::nullopt, std::nullopt, session_);
    if (!c.message) {
      ASSERT_TRUE(r) << r.error().text();
      // An accepted body is stored exactly as given, with its outer spaces.
      EXPECT_EQ(r->body, c.body);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.message);
    }
  }
  auto on4 = store().save_comment("KOR-2", "x", std::nullopt, std::nullopt, session_);
  ASSERT_TRUE(on4);
  // The parent exists, but on the other issue, and a reply must stay on the issue of its parent.
  auto wrong = store().save_comment("KOR-1", "x", on4->id, std::nullopt, session_);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "Comment \"" + on4->id + "\" isn't on KOR-1.");
  auto reply = store().save_comment("KOR-2", "r1", on4->id, std::nullopt, session_);
  ASSERT_TRUE(reply);
  // A reply may answer another reply; parent_id names the comment answered, not the first one of
  // the thread.
  auto reply2 = store().save_comment("KOR-2", "r2", reply->id, std::nullopt, session_);
  ASSERT_TRUE(reply2);
  EXPECT_EQ(slurp(at("issues/ISSUE-2.comments.jsonl")),
            "{\"id\":\"" + on4->id +
                "\",\"issue_id\":\"KOR-2\",\"ts\":1700000000000,"
                "\"actor\":\"me\",\"body\":\"x\",\"parent_id\":null}\n"
                "{\"id\":\"" +
                reply->id +
                "\",\"issue_id\":\"KOR-2\",\"ts\":1700000000000,"
                "\"actor\":\"me\",\"body\":\"r1\",\"parent_id\":\"" +
                on4->id +
                "\"}\n"
                "{\"id\":\"" +
                reply2->id +
                "\",\"issue_id\":\"KOR-2\",\"ts\":1700000000000,"
                "\"actor\":\"me\",\"body\":\"r2\",\"parent_id\":\"" +
                reply->id + "\"}\n");
  EXPECT_EQ(mode_of(at("issues/ISSUE-2.comments.jsonl")), 0600u);
  // Comments leave the issue alone.
  EXPECT_EQ(store().get_issue("KOR-2")->revision, 1u);
  // The history still holds only the line from the creation.
  EXPECT_EQ(store().list_history("KOR-2")->size(), 1u);
  auto missing = store().save_comment("KOR-9", "x", std::nullopt, std::nullopt, session_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "KOR-9 doesn't exist");

  // A keyed comment replays the first one, whatever this call says.
  auto k1 = store().save_comment("KOR-1", "first", std::nullopt, std::string("ck"), session_);
  clock_->advance(5);
  // The key is looked up without regard to the issue, so this call returns the comment on KOR-1
  // and adds nothing to KOR-2.
  auto k2 = store().save_comment("KOR-2", "other", std::nullopt, std::string("ck"), session_);
  ASSERT_TRUE(k1 && k2);
  EXPECT_EQ(*k1, *k2);
  // The two accepted bodies from the table and the first keyed comment make three.
  EXPECT_EQ(store().list_comments("KOR-1")->size(), 3u);
}

TEST_F(StoreTest, LabelsAndProjects) {
  auto bug = store().save_label(std::nullopt, "  Bug ", std::nullopt);
  ASSERT_TRUE(bug);
  EXPECT_EQ(bug->name, "Bug");
  // A new label without a color gets this default.
  EXPECT_EQ(bug->color, "#64748b");
  EXPECT_THAT(bug->id, StartsWith("lbl_"));
  // Upper-case hex digits and a missing # are refused. "bUG" collides with "Bug", because the
  // names of new labels are compared without case.
  struct Case {
    std::optional<std::string> id;
    std::string name;
    std::optional<std::string> color;
    const char* message;
  } cases[] = {
      {std::nullopt, std::string(50, 'n'), std::string("#00ff00"), nullptr},
      {std::nullopt, std::string(51, 'n'), std::nullopt, "A label name is 1–50 characters."},
      {std::nullopt, "  ", std::nullopt, "A label name is 1–50 characters."},
      {std::nullopt, "x", std::string("#64748B"), "A label color is #rrggbb in lower-case hex."},
      {std::nullopt, "x", std::string("64748b"), "A label color is #rrggbb in lower-case hex."},
      {std::nullopt, "bUG", std::nullopt, "A label named \"bUG\" already exists."},
      {std::string("lbl_nope"), "x", std::nullopt, "lbl_nope doesn't exist"},
  };
  for (const auto& c : cases) {
    auto r = store().save_label(c.id, c.name, c.color);
    if (c.message) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), c.message);
    } else {
      EXPECT_TRUE(r) << r.error().text();
    }
  }
  auto other = store().save_label(std::nullopt, "Other", std::nullopt);
  auto renamed = store().save_label(other->id, "BUG", std::nullopt);  // by id: no name test
  ASSERT_TRUE(renamed);
  auto meta = store().read_meta();
  // "Bug", the name of 50 letters and "Other" are the three labels; the refused cases added none.
  // The rename kept "Other" in the third place.
  ASSERT_EQ(meta->labels.size(), 3u);
  EXPECT_EQ(meta->labels[2].name, "BUG");

  auto web = store().save_project(std::nullopt, " Web ", std::string(" WEB1 "));
  ASSERT_TRUE(web);
  EXPECT_EQ(web->key, "WEB1");
  // A key may have ten characters but not eleven, and only ASCII letters and digits, so "äb" is
  // refused. Two projects may share both name and key, unlike labels.
  struct PCase {
    std::optional<std::string> id;
    std::string name;
    std::optional<std::string> key;
    const char* message;
  } pcases[] = {
      {std::nullopt, std::string(100, 'p'), std::string("abcdefghi0"), nullptr},
      {std::nullopt, std::string(101, 'p'), std::nullopt, "A project name is 1–100 characters."},
      {std::nullopt, "p", std::string("abcdefghi01"),
       "A project key is up to 10 letters or digits."},
      {std::nullopt, "p", std::string("a-b"), "A project key is up to 10 letters or digits."},
      {std::nullopt, "p", std::string("äb"), "A project key is up to 10 letters or digits."},
      {std::nullopt, " Web ", std::string("WEB1"), nullptr},  // duplicates are fine
      {std::string("prj_nope"), "x", std::nullopt, "prj_nope doesn't exist"},
  };
  for (const auto& c : pcases) {
    auto r = store().save_project(c.id, c.name, c.key);
    if (c.message) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), c.message);
    } else {
      EXPECT_TRUE(r) << r.error().text();
    }
  }
  // A key of spaces counts as not given: an update keeps the stored one. The create further down,
  // with nothing to keep, ends up without a key.
  auto kept = store().save_project(web->id, "Web site", std::string("   "));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->key, "WEB1");
  EXPECT_EQ(store().read_meta()->projects[0].name, "Web site");
  auto none = store().save_project(std::nullopt, "Keyless", std::string(" "));
  EXPECT_EQ(none->key, std::nullopt);
}

TEST_F(StoreTest, ArchiveAndRestore) {
  create("One");
  // The issue is at revision 1, so 3 is a conflict and nothing is archived.
  auto stale = store().set_archived("KOR-1", 3, true, session_);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind, StoreErrorKind::RevisionConflict);
  clock_->advance(10);
  auto archived = store().set_archived("KOR-1", 1, true, session_);
  ASSERT_TRUE(archived);
  EXPECT_TRUE(archived->archived);
  EXPECT_EQ(archived->revision, 2u);
  auto again = store().set_archived("KOR-1", 2, true, session_);
  ASSERT_TRUE(again);
  // Archiving an archived issue changes nothing and leaves the revision at 2.
  EXPECT_EQ(again->revision, 2u);
  // The revision is checked even when the flag already has the wanted value, so an out-of-date
  // caller is told about it.
  auto stale_again = store().set_archived("KOR-1", 1, true, session_);
  ASSERT_FALSE(stale_again);
  clock_->set(kStart);
  auto restored = store().set_archived("KOR-1", 2, false, session_);
  ASSERT_TRUE(restored);
  EXPECT_FALSE(restored->archived);
  EXPECT_EQ(restored->revision, 3u);
  // The clock was set back to kStart, but the archiving had stored kStart + 10, so the restore
  // takes the next millisecond after that.
  EXPECT_EQ(restored->updated_at, kStart + 11);
  std::string h = slurp(at("issues/ISSUE-1.history.jsonl"));
  EXPECT_THAT(h, HasSubstr("\"field\":\"archived\",\"from\":false,\"to\":true}\n"));
  EXPECT_THAT(h, HasSubstr("\"field\":\"archived\",\"from\":true,\"to\":false}\n"));
  EXPECT_EQ(store().set_archived("KOR-2", 1, true, session_).error().text(), "KOR-2 doesn't exist");
}

// ---- Logs: appends and reading ------------------------------------------

TEST_F(StoreTest, LogReadingSkipsBadLinesButNotBadBytes) {
  create("One");
  const std::string good =
      R"({"ts":1,"actor":"a","connection":null,"field":"title","from":"x","to":"y"})";
  // Skipped are the blank lines, the one with a no-break space, null, the record with ts 3 because
  // it has no `from`, and the cut-off last line. A line ending in CR LF is read, and so is the
  // record with ts 2, which lacks a connection and has an unknown member.
  spit(at("issues/ISSUE-1.history.jsonl"),
       good + "\r\n\n   \n\u00a0\nnull\n" +
           R"({"ts":2,"actor":"a","field":"title","from":1,"to":2,"extra":[1]})" + "\n" +
           R"({"ts":3,"actor":"a","field":"title","to":2})" + "\n" + good.substr(0, 20));
  auto h = store().list_history("KOR-1");
  ASSERT_TRUE(h) << h.error().text();
  ASSERT_EQ(h->size(), 2u);
  EXPECT_EQ((*h)[1].ts, 2);
  EXPECT_EQ((*h)[1].connection, std::nullopt);

  // 0xC3 opens a two-byte UTF-8 sequence that the newline breaks off. The whole read fails, though
  // good lines stand on both sides.
  spit(at("issues/ISSUE-1.history.jsonl"), good + "\n\xC3\n" + good + "\n");
  auto bad = store().list_history("KOR-1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, StoreErrorKind::Io);

  // An existing issue without a comments file has an empty list; an issue that doesn't exist is an
  // error instead.
  EXPECT_EQ(store().list_comments("KOR-1")->size(), 0u);
  EXPECT_EQ(store().list_history("KOR-5").error().text(), "KOR-5 doesn't exist");
  EXPECT_EQ(store().list_comments("KOR-05").error().text(),
            "\"KOR-05\" isn't an issue id (KOR-<n>).");
}

TEST_F(StoreTest, AppendStartsANewLineAfterATornOne) {
  create("One");
  std::string path = at("issues/ISSUE-1.comments.jsonl");
  // What a writer killed in the middle of an append leaves behind: half a record and no newline.
  spit(path, "{\"id\":\"cmt_torn");
  auto c = store().save_comment("KOR-1", "after", std::nullopt, std::nullopt, session_);
  ASSERT_TRUE(c);
  // The append notices the missing newline and puts one in first. Otherwise the new record would
  // be glued to the torn one and both would be lost to readers.
  EXPECT_THAT(slurp(path), StartsWith("{\"id\":\"cmt_torn\n{\"id\":\""));
  auto list = store().list_comments("KOR-1");
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].body, "after");
  // An existing file keeps its own permission bits.
  ::chmod(path.c_str(), 0644);
  // Appending works on the file that is there instead of replacing it; the mode 0600 applies only
  // when the store creates the log.
  ASSERT_TRUE(store().save_comment("KOR-1", "more", std::nullopt, std::nullopt, session_));
  EXPECT_EQ(mode_of(path), 0644u);
}

TEST_F(StoreTest, FailedAppendIsCutBack) {
  // A child process with a small file-size limit: the write fails part-way.
  std::string path = at("log.jsonl");
  spit(path, "{\"a\":1}\n");
  // The size limit holds for a whole process, so it is set in a child and the test process can go
  // on writing files of other sizes.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // The file has 8 bytes and may grow to 20, so 12 bytes of the 101-byte line fit before the
    // write fails. With SIGXFSZ ignored, the failure arrives as an error and doesn't kill the
    // child.
    rlimit lim{20, 20};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto r = append_line(path, std::string(100, 'x'));
    // _exit ends the child without running exit handlers or flushing buffers copied from the
    // parent. Status 0 means that append_line failed with an I/O error, as expected.
    _exit(!r && r.error().kind == StoreErrorKind::Io ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The 12 bytes that did get written are gone again, so the log still ends on a whole line.
  EXPECT_EQ(slurp(path), "{\"a\":1}\n");
}

// ---- Listing ------------------------------------------------------------

TEST_F(StoreTest, ListingPagesWithCursors) {
  for (int i = 0; i < 60; ++i) {
    clock_->set(kStart + (i / 2));  // pairs share an update time
    create("Issue " + std::to_string(i + 1));
  }
  auto all = [&](std::optional<uint64_t> limit) {
    return store().list_issues({}, std::nullopt, limit)->issues.size();
  };
  // 50 is both the default and the ceiling, and a limit of 0 is raised to 1, so a page is never
  // asked to be empty.
  EXPECT_EQ(all(std::nullopt), 50u);
  EXPECT_EQ(all(0), 1u);
  EXPECT_EQ(all(80), 50u);

  auto first = store().list_issues({}, std::nullopt, 3);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->issues.size(), 3u);
  EXPECT_EQ(first->issues[0].number, 60u);
  EXPECT_EQ(first->issues[1].number, 59u);  // same time: higher number first
  ASSERT_TRUE(first->next_cursor);
  auto second = store().list_issues({}, first->next_cursor, 3);
  // The first page held 60, 59 and 58. The cursor after 58 falls between two issues of different
  // times here, since 57 shares its time with 58's neighbour only by pairs of creation order.
  EXPECT_EQ(second->issues[0].number, 57u);

  // Walk everything: no repeats, nothing missed, no cursor after the end.
  std::set<uint64_t> seen;
  std::optional<std::string> cursor;
  int pages = 0;
  do {
    auto page = store().list_issues({}, cursor, 7);
    ASSERT_TRUE(page);
    // insert reports false for a number already seen, which catches an issue that appears on two
    // pages.
    for (const auto& s : page->issues) EXPECT_TRUE(seen.insert(s.number).second);
    cursor = page->next_cursor;
    ++pages;
  } while (cursor);
  EXPECT_EQ(seen.size(), 60u);
  // Eight full pages of seven make 56, and the ninth holds the last four without a cursor.
  EXPECT_EQ(pages, 9);
  auto exact = store().list_issues({}, std::nullopt, 60);
  EXPECT_EQ(exact->issues.size(), 50u);

  // The cursor's position lies one millisecond before the oldest issue and names none that exists.
  // A cursor is only a point in the order, so this gives an empty last page and no error.
  std::string past = encode_cursor(Cursor{"updated_desc", CursorPos{kStart - 1, 1}});
  auto empty = store().list_issues({}, past, std::nullopt);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->issues.empty());
  EXPECT_FALSE(empty->next_cursor);
  EXPECT_EQ(past, text::base64url_encode(
                      "{\"sort\":\"updated_desc\",\"after\":{\"updated_at\":1699999999999,"
                      "\"number\":1}}"));
}

TEST_F(StoreTest, BadCursorsAreRefused) {
  std::string good = "{\"sort\":\"updated_desc\",\"after\":{\"updated_at\":1,\"number\":1}}";
  // Refused in turn: an empty text, padding, another sort name, text after the JSON, a repeated
  // member, the ordinary base64 encoding of a damaged text, and characters outside the alphabet.
  const std::string cursors[] = {
      "",
      text::base64url_encode(good) + "=",
      text::base64url_encode("{\"sort\":\"created\",\"after\":{\"updated_at\":1,\"number\":1}}"),
      text::base64url_encode(good + "x"),
      text::base64url_encode(
          "{\"sort\":\"updated_desc\",\"sort\":\"updated_desc\",\"after\":[1,1]}"),
      text::base64_encode(good + "??"),
      "!!!!",
  };
  for (const auto& c : cursors) {
    auto r = store().list_issues({}, c, std::nullopt);
    ASSERT_FALSE(r) << c;
    EXPECT_EQ(r.error().text(), "That cursor isn't one list_issues returned.");
  }
  // The array form is a valid cursor too, so the refusals above aren't due to a strict reading of
  // the shape.
  EXPECT_TRUE(decode_cursor(text::base64url_encode("[\"updated_desc\",[1,2]]")));
}

TEST_F(StoreTest, FiltersAndCounts) {
  auto bug = store().save_label(std::nullopt, "Bug", std::nullopt);
  auto web = store().save_project(std::nullopt, "Web", std::nullopt);
  create("a", {.status = Status::Todo, .labels = std::vector<std::string>{bug->id}});
  create("b", {.status = Status::Done, .project = Clearable(web->id)});
  create("c", {.status = Status::InProgress, .assignee = Clearable(std::string("me"))});
  create("d", {.status = Status::Todo});
  // The fourth issue stays on disk but is archived, which the default filter and the counts leave
  // out.
  ASSERT_TRUE(store().set_archived("KOR-4", 1, true, session_));
  // The numbers are sorted, so the checks depend on which issues pass and not on their order in
  // the list.
  auto numbers = [&](IssueFilter f) {
    std::vector<uint64_t> out;
    auto page = store().list_issues(f, std::nullopt, std::nullopt);
    EXPECT_TRUE(page);
    for (const auto& s : page->issues) out.push_back(s.number);
    std::sort(out.begin(), out.end());
    return out;
  };
  using V = std::vector<uint64_t>;
  EXPECT_EQ(numbers({}), (V{1, 2, 3}));
  EXPECT_EQ(numbers({.include_archived = true}), (V{1, 2, 3, 4}));
  // An empty status list is a filter that lets nothing through; only a missing list means any
  // status.
  EXPECT_EQ(numbers({.status = std::vector<Status>{}}), V{});
  EXPECT_EQ(numbers({.status = std::vector<Status>{Status::Todo, Status::Done}}), (V{1, 2}));
  EXPECT_EQ(numbers({.assignee = "me"}), V{3});
  EXPECT_EQ(numbers({.label = bug->id}), V{1});
  EXPECT_EQ(numbers({.project = web->id}), V{2});
  auto counts = store().counts_by_status();
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->at("todo"), 1u);
  EXPECT_EQ(counts->at("done"), 1u);
  EXPECT_EQ(counts->at("in_progress"), 1u);
  EXPECT_EQ(counts->at("canceled"), 0u);

  // Damaged and foreign files stay out of lists and counts.
  spit(at("issues/ISSUE-3.json"), "{not json");
  // Each of these files holds a valid issue, so only its name can keep it out of the list.
  for (const char* name : {"ISSUE-x.json", "ISSUE-.json", ".ISSUE-5.json.1.0.tmp", "notes.txt"}) {
    spit(at(std::string("issues/") + name), kNewIssue);
  }
  EXPECT_EQ(numbers({}), (V{1, 2}));
  EXPECT_EQ(store().counts_by_status()->at("in_progress"), 0u);
  // Listing passes over the damaged file, but asking for that issue directly reports the damage.
  EXPECT_EQ(store().get_issue("KOR-3").error().kind, StoreErrorKind::Corrupt);
  spit(at("issues/ISSUE-+0007.json"), kNewIssue);  // odd but accepted name
  // The extra file holds a copy of KOR-1, so number 1 appears twice: a listing takes the number
  // from the contents and not from the file name.
  EXPECT_EQ(numbers({}), (V{1, 1, 2}));
}

TEST_F(StoreTest, SearchTrimsAndLowerCasesWithoutLocale) {
  create("Fix LOGIN page");
  create("Other", {.description = std::string("the login form")});
  create("\u039f\u0394\u039f\u03a3 closed");
  for (int i = 4; i <= 7; ++i) create("filler");
  // The loops bring the total to 70, more than one page can hold, and KOR-70 begins with the text
  // of KOR-7, which matters for the id search below.
  for (int i = 8; i <= 70; ++i) create("more filler");
  auto numbers = [&](const std::string& text) {
    std::vector<uint64_t> out;
    auto page = store().list_issues({.text = text, .include_archived = true}, std::nullopt, 50);
    EXPECT_TRUE(page);
    for (const auto& s : page->issues) out.push_back(s.number);
    std::sort(out.begin(), out.end());
    return out;
  };
  using V = std::vector<uint64_t>;
  // The search text loses its outer white space, the no-break space included, and matches the
  // title of the first issue and the description of the second.
  EXPECT_EQ(numbers("  Login \u00a0"), (V{1, 2}));
  // The id has to match whole, so "kor-7" doesn't find KOR-70.
  EXPECT_EQ(numbers("kor-7"), V{7});
  // A text that is empty after trimming doesn't filter at all, so 70 issues match and the page is
  // full at 50.
  EXPECT_EQ(numbers(" \t "), numbers(""));
  EXPECT_EQ(numbers(" \t ").size(), 50u);
  // Final sigma: the lower-cased title reads "οδος closed".
  const std::string final_form = "\u03bf\u03b4\u03bf\u03c2";
  EXPECT_EQ(lower_case("\u039f\u0394\u039f\u03a3"), final_form);
  // A sigma followed by another letter isn't at the end of the word and takes its ordinary
  // lower-case form.
  EXPECT_EQ(lower_case("\u039f\u0394\u039f\u03a3\u039f"), "\u03bf\u03b4\u03bf\u03c3\u03bf");
  EXPECT_EQ(numbers(final_form), V{3});
  // The query is lower-cased by the same rule as the title, so both end in a final sigma and meet.
  EXPECT_EQ(numbers("\u039f\u0394\u039f\u03a3"), V{3});
  // One character becomes two here: an i and a combining dot above. Lower-casing can change the
  // length of a text.
  EXPECT_EQ(lower_case("\u0130"), "i\u0307");
  EXPECT_EQ(lower_case("ß"), "ß");
}

TEST_F(StoreTest, SearchIgnoresATurkishDefaultLocale) {
  create("TITLE");
  // ICU's own default locale follows the process; the search must not.
  icu::Locale saved = icu::Locale::getDefault();
  UErrorCode err = U_ZERO_ERROR;
  icu::Locale::setDefault(icu::Locale("tr", "TR"), err);
  auto r = store().list_issues({.text = "title"}, std::nullopt, std::nullopt);
  EXPECT_EQ(lower_case("I"), "i");
  // Put back before the ASSERT, which leaves the function when it fails and would pass the Turkish
  // default on to later tests.
  icu::Locale::setDefault(saved, err);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->issues.size(), 1u);
}

TEST_F(StoreTest, SearchIgnoresATurkishProcessLocale) {
  create("TITLE");
  // Passing nullptr only asks for the current locale. The answer is copied into a string because a
  // later setlocale call may overwrite the buffer.
  std::string saved = ::setlocale(LC_ALL, nullptr);
  if (!::setlocale(LC_ALL, "tr_TR.UTF-8")) {
    GTEST_SKIP() << "the tr_TR.UTF-8 locale isn't installed on this machine (build one with "
                    "localedef into a folder and point LOCPATH at it to run this case)";
  }
  auto r = store().list_issues({.text = "TITLE"}, std::nullopt, std::nullopt);
  std::string lowered = lower_case("I");
  ::setlocale(LC_ALL, saved.c_str());
  // The results are checked after the locale is restored, so a failure can't leave the process in
  // the Turkish one.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->issues.size(), 1u);
  EXPECT_EQ(lowered, "i");
}

TEST_F(StoreTest, GetIssueRules) {
  create("One");
  EXPECT_TRUE(store().get_issue("KOR-1"));
  // A leading zero makes the id invalid, although the number itself would lead to an issue file
  // name.
  EXPECT_EQ(store().get_issue("KOR-05").error().text(), "\"KOR-05\" isn't an issue id (KOR-<n>).");
  EXPECT_EQ(store().get_issue(" KOR-1").error().text(), "\" KOR-1\" isn't an issue id (KOR-<n>).");
  EXPECT_EQ(store().get_issue("KOR-2").error().kind, StoreErrorKind::NotFound);
  // Dereferencing the temporary result gives an rvalue, so this picks the overload that takes
  // Issue&&.
  IssueSummary s = issue_summary(*store().get_issue("KOR-1"));
  EXPECT_EQ(s.id, "KOR-1");
  EXPECT_EQ(s.revision, 1u);
}

// ---- Connections --------------------------------------------------------

TEST_F(StoreTest, ConnectionChecks) {
  // Gives "ok" or the error's name, which is its debug text cut at the first parenthesis.
  auto kind = [&](const std::string& id) {
    auto r = store().check_connection(id);
    return r ? std::string("ok") : r.error().debug().substr(0, r.error().debug().find('('));
  };
  EXPECT_EQ(kind("c1"), "ConnectionRevoked");  // no file at all
  const std::string rec = R"({"id":"c1","created_at":1,"label":"L","actor":"me"})";
  // Any revoked_at counts, even 0; null means not revoked. The file is read as a whole, so a
  // damaged c1 also makes c2 Corrupt. If a connection appears twice the later record wins, which
  // is why the last case is ok. Names are compared with case.
  struct Case {
    std::string file;
    std::string id;
    std::string want;
  } cases[] = {
      {"", "c1", "Corrupt"},
      {"[]", "c1", "Corrupt"},
      {"{} x", "c1", "Corrupt"},
      {"{}", "c1", "ConnectionRevoked"},
      {"{\"c1\":" + rec + "}", "c1", "ok"},
      {"{\"c1\":" + rec + "}", "C1", "ConnectionRevoked"},
      {R"({"c1":{"id":"c1","created_at":1,"label":"L","actor":"me","revoked_at":0}})", "c1",
       "ConnectionRevoked"},
      {R"({"c1":{"id":"c1","created_at":1,"label":"L","actor":"me","revoked_at":null,"x":1}})",
       "c1", "ok"},
      {R"({"c1":{"id":"c1","created_at":1,"actor":"me"},"c2":)" + rec + "}", "c2", "Corrupt"},
      {R"({"c1":["c1",1,"L","me"]})", "c1", "ok"},
      {R"({"c1":{"id":"c1","created_at":1,"label":"L","actor":"me","revoked_at":5},"c1":)" + rec +
           "}",
       "c1", "ok"},
  };
  for (const auto& c : cases) {
    spit(at("connections.json"), c.file);
    EXPECT_EQ(kind(c.id), c.want) << c.file;
  }
  spit(at("connections.json"), "{\"c1\":" + rec + "}");
  auto scope = store().claim_scope("c1");
  // The connection itself is valid, but it has no scope, and claims need a working tree.
  ASSERT_FALSE(scope);
  EXPECT_EQ(scope.error().text(),
            "This session isn't in a git working tree, so it has no files to claim.");
  spit(at("connections.json"),
       R"({"alias":{"id":"real","created_at":1,"label":"L","actor":"bot",
           "scope":{"repo":"r","folder":"/w/a"}}})");
  // Lookup goes by the key in the file, not by the record's own id: "alias" finds the record whose
  // id is "real", while asking for "real" is answered as revoked.
  auto c = store().check_connection("alias");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->id, "real");
  EXPECT_EQ(c->scope, (ClaimScope{"r", "/w/a", "", false}));
  EXPECT_EQ(store().claim_scope("real").error().kind, StoreErrorKind::ConnectionRevoked);
  spit(at("connections.json"), "{x");
  EXPECT_THAT(store().check_connection("c1").error().message, StartsWith("connections.json: "));
}

}  // namespace
}  // namespace korvat::store::test
