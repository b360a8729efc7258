/*
 * Compares the JSON forms of store records with expected values, many of them as complete dumps,
 * so a renamed key or a lost wrapper fails. The records are built in memory, without a store or
 * files. Several tests feed one record through the same function with a different viewer or
 * connection, because that decides whether text appears plain or wrapped. The last tests cover the
 * filters that narrow projects, claims and overlaps.
 */
#include "tasks/mcp/values.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace korvat::mcp {
namespace {

using Json = nlohmann::json;

// The agent is the text after the folder's last slash, so "/w/a" gives "a"; it has to be taken
// before `folder` is moved from. Without a slash, npos + 1 wraps to 0 and the whole folder is
// used.
store::Claim claim(std::string folder, std::string path, std::string intent,
                   std::optional<std::string> connection = std::nullopt) {
  store::Claim c;
  c.path = std::move(path);
  c.intent = std::move(intent);
  c.repo = "r";
  c.agent = folder.substr(folder.rfind('/') + 1);
  c.folder = std::move(folder);
  c.connection = std::move(connection);
  c.at = 7;
  return c;
}

TEST(ValuesTest, WrapsWhatOthersWroteAndNothingElse) {
  store::Issue issue;
  issue.id = "KOR-1";
  issue.title = "Title an agent wrote";
  Json v = issue_value(issue);
  EXPECT_EQ(v["description"], (Json{{"untrusted", ""}}));
  EXPECT_EQ(v["title"], "Title an agent wrote");
  // nlohmann::json sorts object keys, so the first one is the alphabetically smallest, not the
  // first inserted.
  EXPECT_EQ(v.begin().key(), "archived");

  store::Comment c{"cmt_1", "KOR-1", 5, "me", "body", std::nullopt};
  EXPECT_EQ(comment_value(c).dump(),
            R"({"actor":"me","body":{"untrusted":"body"},"id":"cmt_1","issue_id":"KOR-1",)"
            R"("parent_id":null,"ts":5})");

  store::HistoryEntry h;
  h.actor = "me";
  h.field = "description";
  h.from = json::Value::make_string("old");
  h.to = json::Value::make_string("new");
  EXPECT_EQ(history_value({h}).dump(),
            R"([{"actor":"me","connection":null,"field":"description","from":"old",)"
            R"("to":"new","ts":0}])");
}

TEST(ValuesTest, RecentCommentsSkipTheOldest) {
  std::vector<store::Comment> comments(3);
  for (int i = 0; i < 3; ++i) comments[i].id = "c" + std::to_string(i);
  EXPECT_EQ(recent_comments_value(comments, 1).size(), 2u);
  EXPECT_EQ(recent_comments_value(comments, 1)[0]["id"], "c1");
  // Skipping 5 of 3 comments must give an empty array, not a read past the end.
  EXPECT_EQ(recent_comments_value(comments, 5), Json::array());
}

TEST(ValuesTest, ShowsOnlyTheCallersOwnClaimsPlainly) {
  auto own = claim("/w/a", "src", "fix", "conn-1");
  EXPECT_EQ(claim_value(own, true, "conn-1").dump(),
            R"({"at":7,"inferred":false,"intent":"fix","path":"src"})");
  // The same working tree isn't enough: a claim last made by another connection is wrapped too.
  auto refreshed = claim("/w/a", "src", "fix", "conn-2");
  EXPECT_EQ(claim_value(refreshed, true, "conn-1")["path"], (Json{{"untrusted", "src"}}));
  auto app_made = claim("/w/a", "src", "fix");
  app_made.inferred = true;
  EXPECT_EQ(claim_value(app_made, true, "conn-1")["intent"], (Json{{"untrusted", "fix"}}));
  // For another tree's claim the agent is added, since the reader needs to know whose it is.
  EXPECT_EQ(claim_value(own, false, "conn-1").dump(),
            R"({"agent":{"untrusted":"a"},"at":7,"inferred":false,)"
            R"("intent":{"untrusted":"fix"},"path":{"untrusted":"src"}})");
}

TEST(ValuesTest, OverlapsShowTheOtherSideAndItsIntents) {
  // Only "refactor" should come out for "src/a.rs": the second claim has no intent, "docs" doesn't
  // touch the path, and "mine" belongs to the viewer.
  std::vector<store::Claim> claims = {
      claim("/w/x", "src", "refactor"), claim("/w/x", "src/a.rs", ""),
      claim("/w/x", "docs", "write docs"), claim("/w/y", "src/a.rs", "mine")};
  store::Overlap o{"r", "/w/x", "/w/y", "x", "y", {"src/a.rs"}};
  EXPECT_EQ(overlap_value(o, "/w/y", claims).dump(),
            R"({"agent":{"untrusted":"x"},"intents":[{"untrusted":"refactor"}],)"
            R"("paths":[{"untrusted":"src/a.rs"}]})");
  EXPECT_EQ(overlap_value(o, "/w/x", claims)["agent"], (Json{{"untrusted", "y"}}));
  store::Overlap elsewhere{"r", "/w/p", "/w/q", "p", "q", {"src"}};
  // The list form drops the pair that doesn't name "/w/y"; the claim form keeps what it is given.
  EXPECT_EQ(list_overlaps_value({o, elsewhere}, "/w/y", claims).size(), 1u);
  EXPECT_EQ(claim_overlaps_value({o, elsewhere}, "/w/y", claims).size(), 2u);
}

TEST(ValuesTest, FiltersProjectsAndClaims) {
  std::vector<store::Project> projects = {{"p1", "A", std::nullopt, false}, {"p2", "B", "K", true}};
  EXPECT_EQ(unarchived_projects(projects, false).size(), 1u);
  EXPECT_EQ(unarchived_projects(projects, true), projects);
  auto other_repo = claim("/w/a", "src", "");
  other_repo.repo = "elsewhere";
  std::vector<store::Claim> claims = {claim("/w/a", "a", ""), other_repo, claim("/w/b", "b", "")};
  // The claim in "elsewhere" goes although its folder matches, because the repository decides
  // here.
  auto kept = same_repo_claims(claims, store::ClaimScope{"r", "/w/a", "", false});
  ASSERT_EQ(kept.size(), 2u);
  auto [mine, others] = split_claims(kept, "/w/a");
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].path, "a");
  ASSERT_EQ(others.size(), 1u);
  EXPECT_EQ(others[0].path, "b");
  EXPECT_EQ(statuses_value()[2].dump(),
            R"({"id":"in_progress","name":"In progress","type":"started"})");
}

}  // namespace
}  // namespace korvat::mcp
