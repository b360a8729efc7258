// Comments, labels, projects and archiving.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/sys/thread.h"
#include "tasks/store/store_test_support.h"

namespace korvat::store::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

using StoreEdits = StoreTest;

// Exercises comments, labels, projects and archiving through the store's public methods, then
// often reads the files back to compare exact bytes. Most tests first save some records and then
// run a table of good and bad inputs, where a null message means the call must succeed. Order
// matters within a test, because later counts and name clashes depend on what earlier calls
// stored. Time comes from a clock that the tests move by hand, which makes timestamps and the
// lifetime of idempotency keys predictable.
TEST_F(StoreEdits, CommentsAndReplies) {
  create("Three");
  create("Four");
  std::string body20k;
  // "ö" takes two bytes in UTF-8, so this body is 20,000 characters but 40,000 bytes. It passes
  // only if the limit counts characters.
  for (int i = 0; i < 20'000; ++i) body20k += "ö";
  struct Case {
    std::string body;
    const char* message;
  } cases[] = {{body20k, nullptr},
               {body20k + "x", "A comment is 1–20,000 characters."},
               {" \n\u3000", "A comment is 1–20,000 characters."},
               {"  padded  ", nullptr}};
  // The third body is refused because U+3000, a wide space, is trimmed like the others. The last
  // one must come back with its outer spaces.
  for (const auto& c : cases) {
    auto r = store().save_comment("KOR-1", c.body, std::nullopt, std::nullopt, session_);
    if (!c.message) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->body, c.body);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.message);
    }
  }
  auto on4 = store().save_comment("KOR-2", "x", std::nullopt, std::nullopt, session_);
  ASSERT_TRUE(on4);
  // The parent exists, but in KOR-2's log, and a parent is looked up only in the log of the issue
  // being commented on.
  auto wrong = store().save_comment("KOR-1", "x", on4->id, std::nullopt, session_);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "Comment \"" + on4->id + "\" isn't on KOR-1.");
  auto reply = store().save_comment("KOR-2", "r1", on4->id, std::nullopt, session_);
  ASSERT_TRUE(reply);
  auto reply2 = store().save_comment("KOR-2", "r2", reply->id, std::nullopt, session_);
  ASSERT_TRUE(reply2);
  // Pins the order of the fields, the written null for a missing parent, and one line per comment
  // in the order they were added.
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
  EXPECT_EQ(store().list_history("KOR-2")->size(), 1u);
  auto missing = store().save_comment("KOR-9", "x", std::nullopt, std::nullopt, session_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "KOR-9 doesn't exist");

  // A keyed comment replays the first one, whatever this call says.
  auto k1 = store().save_comment("KOR-1", "first", std::nullopt, std::string("ck"), session_);
  // Moving the clock means a newly made comment would carry a different time, so equal results
  // show that the first one was replayed.
  clock_->advance(5);
  auto k2 = store().save_comment("KOR-2", "other", std::nullopt, std::string("ck"), session_);
  ASSERT_TRUE(k1 && k2);
  EXPECT_EQ(*k1, *k2);
  // The two accepted bodies from the table plus "first" make three.
  EXPECT_EQ(store().list_comments("KOR-1")->size(), 3u);
}

TEST_F(StoreEdits, KeyedCommentLineAndRefusedAddsStoreNothing) {
  create("One");
  // A refused comment (unknown parent) adds neither a comment nor an entry.
  auto bad =
      store().save_comment("KOR-1", "x", std::string("cmt_nope"), std::string("k"), session_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "Comment \"cmt_nope\" isn't on KOR-1.");
  // Neither file may even be created, since the refusal comes before the comment is appended and a
  // failed result isn't recorded under the key. That leaves "k" free for the next call.
  EXPECT_FALSE(exists(at("idempotency.jsonl")));
  EXPECT_FALSE(exists(at("issues/ISSUE-1.comments.jsonl")));

  auto c = store().save_comment("KOR-1", " hi ", std::nullopt, std::string("k"), session_);
  ASSERT_TRUE(c) << c.error().text();
  // The recorded result has its fields in alphabetical order, unlike the comment's own line in the
  // log, which starts with the id.
  EXPECT_EQ(slurp(at("idempotency.jsonl")),
            "{\"key\":\"k\",\"ts\":1700000000000,\"result\":{\"actor\":\"me\",\"body\":\" hi \","
            "\"id\":\"" +
                c->id + "\",\"issue_id\":\"KOR-1\",\"parent_id\":null,\"ts\":1700000000000}}\n");

  // Past the window the same key adds a second comment.
  clock_->advance(kIdempotencyWindowMs + 1);
  auto later = store().save_comment("KOR-1", "again", std::nullopt, std::string("k"), session_);
  ASSERT_TRUE(later);
  EXPECT_NE(later->id, c->id);
  EXPECT_EQ(store().list_comments("KOR-1")->size(), 2u);

  // The prefix must be in capitals. Key lengths 0 and 129 lie just outside the allowed 1 to 128.
  struct Case {
    std::string id;
    std::optional<std::string> key;
    std::string want;
  } cases[] = {
      {"kor-1", std::nullopt, "\"kor-1\" isn't an issue id (KOR-<n>)."},
      {"KOR-7", std::nullopt, "KOR-7 doesn't exist"},
      {"KOR-1", std::string(""), "An idempotency key is 1–128 characters."},
      {"KOR-1", std::string(129, 'k'), "An idempotency key is 1–128 characters."},
  };
  for (const auto& k : cases) {
    auto r = store().save_comment(k.id, "x", std::nullopt, k.key, session_);
    ASSERT_FALSE(r) << k.id;
    EXPECT_EQ(r.error().text(), k.want);
  }
}

TEST_F(StoreEdits, ConcurrentCommentsStayWholeLines) {
  create("One");
  constexpr int kThreads = 4;
  constexpr int kEach = 10;
  // The threads only count failures, and the check waits until they have all been joined.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.push_back(sys::start_thread("commenter", [&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Each line is over 3,000 bytes and each thread writes its own letter, so all four threads
        // add long lines to the same log. The list must then hold 4 × 10 = 40 comments.
        std::string body(3000, static_cast<char>('a' + t));
        if (!store().save_comment("KOR-1", body, std::nullopt, std::nullopt, session_)) {
          ++failures;
        }
      }
    }));
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto list = store().list_comments("KOR-1");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), static_cast<size_t>(kThreads * kEach));
}

TEST_F(StoreEdits, LabelsAndProjects) {
  auto bug = store().save_label(std::nullopt, "  Bug ", std::nullopt);
  ASSERT_TRUE(bug);
  EXPECT_EQ(bug->name, "Bug");
  EXPECT_EQ(bug->color, "#64748b");
  EXPECT_THAT(bug->id, StartsWith("lbl_"));
  // Lengths 50 and 51 sit on either side of the limit. "bUG" fails because "Bug" was saved above,
  // and the only case that adds a label is the first.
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
  // As a new label "BUG" would clash with "Bug", but an update isn't compared with the other
  // names.
  auto renamed = store().save_label(other->id, "BUG", std::nullopt);  // by id: no name test
  ASSERT_TRUE(renamed);
  auto meta = store().read_meta();
  // "Bug", the fifty n's and the renamed "Other" make three, and the refused cases added none. The
  // renamed label is still last.
  ASSERT_EQ(meta->labels.size(), 3u);
  EXPECT_EQ(meta->labels[2].name, "BUG");

  auto web = store().save_project(std::nullopt, " Web ", std::string(" WEB1 "));
  ASSERT_TRUE(web);
  EXPECT_EQ(web->key, "WEB1");
  // Ten characters are allowed in a key and eleven aren't. "äb" is short enough but has a letter
  // outside ASCII.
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
  // A blank key leaves "WEB1" in place while the name still changes.
  auto kept = store().save_project(web->id, "Web site", std::string("   "));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->key, "WEB1");
  EXPECT_EQ(store().read_meta()->projects[0].name, "Web site");
  auto none = store().save_project(std::nullopt, "Keyless", std::string(" "));
  EXPECT_EQ(none->key, std::nullopt);
}

TEST_F(StoreEdits, LabelAndProjectUpdatesKeepPlaceAndUnknownIdsWriteNothing) {
  auto a = store().save_label(std::nullopt, "A", std::string("#112233"));
  auto b = store().save_label(std::nullopt, "B", std::nullopt);
  ASSERT_TRUE(a && b);
  auto renamed = store().save_label(a->id, " Alpha ", std::nullopt);
  ASSERT_TRUE(renamed);
  EXPECT_EQ(*renamed, (Label{a->id, "Alpha", "#112233"}));  // color kept without one

  auto p = store().save_project(std::nullopt, "P", std::nullopt);
  auto q = store().save_project(std::nullopt, "Q", std::string("QQ"));
  ASSERT_TRUE(p && q);
  EXPECT_EQ(p->key, std::nullopt);
  auto keyed = store().save_project(p->id, "P2", std::string(" K1 "));
  ASSERT_TRUE(keyed);
  EXPECT_EQ(*keyed, (Project{p->id, "P2", std::string("K1"), false}));
  auto meta = store().read_meta();
  ASSERT_TRUE(meta);
  // Updated records stay at their old index, so the first label and the first project are still
  // the ones created first.
  EXPECT_EQ(meta->labels[0].name, "Alpha");
  EXPECT_EQ(meta->projects[0].id, p->id);
  EXPECT_EQ(meta->projects[1], *q);

  // Comparing the whole file before and after shows that two unknown ids and one clashing name
  // ("b" against "B") changed nothing.
  const std::string before = slurp(at("meta.json"));
  EXPECT_EQ(store().save_label(std::string("lbl_x"), "n", std::nullopt).error().kind,
            StoreErrorKind::NotFound);
  EXPECT_EQ(store().save_project(std::string("prj_x"), "n", std::nullopt).error().kind,
            StoreErrorKind::NotFound);
  EXPECT_EQ(store().save_label(std::nullopt, "b", std::nullopt).error().kind,
            StoreErrorKind::Invalid);
  EXPECT_EQ(slurp(at("meta.json")), before);

  // A name counts characters, not bytes, after trimming.
  std::string wide;
  // Fifty "é" are 100 bytes but 50 characters. With the outer spaces trimmed that is exactly the
  // limit, and one more "é" goes over it.
  for (int i = 0; i < 50; ++i) wide += "é";
  EXPECT_TRUE(store().save_label(std::nullopt, "\u3000" + wide + " ", std::nullopt));
  EXPECT_FALSE(store().save_label(std::nullopt, wide + "é", std::nullopt));
}

TEST_F(StoreEdits, ArchiveAndRestore) {
  create("One");
  // A new issue has revision 1, so expecting 3 is a conflict.
  auto stale = store().set_archived("KOR-1", 3, true, session_);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind, StoreErrorKind::RevisionConflict);
  clock_->advance(10);
  auto archived = store().set_archived("KOR-1", 1, true, session_);
  ASSERT_TRUE(archived);
  EXPECT_TRUE(archived->archived);
  EXPECT_EQ(archived->revision, 2u);
  // Archiving an archived issue succeeds but changes nothing, so the revision stays at 2.
  auto again = store().set_archived("KOR-1", 2, true, session_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->revision, 2u);
  // Revision 1 is refused although the issue is already archived, because the revision is compared
  // before looking for a change.
  auto stale_again = store().set_archived("KOR-1", 1, true, session_);
  ASSERT_FALSE(stale_again);
  // The clock goes back to the start while the issue was last updated at kStart + 10. The restore
  // must still get a later time, so it takes the old one plus one, kStart + 11.
  clock_->set(kStart);
  auto restored = store().set_archived("KOR-1", 2, false, session_);
  ASSERT_TRUE(restored);
  EXPECT_FALSE(restored->archived);
  EXPECT_EQ(restored->revision, 3u);
  EXPECT_EQ(restored->updated_at, kStart + 11);
  std::string h = slurp(at("issues/ISSUE-1.history.jsonl"));
  EXPECT_THAT(h, HasSubstr("\"field\":\"archived\",\"from\":false,\"to\":true}\n"));
  EXPECT_THAT(h, HasSubstr("\"field\":\"archived\",\"from\":true,\"to\":false}\n"));
  EXPECT_EQ(store().set_archived("KOR-2", 1, true, session_).error().text(), "KOR-2 doesn't exist");
}

TEST_F(StoreEdits, ArchiveWithoutRevisionAndItsHistoryLine) {
  create("One");
  clock_->advance(7);
  // The session names another actor and has no connection. The history line below must show "bot"
  // and a null connection.
  auto r = store().set_archived("KOR-1", std::nullopt, true, Session{"bot", std::nullopt});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->revision, 2u);
  EXPECT_EQ(r->updated_at, kStart + 7);
  auto h = store().list_history("KOR-1");
  ASSERT_TRUE(h);
  // One entry comes from creating the issue and one from archiving it.
  ASSERT_EQ(h->size(), 2u);
  EXPECT_THAT(slurp(at("issues/ISSUE-1.history.jsonl")),
              HasSubstr("{\"ts\":1700000000007,\"actor\":\"bot\",\"connection\":null,"
                        "\"field\":\"archived\",\"from\":false,\"to\":true}\n"));
  // The returned issue must equal what a fresh read finds, including its new revision and time.
  EXPECT_EQ(*store().get_issue("KOR-1"), *r);
  // A leading zero is refused, so an issue can't be reached under a second spelling of its id.
  EXPECT_EQ(store().set_archived("KOR-01", 1, true, session_).error().text(),
            "\"KOR-01\" isn't an issue id (KOR-<n>).");
}

}  // namespace
}  // namespace korvat::store::test
