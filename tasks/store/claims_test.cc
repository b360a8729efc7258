/*
 * Covers claims at three levels: path rules and overlaps as plain functions, Store calls against a
 * claims.json in the test's directory, and several threads claiming at once. The store fixtures
 * first write a connections.json, since a claim gets its repository, folder and prefix from the
 * connection named in the call. Tests then read back both the returned values and the file's text,
 * which shows that refused calls leave it alone. Some write claims.json directly, to bring in
 * shapes and sizes that Store::claim wouldn't produce.
 */
#include "tasks/store/claims.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/sys/thread.h"
#include "tasks/store/store_test_support.h"

namespace korvat::store::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Runs the two steps in the order Store::claim uses. Failures come back as "! " and the message,
// so one table can hold accepted and refused paths.
std::string resolve(const std::string& path, const ClaimScope& scope) {
  auto t = claims::check_path_text(path);
  if (!t) return "! " + t.error().text();
  auto r = claims::resolve_claim_path(*t, scope);
  return r ? *r : "! " + r.error().text();
}

// The scopes differ in one point each: no prefix, a prefix with mixed separators, and a folder
// with a drive. In the last, "c:" is refused where "C:" passes, as names are compared by case.
TEST(ClaimPaths, RulesInOrder) {
  const ClaimScope tree{"r", "/work/tree", "", false};
  const ClaimScope web{"r", "/work/tree", "\\web/app/", false};
  const ClaimScope win{"r", "C:\\work\\tree", "", false};
  std::string wide512, wide513;
  // "é" takes two bytes in UTF-8, so 512 of them pass only if the limit counts characters and not
  // bytes.
  for (int i = 0; i < 512; ++i) wide512 += "é";
  wide513 = wide512 + "é";
  struct Case {
    std::string path;
    const ClaimScope& scope;
    std::string want;
  } cases[] = {
      {" src\\app.rs\t", tree, "src/app.rs"},
      {"./src//lib.rs", tree, "src/lib.rs"},
      {"index.ts", web, "web/app/index.ts"},
      {".", web, "web/app"},
      {".", tree, "! Claim files or folders, not the whole working tree."},
      {"/work/tree/src", tree, "src"},
      {"/work/tree", tree, "! Claim files or folders, not the whole working tree."},
      {"/work/tree/", tree, "! Claim files or folders, not the whole working tree."},
      {"/work/tree/../x", tree,
       "! Paths can't use `..`: give a file outside your folder by its absolute path."},
      {"../x", tree,
       "! Paths can't use `..`: give a file outside your folder by its absolute path."},
      {"/work/other/x", tree, "! That path is outside your working tree."},
      {"/work/treeX/a", tree, "! That path is outside your working tree."},
      {"C:/x", tree, "! That path is outside your working tree."},
      {"C:\\work\\tree\\src\\a.rs", win, "src/a.rs"},
      {"//?/C:/work/tree/src/a.rs", win, "src/a.rs"},
      {"c:/work/tree/src", win, "! That path is outside your working tree."},
      {"//?/C:/work/tree/a", win, "a"},
      {"src/*.rs", tree, "! Claim files or a folder, not a pattern: `*` and `?` aren't allowed."},
      {"src/a?.rs", tree, "! Claim files or a folder, not a pattern: `*` and `?` aren't allowed."},
      {"  \u00a0", tree, "! A path is empty."},
      {"a\tb", tree, "! A path has a control character."},
      {"a\u0085b", tree, "! A path has a control character."},
      {wide512, tree, wide512},
      {wide513, tree, "! Paths are at most 512 characters."},
      {std::string(300, 'a'), ClaimScope{"r", "/w", std::string(300, 'p'), false},
       "! Paths are at most 512 characters."},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve(c.path, c.scope), c.want) << c.path;
  // Both spellings of a network share must give the same names, or a folder stored in one form
  // wouldn't contain paths given in the other.
  EXPECT_THAT(claims::normalize_segments("//?/UNC/host/share"), ElementsAre("host", "share"));
  EXPECT_EQ(claims::normalize_segments("//host/share"),
            claims::normalize_segments("//?/UNC/host/share"));
}

TEST(ClaimPaths, WithinAndAgentNames) {
  EXPECT_TRUE(claims::path_within("src", "src/a.rs"));
  // The final slash is ignored on both sides, so the outer path may even be the longer text.
  EXPECT_TRUE(claims::path_within("src/", "src"));
  EXPECT_FALSE(claims::path_within("src", "srcx"));
  // An empty outer path contains nothing; it doesn't stand for the whole tree.
  EXPECT_FALSE(claims::path_within("", "src"));
  EXPECT_FALSE(claims::path_within("src/a.rs", "src"));
  EXPECT_EQ(claims::agent_name("/work/trees/fix-login/"), "fix-login");
  // "." is dropped while splitting, so the name before it is used, whereas ".." can't name a tree
  // and returns the folder whole.
  EXPECT_EQ(claims::agent_name("/work/trees/fix-login/."), "fix-login");
  EXPECT_EQ(claims::agent_name("/"), "/");
  EXPECT_EQ(claims::agent_name(""), "");
  EXPECT_EQ(claims::agent_name("/w/.."), "/w/..");
}

// Claim is filled by position, with path and intent ahead of repo and folder; this helper takes
// repo and folder first, and the calls below rely on that order.
Claim claim_of(std::string repo, std::string folder, std::string path, std::string agent = "") {
  return Claim{std::move(path),
               "",
               std::move(repo),
               std::move(folder),
               std::move(agent),
               std::nullopt,
               false,
               0,
               false};
}

TEST(ClaimOverlaps, PairsOfWorkingTrees) {
  using V = std::vector<Claim>;
  // Keeps only the path lists, one for each pair of trees, so the cases below needn't spell out
  // folders and agents.
  auto paths = [](const V& claims) {
    std::vector<std::vector<std::string>> out;
    for (const auto& o : claims::overlaps(claims)) out.push_back(o.paths);
    return out;
  };
  using P = std::vector<std::vector<std::string>>;
  EXPECT_EQ(paths({claim_of("r", "/w/x", "src"), claim_of("r", "/w/y", "src/a.rs")}),
            (P{{"src/a.rs"}}));
  EXPECT_EQ(paths({claim_of("r", "/w/x", "src"), claim_of("r", "/w/y", "src")}), (P{{"src"}}));
  EXPECT_EQ(paths({claim_of("r", "/w/x", "src"), claim_of("r", "/w/y", "srcx")}), P{});
  // Equal paths in different repositories are different files, and in the next case one tree can't
  // overlap with itself.
  EXPECT_EQ(paths({claim_of("r", "/w/x", "src"), claim_of("q", "/w/y", "src")}), P{});
  EXPECT_EQ(paths({claim_of("r", "/w/x", "src"), claim_of("r", "/w/x", "src")}), P{});
  // The deeper path as stored; repeats (trailing "/" ignored) dropped; sorted.
  EXPECT_EQ(paths({claim_of("r", "/w/x", "src/b/"), claim_of("r", "/w/x", "src/a"),
                   claim_of("r", "/w/y", "src"), claim_of("r", "/w/y", "src/b")}),
            (P{{"src/a", "src/b/"}}));

  // The input is out of order on purpose: repository "a" must come first, and within each pair the
  // lower folder with its own agent.
  auto o = claims::overlaps({claim_of("r", "/w/b", "src", "b"), claim_of("r", "/w/a", "src", "a"),
                             claim_of("a", "/w/z", "x", "z"), claim_of("a", "/w/y", "x", "y")});
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o[0], (Overlap{"a", "/w/y", "/w/z", "y", "z", {"x"}}));
  EXPECT_EQ(o[1], (Overlap{"r", "/w/a", "/w/b", "a", "b", {"src"}}));
}

// Connections c1 and c2 are two sessions of one working tree, the second with a prefix and the
// main flag, and c3 is another tree of the same repository. "gone" is revoked and "plain" has no
// scope, for the refusals.
class ClaimsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    spit(at("connections.json"), R"({
      "c1": {"id": "c1", "created_at": 1, "label": "one", "actor": "me",
             "scope": {"repo": "r", "folder": "/work/tree"}},
      "c2": {"id": "c2", "created_at": 1, "label": "two", "actor": "me",
             "scope": {"repo": "r", "folder": "/work/tree", "prefix": "web", "main": true}},
      "c3": {"id": "c3", "created_at": 1, "label": "three", "actor": "bot",
             "scope": {"repo": "r", "folder": "/work/other"}},
      "gone": {"id": "gone", "created_at": 1, "label": "x", "actor": "me", "revoked_at": 3},
      "plain": {"id": "plain", "created_at": 1, "label": "x", "actor": "me"}
    })");
  }

  // Reports a failed read but returns an empty list, so the calling test goes on to its own
  // checks.
  std::vector<Claim> claims() {
    auto l = store().list_claims();
    EXPECT_TRUE(l) << l.error().text();
    return l ? *l : std::vector<Claim>{};
  }

  std::vector<std::string> paths_of(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& c : claims()) {
      if (c.folder == folder) out.push_back(c.path);
    }
    return out;
  }
};

TEST_F(ClaimsTest, FirstClaimWritesTheFile) {
  EXPECT_TRUE(claims().empty());
  // Releasing from a missing file succeeds with 0 and must not create it.
  EXPECT_EQ(*store().release("c1", std::nullopt), 0u);
  EXPECT_FALSE(exists(at("claims.json")));
  // One entry is expected: the second "src" refreshes the claim the first one added, and the
  // intent loses its outer spaces.
  auto o = store().claim("c1", {"src", "src"}, "  refactor  ");
  ASSERT_TRUE(o) << o.error().text();
  EXPECT_TRUE(o->empty());
  // Comparing the whole text fixes the field order, the indentation and the null or boolean forms
  // that other readers of the file meet.
  EXPECT_EQ(slurp(at("claims.json")), R"([
  {
    "path": "src",
    "intent": "refactor",
    "repo": "r",
    "folder": "/work/tree",
    "agent": "tree",
    "connection": "c1",
    "inferred": false,
    "at": 1700000000000,
    "main": false
  }
])");
  EXPECT_EQ(mode_of(at("claims.json")), 0600u);
  EXPECT_TRUE(exists(at("locks/claims.lock")));
}

TEST_F(ClaimsTest, ClaimRefusals) {
  // The fifty get distinct names below, "a0" to "a49", and so become fifty claims. The 51 stay
  // equal, which shows that the count is taken before repeats are merged.
  std::vector<std::string> fifty(50, "a"), fiftyone(51, "a");
  for (int i = 0; i < 50; ++i) fifty[static_cast<size_t>(i)] += std::to_string(i);
  struct Case {
    std::string connection;
    std::vector<std::string> paths;
    std::string intent;
    std::string want;
  } cases[] = {
      {"c1", fifty, "", ""},
      {"c1", {}, "", "Claim 1–50 paths at a time."},
      {"c1", fiftyone, "", "Claim 1–50 paths at a time."},
      {"c1", {"a"}, std::string(500, 'i') + " ", "The intent is at most 500 characters."},
      {"c1",
       {"ok", "a*"},
       "",
       "Claim files or a folder, not a pattern: `*` and `?` aren't allowed."},
      {"gone", {"a"}, "", "this connection was revoked; the session's task access has ended"},
      {"nobody", {"a"}, "", "this connection was revoked; the session's task access has ended"},
      {"plain",
       {"a"},
       "",
       "This session isn't in a git working tree, so it has no files to claim."},
  };
  for (const auto& c : cases) {
    auto r = store().claim(c.connection, c.paths, c.intent);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.want;
      EXPECT_EQ(r.error().text(), c.want);
    }
  }
  // "ok" came in the same call as "a*" and isn't here either, as one bad path refuses the whole
  // call.
  EXPECT_EQ(claims().size(), 50u);  // refusals wrote nothing
  // The connection is revoked, yet the message is about the count, because release checks that
  // before it looks up the scope.
  auto many = store().release("gone", std::vector<std::string>(51, "a"));
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().text(), "Release at most 50 paths at a time.");
}

TEST_F(ClaimsTest, RefreshOverlapAndRelease) {
  ASSERT_TRUE(store().claim("c1", {"src", "lib", "srcx"}, "first"));
  clock_->advance(5);
  auto o = store().claim("c3", {"src/a.rs"}, "other tree");
  ASSERT_TRUE(o);
  ASSERT_EQ(o->size(), 1u);
  // The caller c3 comes first here only because "/work/other" sorts before "/work/tree", not
  // because it made the call.
  EXPECT_EQ((*o)[0], (Overlap{"r", "/work/other", "/work/tree", "other", "tree", {"src/a.rs"}}));

  // Another session of the same tree refreshes in place.
  clock_->advance(5);
  // c2 has the prefix "web", but an absolute path bypasses it and resolves to "src", the claim c1
  // made.
  auto again = store().claim("c2", {"/work/tree/src"}, "second");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 1u);
  auto list = claims();
  // Three claims of the first tree and one of the other: the refresh changed "src" in place and
  // added none.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].path, "src");
  EXPECT_EQ(list[0].intent, "second");
  EXPECT_EQ(list[0].connection, "c2");
  // The clock moved by 5 twice since the first claim, so the refreshed time is the start plus 10.
  EXPECT_EQ(list[0].at, kStart + 10);
  EXPECT_TRUE(list[0].main);
  EXPECT_EQ(list[3].folder, "/work/other");

  ASSERT_TRUE(store().claim("c1", {"src/a.rs"}, ""));
  // c2 may release what c1 claimed, since ownership goes by working tree and not by session.
  auto released = store().release("c2", std::vector<std::string>{"/work/tree/src"});
  ASSERT_TRUE(released);
  EXPECT_EQ(*released, 2u);  // src and src/a.rs, not srcx or lib
  EXPECT_EQ(paths_of("/work/tree"), (std::vector<std::string>{"lib", "srcx"}));
  EXPECT_EQ(paths_of("/work/other"), (std::vector<std::string>{"src/a.rs"}));
  std::string before = slurp(at("claims.json"));
  // An empty list releases nothing, unlike the missing list below, which releases the whole tree.
  EXPECT_EQ(*store().release("c1", std::vector<std::string>{}), 0u);
  // "lib/a" lies below the claimed "lib", and a release reaches downwards only.
  EXPECT_EQ(*store().release("c1", std::vector<std::string>{"lib/a"}), 0u);
  EXPECT_EQ(slurp(at("claims.json")), before);
  EXPECT_EQ(*store().release("c1", std::nullopt), 2u);
  EXPECT_EQ(claims().size(), 1u);
}

TEST_F(ClaimsTest, ForeignShapesAreRefreshedByTheirPath) {
  // Shapes Store::claim wouldn't write itself: a final slash, and the same path twice in one tree.
  std::vector<Claim> file = {
      Claim{"src/", "old", "r", "/work/tree", "tree", std::nullopt, true, 1, false},
      Claim{"docs", "a", "r", "/work/tree", "tree", std::nullopt, false, 1, false},
      Claim{"docs", "b", "r", "/work/tree", "tree", std::nullopt, false, 2, false},
  };
  ASSERT_TRUE(claims::write_claims(at("claims.json"), file));
  ASSERT_TRUE(store().claim("c1", {"src", "docs"}, "new"));
  auto list = claims();
  ASSERT_EQ(list.size(), 3u);
  // The stored spelling survives a refresh, so the slash is still there.
  EXPECT_EQ(list[0].path, "src/");
  EXPECT_EQ(list[0].intent, "new");
  EXPECT_FALSE(list[0].inferred);
  // Of the two "docs" entries only the later is refreshed; the earlier keeps its old intent.
  EXPECT_EQ(list[1].intent, "a");
  EXPECT_EQ(list[2].intent, "new");
}

// Times fall as the number rises (1000 - i), so p499 is the oldest claim. The second tree has 600
// claims, above the limit, to show that only the caller's tree is trimmed.
TEST_F(ClaimsTest, EvictionKeepsFiveHundredPerTree) {
  auto fill = [&](bool with_inferred) {
    std::vector<Claim> file;
    for (int i = 0; i < 500; ++i) {
      bool inferred = with_inferred && (i == 7 || i == 9);
      file.push_back(Claim{"p" + std::to_string(i), "", "r", "/work/tree", "tree", std::nullopt,
                           inferred, 1000 - i, false});
    }
    for (int i = 0; i < 600; ++i) {
      file.push_back(Claim{"q" + std::to_string(i), "", "r", "/work/other", "other", std::nullopt,
                           false, 0, false});
    }
    ASSERT_TRUE(claims::write_claims(at("claims.json"), file));
  };
  fill(true);
  // This makes 501 claims, so one must go. The inferred p9 goes although p499 is far older, and p7
  // stays because its time, 993, is later than p9's 991.
  ASSERT_TRUE(store().claim("c1", {"new"}, ""));
  auto tree = paths_of("/work/tree");
  EXPECT_EQ(tree.size(), 500u);
  EXPECT_EQ(std::count(tree.begin(), tree.end(), "p9"), 0);  // inferred, oldest of those
  EXPECT_EQ(std::count(tree.begin(), tree.end(), "p7"), 1);
  EXPECT_EQ(paths_of("/work/other").size(), 600u);

  fill(false);
  // Now 502 explicit claims, so age alone decides and the two oldest, p499 and p498, go.
  ASSERT_TRUE(store().claim("c1", {"new1", "new2"}, ""));
  tree = paths_of("/work/tree");
  EXPECT_EQ(tree.size(), 500u);
  EXPECT_EQ(std::count(tree.begin(), tree.end(), "p499"), 0);
  EXPECT_EQ(std::count(tree.begin(), tree.end(), "p498"), 0);
  EXPECT_EQ(std::count(tree.begin(), tree.end(), "p497"), 1);
}

TEST_F(ClaimsTest, DamagedOrUnreadableClaimsFileIsNeverReplaced) {
  // Valid JSON of the wrong shape: a numeric path is damage to report, not an empty list to start
  // from.
  spit(at("claims.json"), "[{\"path\": 1}]");
  auto damaged = store().claim("c1", {"a"}, "");
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().kind, StoreErrorKind::Corrupt);
  EXPECT_THAT(damaged.error().message, ::testing::StartsWith("claims.json: "));
  EXPECT_EQ(slurp(at("claims.json")), "[{\"path\": 1}]");

  ::unlink(at("claims.json").c_str());
  // A link to itself can't be opened but does exist, so it must give an Io error and not pass for
  // a missing file.
  ASSERT_EQ(::symlink("claims.json", at("claims.json").c_str()), 0);  // a loop
  for (auto kind :
       {store().claim("c1", {"a"}, "").error().kind,
        store().release("c1", std::nullopt).error().kind, store().list_claims().error().kind}) {
    EXPECT_EQ(kind, StoreErrorKind::Io);
  }
  char buf[64] = {};
  // readlink succeeds only on a link, so the loop is still there and wasn't replaced by a new
  // file.
  EXPECT_GT(::readlink(at("claims.json").c_str(), buf, sizeof buf - 1), 0);
}

// Two trees of repository "r", one with the prefix "pkg/", and a third tree in another repository.
class ClaimFlows : public StoreTest {
 protected:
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
  // The relative path gains the prefix, while the absolute one is taken from the tree's root.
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
  // "x.rs/" becomes "pkg/x.rs" and removes one claim. The other tree holds the same path and keeps
  // it, so two of three claims remain.
  EXPECT_EQ(*store().release("a", std::vector<std::string>{"x.rs/"}), 1u);
  EXPECT_EQ(store().list_claims()->size(), 2u);
  // The second path lies in b's tree, so the call is refused as a whole, valid first path
  // included.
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
  // The array form has no ninth element, and the missing `main` reads as false. The object form
  // below it has its keys in another order and an unknown one, "zz", which is ignored.
  EXPECT_EQ((*foreign)[0], (Claim{"src", "", "r", "/w/b", "b", std::nullopt, true, 5, false}));
  EXPECT_EQ((*foreign)[1].path, "lib");
  auto o = store().claim("a", {"/w/a/src/m.rs"}, "");
  ASSERT_TRUE(o);
  ASSERT_EQ(o->size(), 1u);
  // The claim read from the array form takes part in overlaps although it is inferred, and the
  // deeper path is reported.
  EXPECT_EQ((*o)[0], (Overlap{"r", "/w/a", "/w/b", "a", "b", {"src/m.rs"}}));
  EXPECT_TRUE(store().claim("q", {"src"}, "")->empty());  // another repository
  // Releasing every claim leaves an empty list, written as such.
  for (const char* c : {"a", "b", "q"}) ASSERT_TRUE(store().release(c, std::nullopt));
  // The file stays after its last claim is gone, holding an empty array.
  EXPECT_EQ(slurp(at("claims.json")), "[]");

  // "path" appears twice in one object; this has to be an error, not a silent choice of one value.
  spit(at("claims.json"), R"([{"path":"a","intent":"","repo":"r","folder":"/w/b","agent":"b",
      "inferred":false,"at":1,"path":"b"}])");
  auto twice = store().list_claims();
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().kind, StoreErrorKind::Corrupt);
  EXPECT_THAT(twice.error().message, HasSubstr("duplicate field `path`"));
}

// Claims from several threads at once: each one is kept.
TEST_F(ClaimFlows, ConcurrentClaimsLoseNothing) {
  constexpr int kThreads = 4;
  constexpr int kEach = 6;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.push_back(sys::start_thread("claimer", [&, t] {
      // Odd threads use "a" and even ones "b", so there is contention within a tree as well as
      // between trees.
      const char* conn = t % 2 ? "a" : "b";
      for (int i = 0; i < kEach; ++i) {
        // Thread and round number make each path unique; a repeated one would be merged as a
        // refresh and spoil the count.
        std::string p = "t" + std::to_string(t) + "/" + std::to_string(i);
        if (!store().claim(conn, {p}, "")) ++failures;
      }
    }));
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto list = store().list_claims();
  ASSERT_TRUE(list);
  // 4 threads with 6 claims each must leave 24; a write based on an outdated list would leave
  // fewer.
  EXPECT_EQ(list->size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace korvat::store::test
