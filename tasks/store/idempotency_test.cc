// Idempotency keys: replays within the window, pruning, damaged entries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <string>

#include "core/json/write.h"
#include "tasks/store/internal.h"
#include "tasks/store/store_test_support.h"

namespace korvat::store::test {
namespace {

using ::testing::HasSubstr;

using Idempotency = StoreTest;

TEST_F(Idempotency, KeyedSaveIsReplayedWithinTheWindow) {
  Issue first = create("First", {.idempotency_key = "k1"});
  std::string line = slurp(at("idempotency.jsonl"));
  EXPECT_EQ(line, "{\"key\":\"k1\",\"ts\":1700000000000,\"result\":" +
                      json::to_compact(first.to_value()) + "}\n");
  EXPECT_EQ(mode_of(at("idempotency.jsonl")), 0600u);

  // Validation runs first; a title-less replay never reaches the create rule.
  auto bad =
      store().save_issue({.title = std::string(201, 'x'), .idempotency_key = "k1"}, session_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "A title is 1–200 characters.");
  clock_->advance(kIdempotencyWindowMs);  // exactly 24 hours: still a hit
  auto replay = store().save_issue({.idempotency_key = "k1"}, session_);
  ASSERT_TRUE(replay) << replay.error().text();
  EXPECT_EQ(*replay, first);
  EXPECT_FALSE(exists(at("issues/ISSUE-2.json")));
  // The replay adds no entry and doesn't renew the old one, so the window runs from the first
  // save.
  EXPECT_EQ(slurp(at("idempotency.jsonl")), line);

  clock_->advance(1);  // one millisecond later the key is free again
  Issue second = create("Second", {.idempotency_key = "k1"});
  EXPECT_EQ(second.id, "KOR-2");
  // By now k1 stands for two saves, one expired and one current; the replay must return the
  // current one, and the new title is ignored.
  auto again = store().save_issue({.title = "Third", .idempotency_key = "k1"}, session_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, "KOR-2");

  // A failed keyed save stores nothing; the retry saves.
  auto conflict = store().save_issue(
      {.id = "KOR-1", .title = "x", .expected_revision = 9, .idempotency_key = "k2"}, session_);
  // KOR-1 is still at revision 1, so expecting 9 fails. Had that failure been logged under k2, the
  // retry would replay it instead of reaching revision 2.
  ASSERT_FALSE(conflict);
  auto retry = store().save_issue(
      {.id = "KOR-1", .title = "x", .expected_revision = 1, .idempotency_key = "k2"}, session_);
  ASSERT_TRUE(retry);
  EXPECT_EQ(retry->revision, 2u);
}

// The log doesn't record which operation used a key. A key from a comment therefore matches an
// issue save, whose decoder then fails on the comment's result, and the other way round.
TEST_F(Idempotency, IssueAndCommentKeysShareOneSpace) {
  create("One");
  auto c = store().save_comment("KOR-1", "hello", std::nullopt, std::string("shared"), session_);
  ASSERT_TRUE(c);
  auto r = store().save_issue({.title = "x", .idempotency_key = "shared"}, session_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StoreErrorKind::Corrupt);
  EXPECT_THAT(r.error().message, HasSubstr("missing field `number`"));

  create("Two", {.idempotency_key = "issue-key"});
  auto c2 = store().save_comment("KOR-1", "hi", std::nullopt, std::string("issue-key"), session_);
  ASSERT_FALSE(c2);
  EXPECT_EQ(c2.error().kind, StoreErrorKind::Corrupt);
  EXPECT_THAT(c2.error().message, HasSubstr("missing field `issue_id`"));
}

TEST_F(Idempotency, KeyedUpdateReplaysWhateverTheInput) {
  create("One");
  auto first = store().save_issue(
      {.id = "KOR-1", .status = Status::Done, .expected_revision = 1, .idempotency_key = "u"},
      session_);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->revision, 2u);
  // Run afresh, this would fail on expected revision 7, as the issue is at 2. The replay returns
  // the first result whatever the new status and revision say.
  auto again = store().save_issue(
      {.id = "KOR-1", .status = Status::Canceled, .expected_revision = 7, .idempotency_key = "u"},
      session_);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(store().get_issue("KOR-1")->status, Status::Done);
}

TEST_F(Idempotency, ReplayOfADamagedResultIsCorrupt) {
  // The line itself is a valid entry; only its result, an array where an issue is expected, fails
  // to decode.
  spit(at("idempotency.jsonl"),
       "{\"key\":\"k\",\"ts\":" + std::to_string(kStart) + ",\"result\":[1,2]}\n");
  auto r = store().save_issue({.title = "t", .idempotency_key = "k"}, session_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StoreErrorKind::Corrupt);
  EXPECT_FALSE(exists(at("issues/ISSUE-1.json")));
  // The same key in another letter case is another key.
  auto other = store().save_issue({.title = "t", .idempotency_key = "K"}, session_);
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_EQ(other->id, "KOR-1");
}

TEST_F(Idempotency, OpenPrunesEntriesOlderThanADay) {
  auto entry = [](const char* key, int64_t ts) {
    // The keys are in another order than idempotency_line writes, so a rewrite of the file shows
    // up in the comparison.
    return std::string("{\"result\":{\"b\":1,\"a\":2},\"ts\":") + std::to_string(ts) +
           ",\"key\":\"" + key + "\"}\n";
  };
  const int64_t now = kStart;
  std::string fresh = entry("fresh", now) + "garbage\n";
  spit(at("idempotency.jsonl"), fresh);
  ASSERT_TRUE(Store::open(folder(), clock_));
  EXPECT_EQ(slurp(at("idempotency.jsonl")), fresh);  // nothing dropped: untouched

  spit(at("idempotency.jsonl"), entry("edge", now - kIdempotencyWindowMs) +
                                    entry("old", now - kIdempotencyWindowMs - 1) + "garbage\n");
  ASSERT_TRUE(Store::open(folder(), clock_));
  // Dropping "old" forces a rewrite: "edge" is exactly 24 hours old and stays, the garbage line
  // goes, and the keys come out in the writer's order.
  EXPECT_EQ(slurp(at("idempotency.jsonl")),
            "{\"key\":\"edge\",\"ts\":1699913600000,\"result\":{\"a\":2,\"b\":1}}\n");

  spit(at("idempotency.jsonl"), entry("old", 5));
  ASSERT_TRUE(Store::open(folder(), clock_));
  // The emptied log stays as a file of zero length.
  EXPECT_EQ(slurp(at("idempotency.jsonl")), "");

  // Unlike garbage text, a byte that isn't UTF-8 fails the whole read, and so the opening of the
  // store.
  spit(at("idempotency.jsonl"), entry("fresh", now) + "\xFF\n");
  auto s = Store::open(folder(), clock_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, StoreErrorKind::Io);
  EXPECT_EQ(s.error().text(),
            "couldn't read or write the task files: stream did not contain valid UTF-8");
  auto keyed = store().save_issue({.title = "t", .idempotency_key = "k"}, session_);
  ASSERT_FALSE(keyed);
  EXPECT_EQ(keyed.error().kind, StoreErrorKind::Io);
}

TEST_F(Idempotency, PruneLeavesAFolderInItsPlaceAlone) {
  // A log that can't be examined is no log; one that can't be read fails.
  ASSERT_EQ(::mkdir(at("idempotency.jsonl").c_str(), 0700), 0);
  // The folder passes the existence check but can't be read as a log, so the failure must surface.
  auto p = prune_idempotency(store());
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().kind, StoreErrorKind::Io);
}

}  // namespace
}  // namespace korvat::store::test
