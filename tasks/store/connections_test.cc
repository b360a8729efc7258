// Connections: checking one and the records of connections.json.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "tasks/store/store_test_support.h"

namespace korvat::store::test {
namespace {

using ::testing::StartsWith;

using Connections = StoreTest;

// Writes connections.json by hand in many forms and checks what check_connection and claim_scope
// make of it. Both tests reduce a result to "ok" or the part of the error's debug text before the
// first parenthesis, and compare that with a table. The file is replaced between calls on the same
// store, so each expectation also relies on the store reading it afresh. The first check must come
// before any write, since it needs the file to be missing.
TEST_F(Connections, ConnectionChecks) {
  auto kind = [&](const std::string& id) {
    auto r = store().check_connection(id);
    return r ? std::string("ok") : r.error().debug().substr(0, r.error().debug().find('('));
  };
  EXPECT_EQ(kind("c1"), "ConnectionRevoked");  // no file at all
  const std::string rec = R"({"id":"c1","created_at":1,"label":"L","actor":"me"})";
  // A revoked_at of 0 still revokes, because presence is tested and not the value, while null
  // counts as absent. Ids match by exact case. One bad record makes the whole file Corrupt, even
  // when the id asked for is a good one. In the last case the later, unrevoked c1 replaces the
  // revoked one.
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
  // The connection itself is valid here, but its record has no scope, so claim_scope fails with
  // its own message and not as revoked.
  auto scope = store().claim_scope("c1");
  ASSERT_FALSE(scope);
  EXPECT_EQ(scope.error().text(),
            "This session isn't in a git working tree, so it has no files to claim.");
  // The lookup goes by the map's key and doesn't compare it with the id inside the record. "alias"
  // is therefore found and returns id "real", while asking for "real" finds nothing.
  spit(at("connections.json"),
       R"({"alias":{"id":"real","created_at":1,"label":"L","actor":"bot",
           "scope":{"repo":"r","folder":"/w/a"}}})");
  auto c = store().check_connection("alias");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->id, "real");
  EXPECT_EQ(c->scope, (ClaimScope{"r", "/w/a", "", false}));
  EXPECT_EQ(store().claim_scope("real").error().kind, StoreErrorKind::ConnectionRevoked);
  spit(at("connections.json"), "{x");
  EXPECT_THAT(store().check_connection("c1").error().message, StartsWith("connections.json: "));
}

TEST_F(Connections, ConnectionRecordShapes) {
  auto kind = [&](const std::string& file) {
    spit(at("connections.json"), file);
    auto r = store().check_connection("c");
    return r ? std::string("ok") : r.error().debug().substr(0, r.error().debug().find('('));
  };
  // Records may also be arrays, with revoked_at in fifth place and scope in sixth. A repeated
  // field, 1.0 for an integer, 1 for a boolean and a scope without its folder are all Corrupt. So
  // is 9223372036854775808, one more than a signed 64-bit integer holds.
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
  // The scope array gives two values, and the other two fields come out as an empty string and
  // false.
  EXPECT_EQ(*store().claim_scope("c"), (ClaimScope{"r", "/w", "", false}));
}

}  // namespace
}  // namespace korvat::store::test
