// Folder layout, record readers and the logs: edge cases of the formats.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/json/reader.h"
#include "core/json/write.h"
#include "tasks/store/store.h"
#include "tasks/store/store_test_support.h"

namespace korvat::store::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Empty on success, so error() isn't called on a result that has none.
std::string read_error(const StoreResult<Issue>& r) { return r ? "" : r.error().message; }

TEST_F(StoreTest, IssueReaderArrayAndKindDescriptions) {
  // The array form lists the 16 members of Issue in declaration order, with no names. This text's
  // one attempt has 5 elements where AttemptRecord needs 6, `summary` being left off; an array
  // gets no default for it.
  const std::string attempt_short =
      R"(["KOR-1",1,1,"t","","todo",0,[],null,null,1,1,false,null,[["a",1,null,"s",null]],null])";
  const std::string attempt_full =
      R"(["KOR-1",1,1,"t","","todo",0,[],null,null,1,1,false,null,[["a",1,null,"s",null,null]],null])";
  const std::string too_long =
      R"(["KOR-1",1,1,"t","","todo",0,[],null,null,1,1,false,null,[],null,0])";
  // In the object form `project`, `assignee`, `result` and `suggested_engine` may be absent, and
  // an unknown member may even appear twice. The types are strict, though: 1.0 is not an integer
  // priority, and null does not stand for an `archived` of false.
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
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, StoreErrorKind::Corrupt);
    EXPECT_THAT(r.error().message, StartsWith("ISSUE-1.json: ")) << c.text;
    EXPECT_THAT(r.error().message, HasSubstr(c.needle)) << c.text;
    EXPECT_THAT(r.error().message, HasSubstr(" column ")) << c.text;
  }
}

TEST_F(StoreTest, MetaWrongKindNamesTheRecord) {
  // The needle is the record that the error must name, or just the file where a number is out of
  // range: 4294967296 is one past the largest uint32_t, and -1 is below any uint64_t.
  struct Case {
    const char* text;
    const char* needle;
  } cases[] = {
      {"[]", "struct Meta"},
      {"5", "struct Meta"},
      {R"({"version":1,"next_number":1,"projects":[5],"labels":[],"statuses":[],"actors":[],
          "teams":[]})",
       "struct Project"},
      {R"({"version":1,"next_number":1,"projects":[],"labels":["x"],"statuses":[],"actors":[],
          "teams":[]})",
       "struct Label"},
      {R"({"version":4294967296,"next_number":1,"projects":[],"labels":[],"statuses":[],
          "actors":[],"teams":[]})",
       "meta.json: "},
      {R"({"version":1,"next_number":-1,"projects":[],"labels":[],"statuses":[],
          "actors":[],"teams":[]})",
       "meta.json: "},
  };
  for (const auto& c : cases) {
    spit(at("meta.json"), c.text);
    auto m = store().read_meta();
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error().kind, StoreErrorKind::Corrupt);
    EXPECT_THAT(m.error().message, StartsWith("meta.json: "));
    EXPECT_THAT(m.error().message, HasSubstr(c.needle)) << c.text;
  }
  ::unlink(at("meta.json").c_str());
  auto missing = store().read_meta();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, StoreErrorKind::Io);
}

TEST_F(StoreTest, FolderAndLockFileModes) {
  // A umask of 0 lets the modes requested by open reach the disk unmasked. The result is checked
  // only after the old umask is back, since a failed ASSERT leaves the test at once.
  mode_t old = ::umask(0);
  korvat::testing::TempDir tmp;
  auto s = Store::open(tmp.path() + "/t", clock_);
  ::umask(old);
  ASSERT_TRUE(s);
  EXPECT_EQ(mode_of(tmp.path() + "/t/issues"), 0777u);
  EXPECT_EQ(mode_of(tmp.path() + "/t/locks"), 0777u);
  EXPECT_EQ(mode_of(tmp.path() + "/t/locks/meta.lock"), 0666u);
  EXPECT_EQ(mode_of(tmp.path() + "/t/meta.json"), 0600u);
}

TEST_F(StoreTest, LockFailuresOtherThanBusyAreIo) {
  ::mkdir(at("locks/dir.lock").c_str(), 0700);
  // A folder holds the lock file's name, so it can't be taken as a lock. Waiting wouldn't help,
  // hence Io and not the Unavailable of a busy lock.
  auto r = lock_file(store().lock_path("dir"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StoreErrorKind::Io);
  EXPECT_EQ(store().lock_path("ISSUE-3").string(), at("locks/ISSUE-3.lock"));
}

TEST_F(StoreTest, JsonLinesReading) {
  create("One");
  auto line = [](const char* id, const char* body) {
    return std::string(R"({"id":")") + id + R"(","issue_id":"KOR-1","ts":1,"actor":"me","body":")" +
           body + R"(","parent_id":null})";
  };
  std::string big(20'000, 'b');
  // Lines may end in CR LF, be arrays, or lack a final newline. c5 is the one dropped: U+00A0 is
  // not JSON whitespace, so its line doesn't parse, while the tab and space around c4 are.
  spit(at("issues/ISSUE-1.comments.jsonl"),
       line("c1", "a") + "\r\n" + line("c2", big.c_str()) + "\r\n" +
           R"(["c3","KOR-1",3,"me","arr",null])" + "\n" + "\t" + line("c4", "tab") + " \n" +
           "\xC2\xA0" + line("c5", "nbsp") + "\n" + line("c6", "last"));
  auto list = store().list_comments("KOR-1");
  ASSERT_TRUE(list) << list.error().text();
  std::vector<std::string> ids;
  for (const auto& c : *list) ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"c1", "c2", "c3", "c4", "c6"}));
  EXPECT_EQ((*list)[1].body.size(), big.size());

  // A line of bad JSON is skipped, but 0xFF is never part of UTF-8 and fails the whole read, so c1
  // isn't returned either.
  spit(at("issues/ISSUE-1.comments.jsonl"), line("c1", "a") + "\n\xFF");
  auto bad = store().list_comments("KOR-1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(),
            "couldn't read or write the task files: stream did not contain valid UTF-8");
}

TEST_F(StoreTest, AppendIntoAMissingFolderIsIo) {
  auto r = append_line(at("nowhere/log.jsonl"), "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StoreErrorKind::Io);
  EXPECT_FALSE(exists(at("nowhere")));
}

TEST_F(StoreTest, PruneLeavesAFolderInItsPlaceAlone) {
  // A log that can't be examined is no log; one that can't be read fails.
  ASSERT_EQ(::mkdir(at("idempotency.jsonl").c_str(), 0700), 0);
  // A folder under the log's name exists but can't be read as a file, and prune reports that
  // instead of taking the log for empty.
  auto p = store().prune_idempotency();
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().kind, StoreErrorKind::Io);
}

TEST_F(StoreTest, ReplayOfADamagedResultIsCorrupt) {
  // The entry is whole JSON with a key that matches and a time equal to the clock's start, so it
  // is found; but [1,2] can't be read as an Issue. The save then fails rather than run again,
  // since a second run could repeat work already done under that key.
  spit(at("idempotency.jsonl"),
       "{\"key\":\"k\",\"ts\":" + std::to_string(kStart) + ",\"result\":[1,2]}\n");
  auto r = store().save_issue({.title = "t", .idempotency_key = "k"}, session_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StoreErrorKind::Corrupt);
  EXPECT_FALSE(exists(at("issues/ISSUE-1.json")));
  // The same key in another letter case is another key.
  auto other = store().save_issue({.title = "t", .idempotency_key = "K"}, session_);
  ASSERT_TRUE(other) << other.error().text();
  // Still KOR-1: the failed save used up no issue number.
  EXPECT_EQ(other->id, "KOR-1");
}

TEST_F(StoreTest, KeyedUpdateReplaysWhateverTheInput) {
  create("One");
  auto first = store().save_issue(
      {.id = "KOR-1", .status = Status::Done, .expected_revision = 1, .idempotency_key = "u"},
      session_);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->revision, 2u);
  // Status and expected revision both differ from the first call, and 7 would clash with the
  // current revision 2. The key is looked up before either counts, so the stored result comes back
  // and the issue stays Done.
  auto again = store().save_issue(
      {.id = "KOR-1", .status = Status::Canceled, .expected_revision = 7, .idempotency_key = "u"},
      session_);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(store().get_issue("KOR-1")->status, Status::Done);
}

TEST_F(StoreTest, HistoryValuesOfEveryRow) {
  auto project = store().save_project(std::nullopt, "Web", std::nullopt);
  ASSERT_TRUE(project);
  create("One");
  clock_->advance(3);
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
  // A `result` set to "" counts as a change from null and is logged as "", so empty and absent
  // stay distinct.
  std::string h = slurp(at("issues/ISSUE-1.history.jsonl"));
  const std::string head = "{\"ts\":" + std::to_string(kStart + 3) +
                           ",\"actor\":\"me\",\"connection\":\"conn-1\",\"field\":";
  // find gives an offset in the file, and each must lie beyond the one before. As `last` starts at
  // 0, even the first row must have something ahead of it, which is what create wrote.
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

  Issue a = *r, b = *r;
  b.attempts = {AttemptRecord{"x", 1, 2, "done", std::nullopt, std::string("s")}};
  auto changes = issue_changes(a, b);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].field, "attempts");
  // The log keeps just `id` and `state` of an attempt; its times, lane and summary are left out.
  EXPECT_EQ(json::to_compact(json::to_nlohmann(changes[0].to)), R"([{"id":"x","state":"done"}])");
  a.attempts = b.attempts;
  // Comparison uses the whole attempt, not that short form: with only `lane` different, both sides
  // would be logged alike, yet it still counts as a change.
  a.attempts[0].lane = "l";
  EXPECT_EQ(issue_changes(a, b).size(), 1u);
}

TEST(Ulids, TimePartMatchesTheCanonicalEncoding) {
  // 1469918176385 ms is "01ARYZ6S41" in the ULID standard's own example.
  EXPECT_EQ(Ulid::from_parts(1469918176385, 0, 0).fmt().substr(0, 10), "01ARYZ6S41");
  // Only the low 48 bits of the time are kept.
  EXPECT_EQ(Ulid::from_parts(int64_t{1} << 48, 0, 0).fmt(), "00000000000000000000000000");
  // The 80 random bits come in two parts. Just the low 16 of the first are kept, so 0xABCD1234
  // becomes 0x1234; they share `hi` with the 48 bits of time, which are 0 here.
  Ulid u = Ulid::from_parts(0, 0xABCD1234, 0x0123456789ABCDEF);
  EXPECT_EQ(u.hi, 0x1234u);
  EXPECT_EQ(u.lo, 0x0123456789ABCDEFu);
}

TEST(IssueValues, ValueFormIsSortedAndComplete) {
  Issue i;
  i.id = "KOR-2";
  i.number = 2;
  i.revision = 4;
  i.title = "t";
  i.status = Status::InReview;
  i.priority = 3;
  i.labels = {"b", "a"};
  i.assignee = "me";
  i.created_at = 1;
  i.updated_at = 2;
  i.result = "";
  i.attempts = {AttemptRecord{"a1", 5, 6, "done", std::nullopt, std::string("ok")}};
  i.suggested_engine = "codex";
  // Members come out sorted by name, in the attempts too, but the labels keep their given order, b
  // before a. The unset project is null, while the empty result stays "".
  EXPECT_EQ(json::to_compact(i.to_value()),
            R"({"archived":false,"assignee":"me","attempts":[{"ended_at":6,"id":"a1","lane":null,)"
            R"("started_at":5,"state":"done","summary":"ok"}],"created_at":1,"description":"",)"
            R"("id":"KOR-2","labels":["b","a"],"number":2,"priority":3,"project":null,)"
            R"("result":"","revision":4,"status":"in_review","suggested_engine":"codex",)"
            R"("title":"t","updated_at":2})");
}

}  // namespace
}  // namespace korvat::store::test
