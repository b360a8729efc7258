// Edge cases of comments, labels, projects, archiving, listing, connections,
// claims and opening that the main store tests leave out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "core/sys/thread.h"
#include "core/text/base64.h"
#include "tasks/store/claims.h"
#include "tasks/store/store.h"
#include "tasks/store/store_test_support.h"

namespace korvat::store::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// ---- Comments -------------------------------------------------------------

TEST_F(StoreTest, KeyedCommentLineAndRefusedAddsStoreNothing) {
  // The issue must be there so that the refusal below comes from the unknown parent and not from a
  // missing issue.
  create("One");
  // A refused comment (unknown parent) adds neither a comment nor an entry.
  auto bad =
      store().save_comment("KOR-1", "x", std::string("cmt_nope"), std::string("k"), session_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "Comment \"cmt_nope\" isn't on KOR-1.");
  // Opening a store doesn't make this log, so its absence shows that the refused save recorded
  // nothing for key "k". The key therefore stays free, and the next call with it really saves.
  EXPECT_FALSE(exists(at("idempotency.jsonl")));
  EXPECT_FALSE(exists(at("issues/ISSUE-1.comments.jsonl")));

  // The body keeps its outer spaces in the stored comment; trimming only decides whether a comment
  // counts as empty.
  auto c = store().save_comment("KOR-1", " hi ", std::nullopt, std::string("k"), session_);
  ASSERT_TRUE(c) << c.error().text();
  // The stored result is the comment's value form, with its members sorted by name (actor, body,
  // id and so on). The comment log orders the same record differently, starting with id and
  // issue_id.
  EXPECT_EQ(slurp(at("idempotency.jsonl")),
            "{\"key\":\"k\",\"ts\":1700000000000,\"result\":{\"actor\":\"me\",\"body\":\" hi \","
            "\"id\":\"" +
                c->id + "\",\"issue_id\":\"KOR-1\",\"parent_id\":null,\"ts\":1700000000000}}\n");

  // Past the window the same key adds a second comment.
  clock_->advance(kIdempotencyWindowMs + 1);
  // The clock stands 86,400,001 ms after the first save, one past the window, so the entry for "k"
  // no longer answers and a new comment with its own id is written.
  auto later = store().save_comment("KOR-1", "again", std::nullopt, std::string("k"), session_);
  ASSERT_TRUE(later);
  EXPECT_NE(later->id, c->id);
  EXPECT_EQ(store().list_comments("KOR-1")->size(), 2u);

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
  // The id is checked for form and then for existence, and a key must hold 1 to 128 characters: an
  // empty one is refused and so is one of 129.
  for (const auto& k : cases) {
    auto r = store().save_comment(k.id, "x", std::nullopt, k.key, session_);
    ASSERT_FALSE(r) << k.id;
    EXPECT_EQ(r.error().text(), k.want);
  }
}

// ---- Labels and projects ---------------------------------------------------

TEST_F(StoreTest, LabelAndProjectUpdatesKeepPlaceAndUnknownIdsWriteNothing) {
  auto a = store().save_label(std::nullopt, "A", std::string("#112233"));
  auto b = store().save_label(std::nullopt, "B", std::nullopt);
  ASSERT_TRUE(a && b);
  // An update by id trims the new name and leaves the color alone when none is passed; only a new
  // label gets the default color.
  auto renamed = store().save_label(a->id, " Alpha ", std::nullopt);
  ASSERT_TRUE(renamed);
  EXPECT_EQ(*renamed, (Label{a->id, "Alpha", "#112233"}));  // color kept without one

  auto p = store().save_project(std::nullopt, "P", std::nullopt);
  auto q = store().save_project(std::nullopt, "Q", std::string("QQ"));
  ASSERT_TRUE(p && q);
  EXPECT_EQ(p->key, std::nullopt);
  // A project key is trimmed like a name, so " K1 " is stored as "K1".
  auto keyed = store().save_project(p->id, "P2", std::string(" K1 "));
  ASSERT_TRUE(keyed);
  EXPECT_EQ(*keyed, (Project{p->id, "P2", std::string("K1"), false}));
  auto meta = store().read_meta();
  ASSERT_TRUE(meta);
  // Updates change the entry where it stands: the renamed label and project are still first, and
  // the second project is untouched.
  EXPECT_EQ(meta->labels[0].name, "Alpha");
  EXPECT_EQ(meta->projects[0].id, p->id);
  EXPECT_EQ(meta->projects[1], *q);

  // Taken before the refused calls, so the comparison after them shows that none of them rewrote
  // meta.json.
  const std::string before = slurp(at("meta.json"));
  EXPECT_EQ(store().save_label(std::string("lbl_x"), "n", std::nullopt).error().kind,
            StoreErrorKind::NotFound);
  EXPECT_EQ(store().save_project(std::string("prj_x"), "n", std::nullopt).error().kind,
            StoreErrorKind::NotFound);
  // The name test for a new label ignores case: "b" collides with the existing "B".
  EXPECT_EQ(store().save_label(std::nullopt, "b", std::nullopt).error().kind,
            StoreErrorKind::Invalid);
  EXPECT_EQ(slurp(at("meta.json")), before);

  // A name counts characters, not bytes, after trimming.
  std::string wide;
  // Each "é" takes two bytes in UTF-8, so the accepted name has 50 characters in 100 bytes and one
  // more character is refused. The ideographic space U+3000 in front is trimmed and doesn't count.
  for (int i = 0; i < 50; ++i) wide += "é";
  EXPECT_TRUE(store().save_label(std::nullopt, "\u3000" + wide + " ", std::nullopt));
  EXPECT_FALSE(store().save_label(std::nullopt, wide + "é", std::nullopt));
}

// ---- Archiving ---------------------------------------------------------------

TEST_F(StoreTest, ArchiveWithoutRevisionAndItsHistoryLine) {
  create("One");
  clock_->advance(7);
  // Without an expected revision no conflict check applies. The session has no connection, which
  // the history line records as null.
  auto r = store().set_archived("KOR-1", std::nullopt, true, Session{"bot", std::nullopt});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->revision, 2u);
  EXPECT_EQ(r->updated_at, kStart + 7);
  auto h = store().list_history("KOR-1");
  ASSERT_TRUE(h);
  // One line from the creation and one from the archiving; a save adds a line for each field it
  // changed.
  ASSERT_EQ(h->size(), 2u);
  EXPECT_THAT(slurp(at("issues/ISSUE-1.history.jsonl")),
              HasSubstr("{\"ts\":1700000000007,\"actor\":\"bot\",\"connection\":null,"
                        "\"field\":\"archived\",\"from\":false,\"to\":true}\n"));
  EXPECT_EQ(*store().get_issue("KOR-1"), *r);
  EXPECT_EQ(store().set_archived("KOR-01", 1, true, session_).error().text(),
            "\"KOR-01\" isn't an issue id (KOR-<n>).");
}

// ---- Listing -------------------------------------------------------------------

TEST_F(StoreTest, PageEndsAndCursorForms) {
  // The clock doesn't move between the creates, so updated_at is equal throughout and the order
  // falls to the number, highest first.
  for (int i = 0; i < 5; ++i) create("n" + std::to_string(i));  // one update time
  auto page = [&](std::optional<std::string> cursor, uint64_t limit) {
    auto r = store().list_issues({}, cursor, limit);
    EXPECT_TRUE(r) << r.error().text();
    std::vector<uint64_t> out;
    for (const auto& s : r->issues) out.push_back(s.number);
    return std::make_pair(out, r->next_cursor);
  };
  using V = std::vector<uint64_t>;
  // Five issues with a limit of five fill the page exactly, and no cursor is given because nothing
  // follows.
  auto [all, none] = page(std::nullopt, 5);
  EXPECT_EQ(all, (V{5, 4, 3, 2, 1}));
  EXPECT_FALSE(none);
  // Four of five issues (5, 4, 3, 2) leave one over, so this page has a cursor, and the page it
  // leads to holds only number 1 and ends the listing.
  auto [four, cursor] = page(std::nullopt, 4);
  ASSERT_TRUE(cursor);
  auto [last, end] = page(cursor, 4);
  EXPECT_EQ(last, V{1});
  EXPECT_FALSE(end);

  // A cursor between two equal times resumes at the lower number; every
  // accepted shape of the cursor's JSON reads the same.
  const std::string forms[] = {
      R"({"sort":"updated_desc","after":{"updated_at":1700000000000,"number":3}})",
      R"({"after":{"number":3,"updated_at":1700000000000},"x":[1],"sort":"updated_desc"})",
      R"(["updated_desc",[1700000000000,3]])",
      " {\"sort\":\"updated_desc\",\"after\":[1700000000000,3]}\n",
  };
  // Each form means "after number 3 at that time", which leaves 2 and 1. Member order, an unknown
  // member, outer white space and arrays in place of objects make no difference.
  for (const auto& f : forms) {
    EXPECT_EQ(page(text::base64url_encode(f), 50).first, (V{2, 1})) << f;
  }
  const std::string bad[] = {
      R"(["updated_desc",[1700000000000,3],1])",
      R"({"sort":"updated_desc"})",
      R"({"sort":"updated_desc","after":{"updated_at":1700000000000}})",
      R"({"sort":"updated_desc","after":{"updated_at":1.5,"number":3}})",
      R"({"sort":"Updated_desc","after":[1,3]})",
      R"({"sort":"updated_desc","after":[1,-3]})",
      R"({"sort":"updated_desc","after":[1,3],"after":[1,3]})",
  };
  // Refused in turn: an extra array element, a missing `after`, a missing number, a fractional
  // time, a sort name in the wrong case, a negative number and a repeated member. One text answers
  // them all, so a caller can't tell the reasons apart.
  for (const auto& b : bad) {
    auto r = store().list_issues({}, text::base64url_encode(b), std::nullopt);
    ASSERT_FALSE(r) << b;
    EXPECT_EQ(r.error().text(), "That cursor isn't one list_issues returned.");
  }
  // Non-zero unused bits in the last character.
  std::string good = text::base64url_encode(forms[0]);
  // An unpadded last group of three characters carries 18 bits for two bytes, which leaves two
  // bits unused. Here it ends in '0' (value 52, binary 110100); '1' is 53 and sets an unused bit.
  // Accepting it would give one cursor several spellings.
  ASSERT_EQ(good.size() % 4, 3u);
  ASSERT_EQ(good.back(), '0');
  good.back() = '1';
  EXPECT_FALSE(store().list_issues({}, good, std::nullopt));
}

// An empty filter text is a value to match, not a missing filter. Issue "b" has no assignee, and a
// null field doesn't equal "", so nothing passes. Search is different: it lower-cases the text,
// looks into titles, and compares the id as a whole.
TEST_F(StoreTest, ListingFiltersNeverPassNullFields) {
  create("a", {.assignee = Clearable(std::string("me"))});
  create("b");
  auto n = [&](IssueFilter f) { return store().list_issues(f, std::nullopt, 50)->issues.size(); };
  EXPECT_EQ(n({.assignee = ""}), 0u);
  EXPECT_EQ(n({.project = ""}), 0u);
  EXPECT_EQ(n({.label = ""}), 0u);
  EXPECT_EQ(n({.text = "B"}), 1u);
  EXPECT_EQ(n({.text = "kor-"}), 0u);  // the id must match whole
  EXPECT_EQ(n({.text = "KOR-2 "}), 1u);
}

// ---- Connections -----------------------------------------------------------

TEST_F(StoreTest, ConnectionRecordShapes) {
  // Replaces the file and reduces the outcome to a word: the debug text up to its "(", so
  // Corrupt("...") becomes Corrupt. ConnectionRevoked has no parenthesis; find then gives npos and
  // substr keeps the whole text.
  auto kind = [&](const std::string& file) {
    spit(at("connections.json"), file);
    auto r = store().check_connection("c");
    return r ? std::string("ok") : r.error().debug().substr(0, r.error().debug().find('('));
  };
  // The array form lists id, created_at, label, actor, revoked_at and scope in that order, and the
  // last two may be left out. A revocation time of -1 still revokes. The created_at of
  // 9223372036854775808 is one above the int64 maximum, so it is damage rather than a wrapped
  // value.
  struct Case {
    std::string file;
    std::string want;
  } cases[] = {
      {R"({"c":["c",1,"L","me",null,["r","/w"]]})", "ok"},
      {R"({"c":["c",1,"L","me",-1]})", "ConnectionRevoked"},
      {R"({"c":{"id":"c","created_at":1,"label":"L","actor":"me","actor":"me"}})", "Corrupt"},
      {R"({"c":{"id":"c","created_at":1.0,"label":"L","actor":"me"}})", "Corrupt"},
      {R"({"c":{"id":"c","created_at":1,"label":"L","actor":"me",
           "scope":{"repo":"r","folder":"/w","main":1}}})",
       "Corrupt"},
      {R"({"c":{"id":"c","created_at":1,"label":"L","actor":"me","scope":{"repo":"r"}}})",
       "Corrupt"},
      {R"({"c":{"id":"c","created_at":1,"label":"L","actor":"me","scope":null}})", "ok"},
      {R"({"c":{"id":"c","created_at":9223372036854775808,"label":"L","actor":"me"}})", "Corrupt"},
      {" \t\r\n{\"c\":[\"c\",1,\"L\",\"me\"]} \n", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(kind(c.file), c.want) << c.file;
  spit(at("connections.json"), R"({"c":{"label":"L","actor":"me"}})");
  EXPECT_THAT(store().check_connection("c").error().text(),
              StartsWith("a task file is damaged: connections.json: missing field `id`"));
  spit(at("connections.json"), R"({"c":["c",1,"L","me",null,["r","/w"]]})");
  // The scope's array holds only the repository and folder; the prefix and the flag after them
  // take their defaults.
  EXPECT_EQ(*store().claim_scope("c"), (ClaimScope{"r", "/w", "", false}));
}

// ---- Claims ------------------------------------------------------------------

class ClaimFlows : public StoreTest {
 protected:
  // Connections "a" and "b" are two working trees of one repository, with "a" working below the
  // prefix pkg/. Connection "q" belongs to another repository, so its claims must not meet theirs.
  void SetUp() override {
    StoreTest::SetUp();
    spit(at("connections.json"), R"({
      "a": {"id": "a", "created_at": 1, "label": "a", "actor": "me",
            "scope": {"repo": "r", "folder": "/w/a", "prefix": "pkg/"}},
      "b": {"id": "b", "created_at": 1, "label": "b", "actor": "me",
            "scope": {"repo": "r", "folder": "/w/b"}},
      "q": {"id": "q", "created_at": 1, "label": "q", "actor": "me",
            "scope": {"repo": "other", "folder": "/w/q"}}
    })");
  }
};

TEST_F(ClaimFlows, PrefixReleaseAndForeignForms) {
  // A relative path goes through the connection's prefix, so "x.rs" becomes pkg/x.rs. An absolute
  // path is taken relative to the folder /w/a and gets no prefix, which gives "docs".
  ASSERT_TRUE(store().claim("a", {"x.rs", "/w/a/docs"}, "i"));
  auto list = store().list_claims();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].path, "pkg/x.rs");
  EXPECT_EQ((*list)[1].path, "docs");
  EXPECT_EQ((*list)[1].agent, "a");
  // A release by relative path goes through the prefix too, and only touches
  // the caller's working tree.
  ASSERT_TRUE(store().claim("b", {"pkg/x.rs"}, ""));
  // The trailing slash is dropped and the prefix added, so "x.rs/" names pkg/x.rs. Tree "b" has
  // claimed the same path, but only the claim of "a" goes: three claims become two.
  EXPECT_EQ(*store().release("a", std::vector<std::string>{"x.rs/"}), 1u);
  EXPECT_EQ(store().list_claims()->size(), 2u);
  auto bad = store().release("a", std::vector<std::string>{"ok", "/w/b/x"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "That path is outside your working tree.");

  // The array form of a claim, written by another writer, reads back.
  spit(
      at("claims.json"),
      R"([["src","", "r","/w/b","b",null,true,5],)"
      R"({"at":6,"inferred":false,"agent":"b","folder":"/w/b","repo":"r","intent":"","path":"lib","zz":1}])");
  auto foreign = store().list_claims();
  ASSERT_TRUE(foreign) << foreign.error().text();
  ASSERT_EQ(foreign->size(), 2u);
  // The array form gives the members in order, with null for an absent one; the ninth member, not
  // in the array, defaults to false.
  EXPECT_EQ((*foreign)[0], (Claim{"src", "", "r", "/w/b", "b", std::nullopt, true, 5, false}));
  EXPECT_EQ((*foreign)[1].path, "lib");
  auto o = store().claim("a", {"/w/a/src/m.rs"}, "");
  ASSERT_TRUE(o);
  ASSERT_EQ(o->size(), 1u);
  // The claim of "b" on src covers what lies below it, so src/m.rs overlaps, and the deeper path
  // is the one reported. Its claim on lib has nothing in common with the new path and stays out.
  EXPECT_EQ((*o)[0], (Overlap{"r", "/w/a", "/w/b", "a", "b", {"src/m.rs"}}));
  EXPECT_TRUE(store().claim("q", {"src"}, "")->empty());  // another repository
  // Releasing every claim leaves an empty list, written as such.
  for (const char* c : {"a", "b", "q"}) ASSERT_TRUE(store().release(c, std::nullopt));
  EXPECT_EQ(slurp(at("claims.json")), "[]");

  spit(at("claims.json"), R"([{"path":"a","intent":"","repo":"r","folder":"/w/b","agent":"b",
      "inferred":false,"at":1,"path":"b"}])");
  auto twice = store().list_claims();
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().kind, StoreErrorKind::Corrupt);
  EXPECT_THAT(twice.error().message, HasSubstr("duplicate field `path`"));
}

// Claims from several threads at once: each one is kept.
TEST_F(ClaimFlows, ConcurrentClaimsLoseNothing) {
  // Four threads making six claims each must end as 24 entries.
  constexpr int kThreads = 4;
  constexpr int kEach = 6;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.push_back(sys::start_thread("claimer", [&, t] {
      // Odd threads claim as "a" and even ones as "b", and each path holds the thread and round
      // numbers, so no claim can replace another by being equal.
      const char* conn = t % 2 ? "a" : "b";
      for (int i = 0; i < kEach; ++i) {
        std::string p = "t" + std::to_string(t) + "/" + std::to_string(i);
        // A claim reads the list and writes it back whole. Unless that pair is done under one
        // lock, two threads could start from the same list and the later write would drop the
        // other's claim. Failures are counted here and asserted after the join.
        if (!store().claim(conn, {p}, "")) ++failures;
      }
    }));
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto list = store().list_claims();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), static_cast<size_t>(kThreads * kEach));
}

TEST_F(StoreTest, ConcurrentCommentsStayWholeLines) {
  create("One");
  constexpr int kThreads = 4;
  constexpr int kEach = 10;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.push_back(sys::start_thread("commenter", [&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Each thread writes 3,000 copies of its own letter. A line broken up by another writer
        // would fail to parse and be skipped on reading, so the count of 40 below would come out
        // short.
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

// ---- Opening -------------------------------------------------------------------

TEST(StoreOpening, FolderThatCantBeMadeIsIo) {
  korvat::testing::TempDir tmp;
  // A regular file stands where a parent folder is needed, so the task folder can't be created.
  spit(tmp.path() + "/file", "x");
  auto s = Store::open(tmp.path() + "/file/tasks");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, StoreErrorKind::Io);
  ASSERT_EQ(::mkdir((tmp.path() + "/t").c_str(), 0777), 0);
  spit(tmp.path() + "/t/issues", "not a folder");
  auto t = Store::open(tmp.path() + "/t");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind, StoreErrorKind::Io);
  // open prepares the issues folder before it looks at meta.json, so the failure there leaves no
  // half-made store behind.
  EXPECT_FALSE(exists(tmp.path() + "/t/meta.json"));
}

}  // namespace
}  // namespace korvat::store::test
