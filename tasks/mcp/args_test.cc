/*
 * Pins down what a caller of the argument readers and the offset paging can observe, above all the
 * exact refusal texts. JSON text goes through the real JSON reader first, then through one
 * argument reader, and the result is compared as a record or as its refusal text. The paging tests
 * feed paginate() small numbered lists with cursors it returned or cursors built by hand. The
 * cases share no state, so they can run in any order.
 */
#include "tasks/mcp/args.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/json/reader.h"
#include "core/text/base64.h"

namespace korvat::mcp {
namespace {

// Bad JSON in a test case is recorded as a failure, and a default Value is returned so that the
// remaining cases still run.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(json::Value{});
}

// The refusal text of a reader, or "" when it accepted.
template <class T>
std::string refusal(store::StoreResult<T> (*reader)(const json::Value&), std::string_view args) {
  // A wrong error kind is reported without stopping, so the caller still gets the text to compare.
  // Since "" stands for accepted, a reader that refused with an empty text would look like a
  // success here.
  auto r = reader(parse(args));
  if (r) return "";
  EXPECT_EQ(r.error().kind, store::StoreErrorKind::Invalid);
  return r.error().text();
}

TEST(ArgsTest, RefusalTextsAtEachReader) {
  // The readers return different result types, so each is wrapped in a lambda from text to text
  // and held in one std::function type.
  struct Case {
    std::function<std::string(std::string_view)> read;
    std::string args;
    std::string want;
  };
  auto nothing = [](std::string_view a) { return refusal(parse_nothing, a); };
  auto id_arg = [](std::string_view a) { return refusal(parse_id_arg, a); };
  auto archive = [](std::string_view a) { return refusal(parse_archive_args, a); };
  auto projects = [](std::string_view a) { return refusal(parse_include_archived, a); };
  auto issues = [](std::string_view a) { return refusal(parse_list_issues_args, a); };
  auto save = [](std::string_view a) { return refusal(parse_save_issue, a); };
  auto comment = [](std::string_view a) { return refusal(parse_comment_args, a); };
  auto claim = [](std::string_view a) { return refusal(parse_claim_args, a); };
  auto release = [](std::string_view a) { return refusal(parse_release_args, a); };
  auto page = [](std::string_view a) { return refusal(parse_page_args, a); };
  auto label = [](std::string_view a) { return refusal(parse_label_args, a); };
  // Shared by the list_issues and save_issue rows: both name the statuses in this order.
  const std::string kStatuses =
      "one of `backlog`, `todo`, `in_progress`, `in_review`, `done`, `canceled`";
  // The rows also fix which complaint wins when several apply. Members are visited in sorted key
  // order and the first misfit ends the reading, so {"id":7,"zzz":1} complains about id, and
  // {"expected_revision":"2","id":7} about the revision. Missing fields come up only after the
  // members present were read, in field order, so {} names id first. Readers check type and width,
  // not tool limits: priority 200 fits a u8 and passes, 256 doesn't, and a list_issues limit of
  // 1000 passes.
  const Case cases[] = {
      {nothing, "{}", ""},
      {nothing, R"({"a":1})", "Bad arguments: unknown field `a`, there are no fields"},
      {id_arg, R"({"id":"KOR-1","x":1})", "Bad arguments: unknown field `x`, expected `id`"},
      {id_arg, "{}", "Bad arguments: missing field `id`"},
      {id_arg, R"({"id":null})", "Bad arguments: invalid type: null, expected a string"},
      {archive, R"({"id":7,"zzz":1})",
       "Bad arguments: invalid type: integer `7`, expected a string"},
      {archive, R"({"expected_revision":"2","id":7})",
       "Bad arguments: invalid type: string \"2\", expected u64"},
      {archive, R"({"id":"KOR-1"})", "Bad arguments: missing field `expected_revision`"},
      {archive, "{}", "Bad arguments: missing field `id`"},
      {archive, R"({"id":"KOR-1","expected_revision":-1})",
       "Bad arguments: invalid value: integer `-1`, expected u64"},
      {archive, R"({"id":"KOR-1","expected_revision":2.0})",
       "Bad arguments: invalid type: floating point `2.0`, expected u64"},
      {archive, R"({"id":"KOR-1","expected_revision":1,"x":1})",
       "Bad arguments: unknown field `x`, expected `id` or `expected_revision`"},
      {projects, R"({"include_archived":null})",
       "Bad arguments: invalid type: null, expected a boolean"},
      {projects, "{}", ""},
      {issues, R"({"include_archived":null})", ""},
      {issues, R"({"status":["todo","started"]})",
       "Bad arguments: unknown variant `started`, expected " + kStatuses},
      {issues, R"({"status":"todo"})",
       "Bad arguments: invalid type: string \"todo\", expected a sequence"},
      {issues, R"({"limit":-1})", "Bad arguments: invalid value: integer `-1`, expected usize"},
      {issues, R"({"limit":"5"})", "Bad arguments: invalid type: string \"5\", expected usize"},
      {issues, R"({"limit":1000,"cursor":null,"text":null})", ""},
      {issues, R"({"text":1.5e300})",
       "Bad arguments: invalid type: floating point `1.5e300`, expected a string"},
      {issues, R"({"sort":1})",
       "Bad arguments: unknown field `sort`, expected one of `status`, `assignee`, `label`, "
       "`project`, `text`, `include_archived`, `cursor`, `limit`"},
      {save, "{}", ""},
      {save, R"({"priority":256})", "Bad arguments: invalid value: integer `256`, expected u8"},
      {save, R"({"priority":200})", ""},
      {save, R"({"status":5})", "Bad arguments: invalid type: integer `5`, expected string or map"},
      {save, R"({"status":"Todo"})",
       "Bad arguments: unknown variant `Todo`, expected " + kStatuses},
      {save, R"({"assignee":7})", "Bad arguments: invalid type: integer `7`, expected a string"},
      {save, R"({"labels":[1]})", "Bad arguments: invalid type: integer `1`, expected a string"},
      {comment, "{}", "Bad arguments: missing field `id`"},
      {comment, R"({"id":"KOR-1"})", "Bad arguments: missing field `body`"},
      {claim, R"({"paths":"a","intent":""})",
       "Bad arguments: invalid type: string \"a\", expected a sequence"},
      {claim, R"({"paths":[],"intent":"","x":true})",
       "Bad arguments: unknown field `x`, expected `paths` or `intent`"},
      {release, R"({"paths":null})", ""},
      {release, R"({"paths":{}})", "Bad arguments: invalid type: map, expected a sequence"},
      {page, R"({"id":"KOR-1","limit":1.5})",
       "Bad arguments: invalid type: floating point `1.5`, expected usize"},
      {label, R"({"id":"l"})", "Bad arguments: missing field `name`"},
  };
  // Prints the arguments on a mismatch, since the row itself has no name.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.args), c.want) << c.args;
}

// A clearable field is an optional inside an optional: the outer one is empty when the member is
// absent, and the inner one is empty when it is null. Merging the two would turn "leave as is"
// into "clear", or the reverse.
TEST(ArgsTest, KeepsTheThreeStatesOfClearableFields) {
  auto cleared = parse_save_issue(parse(R"({"id":"KOR-1","assignee":null,"project":"p"})"));
  ASSERT_TRUE(cleared);
  ASSERT_TRUE(cleared->assignee.has_value());
  EXPECT_FALSE(cleared->assignee->has_value());
  // The inner optional is spelled out so that the expected value is plainly "present, with p".
  EXPECT_EQ(cleared->project, store::Clearable(std::optional<std::string>("p")));
  EXPECT_FALSE(cleared->suggested_engine.has_value());
  // labels isn't clearable, so its null means the same as leaving it out. A status may also come
  // as a map with the status name as key and null as value, which is why the refusal for a number
  // says "expected string or map".
  auto absent = parse_save_issue(parse(R"({"labels":null,"status":{"done":null}})"));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->labels.has_value());
  EXPECT_EQ(absent->status, store::Status::Done);
}

// A repeated key is no error: the later value replaces the earlier one, so KOR-2 is what the
// reader sees.
TEST(ArgsTest, ReadsRepeatedMembersInSortedOrderWithTheLastValue) {
  auto r = parse_id_arg(parse(R"({"id":"KOR-1","id":"KOR-2"})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, "KOR-2");
  auto list = parse_list_issues_args(parse(R"({"include_archived":true,"limit":3})"));
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->include_archived);
  EXPECT_EQ(list->limit, 3u);
}

TEST(ArgsTest, LimitErrorUsesTheEnDash) {
  // The literal is split after \x93 because a hex escape takes every hex digit that follows:
  // joined, the 5 and 0 would be read as part of the escape.
  EXPECT_EQ(limit_error().text(),
            "limit is 1\xE2\x80\x93"
            "50.");
}

// Each value equals its index, so the contents of a page show directly which offsets it covers.
std::vector<int> items(int n) {
  std::vector<int> v;
  for (int i = 0; i < n; ++i) v.push_back(i);
  return v;
}

// Builds cursors by hand, in the same unpadded base64url form, with payloads the encoder itself
// wouldn't write.
std::string enc(std::string_view s) { return text::base64url_encode(s); }

// Walks a list of 3 in pages of 2: items 0 and 1 with a cursor for offset 2, then item 2 with no
// cursor.
TEST(ArgsTest, PagesByOffsetCursor) {
  auto first = paginate(items(3), std::nullopt, 2);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->items, (std::vector<int>{0, 1}));
  ASSERT_TRUE(first->next_cursor);
  EXPECT_EQ(text::base64url_decode(*first->next_cursor), "offset:2");
  auto second = paginate(items(3), first->next_cursor, 2);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->items, (std::vector<int>{2}));
  EXPECT_FALSE(second->next_cursor);

  // 150 items are more than the largest page, so the counts below come from the page size and not
  // from the list running out: absent gives 100, 0 is raised to 1, and 1000 is cut to 100.
  EXPECT_EQ(paginate(items(150), std::nullopt, std::nullopt)->items.size(), 100u);
  EXPECT_EQ(paginate(items(150), std::nullopt, 0)->items.size(), 1u);
  EXPECT_EQ(paginate(items(150), std::nullopt, 1000)->items.size(), 100u);
  // A plus sign before the digits is accepted, though encode_offset_cursor() isn't expected to
  // write one.
  EXPECT_EQ(paginate(items(3), enc("offset:+2"), std::nullopt)->items, (std::vector<int>{2}));
  // A well-formed offset past the end gives an empty last page, not a refusal, so a list that
  // shrank between calls doesn't break a caller halfway through.
  auto past = paginate(items(10), enc("offset:99999"), std::nullopt);
  ASSERT_TRUE(past);
  EXPECT_TRUE(past->items.empty());
  EXPECT_FALSE(past->next_cursor);
  EXPECT_TRUE(paginate(items(0), std::nullopt, std::nullopt)->items.empty());
}

TEST(ArgsTest, RefusesCursorsItNeverReturned) {
  // Each entry breaks one rule. The plain base64 form of "offset:2" is 8 bytes long and so ends in
  // a padding sign, which the cursor format lacks. The others have no digits, a minus sign, a
  // trailing space, a capital in the prefix, a number one above the 64-bit maximum, characters
  // outside the alphabet, or a byte that is no digit.
  for (std::string bad :
       {std::string(), text::base64_encode("offset:2"), enc("offset:"), enc("offset:-2"),
        enc("offset:2 "), enc("Offset:2"), enc("offset:18446744073709551616"), std::string("@@"),
        enc("offset:\xff")}) {
    auto r = paginate(items(3), bad, std::nullopt);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "That cursor isn't one this tool returned.") << bad;
  }
  // The largest 64-bit value is still accepted, one below the number refused in the list above.
  EXPECT_EQ(decode_offset_cursor(enc("offset:18446744073709551615")), UINT64_MAX);
  EXPECT_EQ(decode_offset_cursor(encode_offset_cursor(42)), 42u);
}

}  // namespace
}  // namespace korvat::mcp
