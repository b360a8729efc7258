// meta.json: its reader and its values.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>

#include "core/json/write.h"
#include "tasks/store/store_test_support.h"

namespace korvat::store::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

using StoreMeta = StoreTest;

TEST_F(StoreMeta, MetaReaderRules) {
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
    if (!m && c.needle) {
      EXPECT_EQ(m.error().kind, StoreErrorKind::Corrupt);
      EXPECT_THAT(m.error().message, HasSubstr(c.needle)) << c.text;
    }
  }
  // The lenient project is written back complete, the unknown member dropped.
  spit(at("meta.json"), cases[2].text);
  // This text has a project with neither `key` nor `archived`: they read as nullopt and false.
  // Version 7 is kept as found, not brought back to 1.
  auto m = store().read_meta();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->version, 7u);
  EXPECT_EQ(m->projects[0].key, std::nullopt);
  EXPECT_FALSE(m->projects[0].archived);
  ASSERT_TRUE(write_meta(at("meta.json"), *m));
  std::string text = slurp(at("meta.json"));
  EXPECT_THAT(text, HasSubstr("\"key\": null,\n      \"archived\": false"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("extra")));
  // Project ids are matched by exact case.
  EXPECT_FALSE(project_by_id(m->projects, "P"));
  EXPECT_TRUE(project_by_id(m->projects, "p"));
}

TEST(MetaValues, SortedObjectsAndStatusCounts) {
  // nlohmann::json keeps object members sorted by name, so `color` comes before `id` whatever the
  // order in the struct. An unset key is written as null, not left out.
  EXPECT_EQ(json::to_compact(Label{"lbl_1", "Bug", "#ff0000"}.to_value()),
            R"({"color":"#ff0000","id":"lbl_1","name":"Bug"})");
  EXPECT_EQ(json::to_compact(Project{"prj_1", "Web", std::nullopt, false}.to_value()),
            R"({"archived":false,"id":"prj_1","key":null,"name":"Web"})");
  // Every status has an entry from the start, so a caller can use at() on a status that no issue
  // has.
  auto counts = empty_status_counts();
  EXPECT_EQ(counts.size(), 6u);
  for (auto name : kStatusNames) EXPECT_EQ(counts.at(std::string(name)), 0u);
}

// An error names the innermost record of the wrong JSON kind: a number in `projects` is blamed on
// Project, not on Meta. 4294967296 is 2^32, one more than the uint32_t `version` can hold, and -1
// doesn't fit the unsigned `next_number`; both are refused rather than wrapped.
TEST_F(StoreMeta, MetaWrongKindNamesTheRecord) {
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
  // An absent file is Io, not Corrupt: read_meta doesn't make up a default, which is left to
  // Store::open.
  auto missing = store().read_meta();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, StoreErrorKind::Io);
}

TEST_F(StoreMeta, NextNumberZeroIsDamaged) {
  // Issue numbers start at 1: KOR-0 would be listed but refused by every tool.
  std::string meta = kDefaultMeta;
  // The 16 characters replaced are the name in quotes, the colon, the space and the digit. After
  // two spaces of indent the digit stands at column 18, the position that the error gives.
  meta.replace(meta.find("\"next_number\": 1"), 16, "\"next_number\": 0");
  spit(at("meta.json"), meta);
  auto read = store().read_meta();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, StoreErrorKind::Corrupt);
  EXPECT_EQ(read.error().message,
            "meta.json: invalid value: integer `0`, expected a nonzero u64 at line 3 column 18");
  SaveIssue in;
  in.title = "Zero";
  auto created = store().save_issue(in, session_);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().kind, StoreErrorKind::Corrupt);
  EXPECT_FALSE(exists(at("issues/ISSUE-0.json")));
  // The refused save leaves meta.json byte for byte as it was.
  EXPECT_EQ(slurp(at("meta.json")), meta);
}

}  // namespace
}  // namespace korvat::store::test
