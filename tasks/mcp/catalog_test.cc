/*
 * Checks the tool catalogue as clients receive it: the tools and their order, the shape of each
 * definition, and the limits stated in the schemas. Each test builds a fresh catalogue and looks
 * schemas up by tool name. Some schemas are compared as dumped text, so a change in spelling or
 * member order shows up even where the meaning stays the same.
 */
#include "tasks/mcp/catalog.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace korvat::mcp {
namespace {

using Json = nlohmann::json;

// Returns a copy. For an unknown name it records a failure and returns a null Json, on which
// further [] lookups create members instead of throwing, so the test runs on.
Json schema_of(const Json& tools, const std::string& name) {
  for (const auto& t : tools) {
    if (t["name"] == name) return t["inputSchema"];
  }
  ADD_FAILURE() << "no tool " << name;
  return {};
}

TEST(CatalogTest, ListsTwentyToolsInOrderWithOnlyTheirThreeMembers) {
  Json tools = tool_catalog();
  const std::vector<std::string> names = {
      "get_workspace",     "list_teams",    "list_issue_statuses",
      "list_issue_labels", "list_projects", "list_actors",
      "get_project",       "get_issue",     "list_issues",
      "list_comments",     "list_history",  "save_issue",
      "save_comment",      "save_project",  "save_issue_label",
      "archive_issue",     "restore_issue", "claim",
      "release",           "list_claims"};
  // Must stop the test on a mismatch, because the loop indexes tools by the positions in names.
  ASSERT_EQ(tools.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(tools[i]["name"], names[i]);
    EXPECT_EQ(tools[i].size(), 3u) << names[i];
    const Json& s = tools[i]["inputSchema"];
    EXPECT_EQ(s["$schema"], "https://json-schema.org/draft/2020-12/schema");
    EXPECT_EQ(s["additionalProperties"], false);
    EXPECT_EQ(s["type"], "object");
    for (char c : tools[i]["description"].get<std::string>()) {
      // The cast matters where char is signed: a byte such as 0xE2 would be negative there and
      // slip under 0x80.
      EXPECT_LT(static_cast<unsigned char>(c), 0x80) << names[i];
    }
  }
  EXPECT_EQ(tool_catalog(), tools);  // the same on every call
}

// nlohmann's default object is a sorted map, so "$schema" comes first and "type" last however the
// schema was built. Arrays keep their given order, which is why the statuses aren't alphabetical.
TEST(CatalogTest, WritesSchemasAsSortedMapsByteForByte) {
  Json tools = tool_catalog();
  EXPECT_EQ(tools[0]["inputSchema"].dump(),
            R"({"$schema":"https://json-schema.org/draft/2020-12/schema",)"
            R"("additionalProperties":false,"properties":{},"type":"object"})");
  // The pattern takes KOR-1 and KOR-10 but not KOR-0 or KOR-01.
  EXPECT_EQ(schema_of(tools, "get_issue").dump(),
            R"({"$schema":"https://json-schema.org/draft/2020-12/schema",)"
            R"("additionalProperties":false,"properties":{"id":{"pattern":"^KOR-[1-9][0-9]*$",)"
            R"("type":"string"}},"required":["id"],"type":"object"})");
  EXPECT_EQ(schema_of(tools, "save_comment")["properties"]["body"].dump(),
            R"({"maxLength":20000,"minLength":1,"type":"string"})");
  EXPECT_EQ(schema_of(tools, "list_issues")["properties"]["status"].dump(),
            R"({"items":{"enum":["backlog","todo","in_progress","in_review","done","canceled"]},)"
            R"("type":"array"})");
  // The null in the type list is what lets a caller clear this field, matching the null state the
  // argument reader keeps.
  EXPECT_EQ(schema_of(tools, "save_issue")["properties"]["suggested_engine"].dump(),
            R"({"pattern":"^[a-z0-9-]{1,64}$","type":["string","null"]})");
}

TEST(CatalogTest, StatesTheLimitsOfEachTool) {
  Json tools = tool_catalog();
  Json save = schema_of(tools, "save_issue");
  // No field is required, in line with the reader, which accepts {}.
  EXPECT_FALSE(save.contains("required"));
  // The extra parentheses keep the preprocessor from splitting the macro arguments at the commas
  // inside the braces. The comparison is exact, so status may have no "type" beside its enum.
  EXPECT_EQ(save["properties"]["status"], (Json{{"enum", status_enum()}}));
  EXPECT_EQ(save["properties"]["priority"]["minimum"], 0);
  EXPECT_EQ(save["properties"]["expected_revision"], (Json{{"minimum", 1}, {"type", "integer"}}));
  // Unlike get_issue, no pattern is stated for a project id.
  EXPECT_EQ(schema_of(tools, "get_project")["properties"]["id"], (Json{{"type", "string"}}));
  EXPECT_EQ(schema_of(tools, "list_issues")["properties"]["limit"]["maximum"], 50);
  // These are the offset-paged tools, so their stated maximum has to match the cap in page_size();
  // list_issues has its own limit of 50.
  for (std::string t : {"list_comments", "list_history", "list_claims"}) {
    EXPECT_EQ(schema_of(tools, t)["properties"]["limit"]["maximum"], 100) << t;
  }
  // A claim must name at least one path, while release may send an empty list.
  EXPECT_EQ(schema_of(tools, "claim")["properties"]["paths"]["minItems"], 1);
  EXPECT_FALSE(schema_of(tools, "release")["properties"]["paths"].contains("minItems"));
  EXPECT_EQ(schema_of(tools, "release")["properties"]["paths"]["maxItems"], 50);
  // Array comparison heeds order, so the required fields are fixed in this sequence too.
  EXPECT_EQ(schema_of(tools, "archive_issue")["required"],
            Json::array({"id", "expected_revision"}));
  EXPECT_EQ(schema_of(tools, "claim")["required"], Json::array({"paths", "intent"}));
  EXPECT_EQ(schema_of(tools, "save_issue_label")["required"], Json::array({"name"}));
}

}  // namespace
}  // namespace korvat::mcp
