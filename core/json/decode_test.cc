/*
 * Checks the JSON decoding layer by its visible results: JSON text goes through the strict reader,
 * the resulting Value goes through a scalar reader, a variant reader or a record spec, and the
 * outcome is compared with a table. The helpers wrap and outcome turn results of different types
 * into plain strings, so one table can mix readers or records. Refusal messages are compared
 * whole, so a changed word in the decoder fails here. Those helpers drop the error position, which
 * is checked separately through text(). The record specs returned by the spec functions are built
 * once and shared between tests as const references.
 */
#include "core/json/decode.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/json/reader.h"

namespace korvat::json {
namespace {

// Turns test input into a Value. Bad JSON records a failure but does not stop the test, which goes
// on with a default Value, so a later mismatch on the same input may just be a consequence.
Value parse_ok(std::string_view text) {
  auto r = parse(text);
  // The streamed operands are evaluated only when the check fails, so r.error() is not touched
  // after a successful parse.
  EXPECT_TRUE(r.has_value()) << "input: " << text << " error: " << r.error().text();
  return r ? *r : Value{};
}

TEST(Describe, RendersFoundValues) {
  const std::pair<std::string, std::string> cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"5", "integer `5`"},
      {"-1", "integer `-1`"},
      {"-0", "integer `0`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"18446744073709551616", "integer `18446744073709551616`"},
      {"-9223372036854775809", "integer `-9223372036854775809`"},
      {"80.0", "floating point `80.0`"},
      {"8e1", "floating point `80.0`"},
      {"1.5", "floating point `1.5`"},
      {"0.1", "floating point `0.1`"},
      {"-0.0", "floating point `-0.0`"},
      {"-123.456e2", "floating point `-12345.6`"},
      {"[1]", "sequence"},
      {"{}", "map"},
      {R"("a")", R"(string "a")"},
      {R"("a\"b")", R"(string "a\"b")"},
      {R"("back\\slash")", R"(string "back\\slash")"},
      {R"("t\tr\rn\nz\u0000")", R"(string "t\tr\rn\nz\0")"},
      {R"("esc\u001b del\u007f")", R"(string "esc\u{1b} del\u{7f}")"},
      {R"("it's")", R"(string "it's")"},
      {"\"\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80\"", "string \"\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80\""},
      {R"("nb\u00a0sp zw\u200bsp ls\u2028")", R"(string "nb\u{a0}sp zw\u{200b}sp ls\u{2028}")"},
      {R"("e\u0301")", R"(string "e\u{301}")"},
      {R"("pua\ue000")", R"(string "pua\u{e000}")"},
  };
  for (const auto& [input, text] : cases) {
    EXPECT_EQ(describe(parse_ok(input)), text) << input;
  }
}

// The shortest digits that read back as the same double: written out with a
// decimal point from 1e-4 up to 1e16, with an exponent beyond.
TEST(Describe, WritesFloatsInTheirShortestForm) {
  // The pairs sit on both sides of each switch of notation: 0.0001 stays plain but 0.00001 becomes
  // 1e-5, and 9999999999999998.0 stays plain but 1e16 does not. Plain form keeps a trailing .0,
  // while exponent form adds none and writes a lowercase e without a plus sign. The smallest and
  // largest positive finite doubles, 5e-324 and 1.7976931348623157e308, check the ends of the
  // range.
  const std::pair<std::string, std::string> cases[] = {
      {"2.0", "2.0"},
      {"0.1", "0.1"},
      {"0.0", "0.0"},
      {"-0.0", "-0.0"},
      {"0.0001", "0.0001"},
      {"0.00001", "1e-5"},
      {"1e-7", "1e-7"},
      {"2.5e-7", "2.5e-7"},
      {"-2.5E-7", "-2.5e-7"},
      {"9999999999999998.0", "9999999999999998.0"},
      {"1e16", "1e16"},
      {"1e21", "1e21"},
      {"1e23", "1e23"},
      {"123456789012345680000.0", "1.2345678901234568e20"},
      {"1.5e300", "1.5e300"},
      {"-1.5e+300", "-1.5e300"},
      {"5e-324", "5e-324"},
      {"1.7976931348623157e308", "1.7976931348623157e308"},
      {"0.30000000000000004", "0.30000000000000004"},
  };
  for (const auto& [input, text] : cases) {
    EXPECT_EQ(describe(parse_ok(input)), "floating point `" + text + "`") << input;
  }
}

using ScalarReader = std::function<std::optional<std::string>(const Value&)>;

// Erases the result type of a reader, because read_u8 and read_string return different Decoded
// types and could not share one map otherwise. The decoded value and the error position are
// discarded: nullopt means accepted, and a string is the refusal message.
template <class R>
ScalarReader wrap(R reader) {
  return [reader](const Value& v) -> std::optional<std::string> {
    auto r = reader(v);
    if (r) return std::nullopt;
    return r.error().message;
  };
}

// One row of the scalar table; reader is a key of the readers map in the test below, and a name
// not found there makes at() throw.
struct ScalarCase {
  const char* reader;
  std::string input;
  std::string error;  // empty: accepted
};

TEST(ScalarReaders, AcceptAndRefuseWithWireTexts) {
  const std::map<std::string, ScalarReader> readers = {
      {"string", wrap(read_string)},    {"opt_string", wrap(read_opt_string)},
      {"bool", wrap(read_bool)},        {"u8", wrap(read_u8)},
      {"u16", wrap(read_u16)},          {"u32", wrap(read_u32)},
      {"u64", wrap(read_u64)},          {"usize", wrap(read_usize)},
      {"i64", wrap(read_i64)},          {"f64", wrap(read_f64)},
      {"list", wrap(read_string_list)}, {"map", wrap(read_string_map)},
  };
  // The refusal wording depends on what is wrong. A value of the wrong kind is an "invalid type",
  // while an integer outside the target's range is an "invalid value": 70000 exceeds the u16 limit
  // of 65535, and -1 is below zero. Whole floats such as 80.0 are still the wrong kind for integer
  // readers, yet f64 takes the integer 3. Rows at the exact limits guard against off-by-one range
  // checks.
  const ScalarCase cases[] = {
      {"string", R"("x")", ""},
      {"string", "5", "invalid type: integer `5`, expected a string"},
      {"string", "null", "invalid type: null, expected a string"},
      {"opt_string", "null", ""},
      {"opt_string", "[]", "invalid type: sequence, expected a string"},
      {"bool", "true", ""},
      {"bool", "null", "invalid type: null, expected a boolean"},
      {"bool", "0", "invalid type: integer `0`, expected a boolean"},
      {"u16", "0", ""},
      {"u16", "65535", ""},
      {"u16", "70000", "invalid value: integer `70000`, expected u16"},
      {"u16", "-1", "invalid value: integer `-1`, expected u16"},
      {"u16", "80.0", "invalid type: floating point `80.0`, expected u16"},
      {"u16", "8e1", "invalid type: floating point `80.0`, expected u16"},
      {"u16", R"("a\"b")", R"(invalid type: string "a\"b", expected u16)"},
      {"u16", "null", "invalid type: null, expected u16"},
      {"u8", "255", ""},
      {"u8", "256", "invalid value: integer `256`, expected u8"},
      {"u32", "4294967295", ""},
      {"u32", "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"u64", "0", ""},
      {"u64", "18446744073709551615", ""},
      {"u64", "18446744073709551616",
       "invalid value: integer `18446744073709551616`, expected u64"},
      {"u64", "-1", "invalid value: integer `-1`, expected u64"},
      {"u64", "2.0", "invalid type: floating point `2.0`, expected u64"},
      {"usize", "{}", "invalid type: map, expected usize"},
      {"usize", "-5", "invalid value: integer `-5`, expected usize"},
      {"i64", "-9223372036854775808", ""},
      {"i64", "9223372036854775807", ""},
      {"i64", "9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
      {"i64", "-9223372036854775809",
       "invalid value: integer `-9223372036854775809`, expected i64"},
      {"i64", "1.5", "invalid type: floating point `1.5`, expected i64"},
      {"f64", "1.5", ""},
      {"f64", "3", ""},
      {"f64", R"("1")", R"(invalid type: string "1", expected f64)"},
      {"list", R"(["a","b"])", ""},
      {"list", "null", "invalid type: null, expected a sequence"},
      {"list", R"("a")", R"(invalid type: string "a", expected a sequence)"},
      {"list", R"(["a",2])", "invalid type: integer `2`, expected a string"},
      {"map", R"({"a":"1"})", ""},
      {"map", "[]", "invalid type: sequence, expected a map"},
      {"map", R"({"a":1})", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    auto err = readers.at(c.reader)(parse_ok(c.input));
    if (c.error.empty()) {
      EXPECT_FALSE(err.has_value()) << c.reader << " " << c.input << ": " << err.value_or("");
    } else {
      // The placeholder makes an input that was wrongly accepted show up as a readable mismatch
      // against the expected message.
      EXPECT_EQ(err.value_or("<accepted>"), c.error) << c.reader << " " << c.input;
    }
  }
}

// Acceptance alone would not reveal a truncated or rounded number, so the extreme values are
// compared after decoding; UINT64_MAX, for example, would not survive a detour through double.
TEST(ScalarReaders, KeepValues) {
  EXPECT_EQ(*read_u64(parse_ok("18446744073709551615")), UINT64_MAX);
  EXPECT_EQ(*read_i64(parse_ok("-9223372036854775808")), INT64_MIN);
  EXPECT_EQ(*read_u16(parse_ok("65535")), 65535);
  EXPECT_EQ(*read_f64(parse_ok("3")), 3.0);
  EXPECT_EQ(*read_opt_string(parse_ok("null")), std::nullopt);
  // The repeated key b keeps its last value: "2" is replaced by "3", leaving two entries.
  auto map = *read_string_map(parse_ok(R"({"b":"2","a":"1","b":"3"})"));
  EXPECT_EQ(map, (std::map<std::string, std::string>{{"a", "1"}, {"b", "3"}}));
  // The element type follows from the reader passed in, so read_u8 yields a vector of uint8_t.
  auto list = *read_list(parse_ok("[1,2]"), read_u8);
  EXPECT_EQ(list, (std::vector<uint8_t>{1, 2}));
}

// The list wording has a separate form for zero, one, two and more names. With no names,
// unknown_field also drops the word "expected", because "there are no fields" takes the place of
// the whole phrase.
TEST(ErrorTexts, ListsAndPositions) {
  EXPECT_EQ(expected_list({}), "there are no fields");
  EXPECT_EQ(expected_list({"a"}), "`a`");
  EXPECT_EQ(expected_list({"a", "b"}), "`a` or `b`");
  EXPECT_EQ(expected_list({"a", "b", "c"}), "one of `a`, `b`, `c`");
  EXPECT_EQ(unknown_field("x", {"a", "b"}, {}).message, "unknown field `x`, expected `a` or `b`");
  EXPECT_EQ(unknown_field("x", {}, {}).message, "unknown field `x`, there are no fields");
  EXPECT_EQ(unknown_variant("x", {"file", "dir"}, {}).message,
            "unknown variant `x`, expected `file` or `dir`");
  EXPECT_EQ(missing_field("root", Pos{3, 1}).text(), "missing field `root` at line 3 column 1");
  EXPECT_EQ(invalid_length(1, "struct FsPath with 2 elements", {}).message,
            "invalid length 1, expected struct FsPath with 2 elements");
}

// Position in these lists is the decoded result, so reordering them changes the indices expected
// below: "dir" is 1 and "push" is 4, counting from zero.
const std::vector<std::string_view> kEntryKinds = {"file", "dir"};
const std::vector<std::string_view> kGitOps = {
    "stage", "unstage", "discard", "commit", "push", "publish", "pull", "switch", "create_branch"};

TEST(Variants, ReadNamesAndOneMemberObjects) {
  // Holds a pointer to one of the namespace-level name lists, so the rows share them instead of
  // copying the strings for each case.
  struct Case {
    const std::vector<std::string_view>* names;
    std::string input;
    std::string result;  // the index, or the refusal
  };
  // Names match by exact case, so "Push" is unknown. In the map form the member count is checked
  // first, then the name, then the value: {"folder":1} is refused for its name although its value
  // is not null either, and {"push":1} gets as far as "expected unit".
  const Case cases[] = {
      {&kEntryKinds, R"("dir")", "1"},
      {&kGitOps, R"({"push":null})", "4"},
      {&kEntryKinds, R"("folder")", "unknown variant `folder`, expected `file` or `dir`"},
      {&kGitOps, R"("merge")",
       "unknown variant `merge`, expected one of `stage`, `unstage`, `discard`, `commit`, "
       "`push`, `publish`, `pull`, `switch`, `create_branch`"},
      {&kGitOps, R"("Push")",
       "unknown variant `Push`, expected one of `stage`, `unstage`, "
       "`discard`, `commit`, `push`, `publish`, `pull`, `switch`, "
       "`create_branch`"},
      {&kGitOps, "3", "invalid type: integer `3`, expected string or map"},
      {&kGitOps, "null", "invalid type: null, expected string or map"},
      {&kGitOps, "[]", "invalid type: sequence, expected string or map"},
      {&kGitOps, "{}", "invalid value: map, expected map with a single key"},
      {&kGitOps, R"({"push":null,"pull":null})",
       "invalid value: map, expected map with a single key"},
      {&kGitOps, R"({"push":1})", "invalid type: integer `1`, expected unit"},
      {&kEntryKinds, R"({"folder":1})", "unknown variant `folder`, expected `file` or `dir`"},
  };
  for (const auto& c : cases) {
    auto r = read_variant_index(parse_ok(c.input), *c.names);
    // An accepted index is turned into text so that success and refusal compare against the same
    // result column.
    EXPECT_EQ(r ? std::to_string(*r) : r.error().message, c.result) << c.input;
  }
  // The same one-member object form that read_variant_index accepts is refused here, even with a
  // known name and a null value.
  auto name = read_variant_name(parse_ok("{\"dir\":null}"), kEntryKinds);
  ASSERT_FALSE(name.has_value());
  EXPECT_EQ(name.error().message, "invalid type: map, expected variant identifier");
  EXPECT_EQ(*read_variant_name(parse_ok(R"("file")"), kEntryKinds), 0u);
}

// Records shaped like the host's params and the task folder's files.
struct FsPath {
  std::string root, path;
};
// The optional members let a test tell an absent or null value from an empty string.
struct FsWrite {
  std::string root, path;
  std::optional<std::string> text, data_b64, expected_hash;
};
// Its spec puts optional fields between required ones, which is what exercises the array length
// rule in the record table.
struct Spawn {
  std::string id;
  std::optional<std::string> command;
  std::string cwd;
  std::map<std::string, std::string> env;
  uint16_t cols = 0;
};
// A single field is enough to check the singular "1 element" in the length message.
struct Single {
  std::string id;
};
// The lane member sits before the required state in the spec, so an array must hold a place for it
// even when it has no value.
struct Attempt {
  std::string id;
  int64_t started_at = 0;
  std::optional<std::string> lane;
  std::string state;
};

// The spec is a function-local static, built on the first call and then returned by reference. The
// order of its fields is part of the format: it gives the positions in the array form, and the
// order in which missing fields are reported.
const RecordSpec<FsPath>& fs_path_spec() {
  static const RecordSpec<FsPath> spec{
      "FsPath",
      {field<FsPath>("root", Presence::Required, &FsPath::root, read_string),
       field<FsPath>("path", Presence::Required, &FsPath::path, read_string)}};
  return spec;
}

// The three optional fields come last, so an array may stop after root and path, or after any
// later field.
const RecordSpec<FsWrite>& fs_write_spec() {
  static const RecordSpec<FsWrite> spec{
      "FsWrite",
      {field<FsWrite>("root", Presence::Required, &FsWrite::root, read_string),
       field<FsWrite>("path", Presence::Required, &FsWrite::path, read_string),
       field<FsWrite>("text", Presence::Optional, &FsWrite::text, read_opt_string),
       field<FsWrite>("data_b64", Presence::Optional, &FsWrite::data_b64, read_opt_string),
       field<FsWrite>("expected_hash", Presence::Optional, &FsWrite::expected_hash,
                      read_opt_string)}};
  return spec;
}

// Optional fields at positions 1 and 3 are followed by required ones at 2 and 4, so a short array
// can pass over an optional position and still fail at the next required one.
const RecordSpec<Spawn>& spawn_spec() {
  static const RecordSpec<Spawn> spec{
      "PtySpawn",
      {field<Spawn>("id", Presence::Required, &Spawn::id, read_string),
       field<Spawn>("command", Presence::Optional, &Spawn::command, read_opt_string),
       field<Spawn>("cwd", Presence::Required, &Spawn::cwd, read_string),
       field<Spawn>("env", Presence::Optional, &Spawn::env, read_string_map),
       field<Spawn>("cols", Presence::Required, &Spawn::cols, read_u16)}};
  return spec;
}

const RecordSpec<Single>& single_spec() {
  static const RecordSpec<Single> spec{
      "FsWatching", {field<Single>("id", Presence::Required, &Single::id, read_string)}};
  return spec;
}

// Uses the document-order policy, unlike the specs above, and marks lane as optional in objects
// but not in arrays.
const RecordSpec<Attempt>& attempt_spec() {
  static const RecordSpec<Attempt> spec{
      "AttemptRecord",
      {field<Attempt>("id", Presence::Required, &Attempt::id, read_string),
       field<Attempt>("started_at", Presence::Required, &Attempt::started_at, read_i64),
       field<Attempt>("lane", Presence::OptionalInObject, &Attempt::lane, read_opt_string),
       field<Attempt>("state", Presence::Required, &Attempt::state, read_string)},
      Members::DocumentRefuseDuplicates};
  return spec;
}

// Runs the whole path from text to record and keeps just "ok" or the message. The decoded record
// is thrown away, so tests about values or positions call decode_record directly.
template <class T>
std::string outcome(const RecordSpec<T>& spec, std::string_view input) {
  Value v = parse_ok(input);
  auto r = decode_record(&v, spec);
  return r ? "ok" : r.error().message;
}

TEST(Records, SortedLastWinsObjectsAndArrays) {
  // A std::function per row lets records of different types share the table, since each lambda
  // hides its spec behind a plain string result.
  struct Case {
    std::function<std::string(std::string_view)> decode;
    std::string input;
    std::string result;
  };
  auto fs_path = [](std::string_view in) { return outcome(fs_path_spec(), in); };
  auto fs_write = [](std::string_view in) { return outcome(fs_write_spec(), in); };
  auto spawn = [](std::string_view in) { return outcome(spawn_spec(), in); };
  auto single = [](std::string_view in) { return outcome(single_spec(), in); };
  // Object members are visited in sorted key order, before missing fields are looked for. So
  // {"root":1,"path":2} complains about the 2, as path sorts before root, and {"path":2} reports
  // the bad type rather than the missing root. Of a repeated key the last value alone counts, so
  // an earlier wrong value does no harm. For arrays the reported length is the position of the
  // first required field not reached: ["id"] gives 2, since command at 1 may be left out but cwd
  // at 2 may not.
  const Case cases[] = {
      {fs_path, R"({"root":"/r","path":"a"})", "ok"},
      {fs_path, "null", "invalid type: null, expected struct FsPath"},
      {fs_path, R"("a\"b")", R"(invalid type: string "a\"b", expected struct FsPath)"},
      {fs_path, "{}", "missing field `root`"},
      {fs_path, R"({"path":"a"})", "missing field `root`"},
      {fs_path, R"({"root":"a"})", "missing field `path`"},
      {fs_path, R"({"root":1,"path":2})", "invalid type: integer `2`, expected a string"},
      {fs_path, R"({"path":2})", "invalid type: integer `2`, expected a string"},
      {fs_path, R"({"root":"r","path":"p","colour":{"x":[1]},"Root":5})", "ok"},
      {fs_path, R"({"root":"r","path":1,"path":"p"})", "ok"},
      {fs_path, R"({"root":"r","path":"p","path":1})",
       "invalid type: integer `1`, expected a string"},
      {fs_path, R"(["r"])", "invalid length 1, expected struct FsPath with 2 elements"},
      {fs_path, R"(["r","p","x"])", "invalid length 3, expected fewer elements in array"},
      {fs_path, R"(["r",5,"x"])", "invalid type: integer `5`, expected a string"},
      {fs_path, R"(["r","p"])", "ok"},
      {single, "[]", "invalid length 0, expected struct FsWatching with 1 element"},
      {fs_write, R"(["r","p"])", "ok"},
      {fs_write, R"(["r","p",null,"d"])", "ok"},
      {spawn, R"(["id"])", "invalid length 2, expected struct PtySpawn with 5 elements"},
      {spawn, R"(["id",null,"/"])", "invalid length 4, expected struct PtySpawn with 5 elements"},
      {spawn, R"(["id",null,"/",null])", "invalid type: null, expected a map"},
      {spawn, R"({"id":"i","cwd":"/","cols":70000})",
       "invalid value: integer `70000`, expected u16"},
      {spawn, R"({"cwd":"/","cols":80.0})", "invalid type: floating point `80.0`, expected u16"},
      {spawn, R"({"id":"i","cwd":"/","cols":80,"env":{"A":1}})",
       "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.decode(c.input), c.result) << c.input;
}

// Separates a field that is present from one that is left out: text is given as null and reads as
// nullopt, while data_b64 has no key and keeps the value from the initial record.
TEST(Records, KeepsValuesAndInitialDefaults) {
  Value v = parse_ok(R"({"text":null,"root":"r","path":"p","expected_hash":"h"})");
  FsWrite initial;
  initial.data_b64 = "kept";
  auto r = decode_record(&v, fs_write_spec(), initial);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->root, "r");
  EXPECT_EQ(r->path, "p");
  EXPECT_EQ(r->text, std::nullopt);
  EXPECT_EQ(r->data_b64, "kept");
  EXPECT_EQ(r->expected_hash, "h");

  // Array elements are matched to fields by position alone, so the five values land in id,
  // command, cwd, env and cols in spec order.
  Value arr = parse_ok(R"(["i","sh","/tmp",{"B":"2","A":"1"},24])");
  auto s = decode_record(&arr, spawn_spec());
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->command, "sh");
  EXPECT_EQ(s->env.size(), 2u);
  EXPECT_EQ(s->cols, 24);
}

// A null pointer reads as null and has no position of its own, so the error carries the Pos given
// by the caller.
TEST(Records, AbsentValueAndPositions) {
  auto absent = decode_record<FsPath>(nullptr, fs_path_spec(), {}, Pos{1, 9});
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().text(), "invalid type: null, expected struct FsPath at line 1 column 9");

  Value missing = parse_ok("{\n  \"root\": \"r\"\n}");
  EXPECT_EQ(decode_record(&missing, fs_path_spec()).error().text(),
            "missing field `path` at line 3 column 1");
  // The column is that of the last character of the bad value: 12345 fills columns 23 to 27, so 27
  // is reported.
  Value bad = parse_ok("{\"root\": \"r\", \"path\": 12345}");
  EXPECT_EQ(decode_record(&bad, fs_path_spec()).error().text(),
            "invalid type: integer `12345`, expected a string at line 1 column 27");
  Value short_array = parse_ok("[\"r\"]");
  EXPECT_EQ(decode_record(&short_array, fs_path_spec()).error().text(),
            "invalid length 1, expected struct FsPath with 2 elements at line 1 column 5");
}

TEST(Records, DocumentOrderRefusesDuplicates) {
  auto attempt = [](std::string_view in) { return outcome(attempt_spec(), in); };
  // Members are read as they appear, so the first fault in the text wins.
  // {"started_at":"1","id":5} complains about started_at, where sorted order would reach id first,
  // and {"id":5,"id":"a"} fails on the 5 before the duplicate is met. The array ["a",1] reports
  // length 2 because lane at position 2 must be present in array form; an object may leave it out.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"id":"a","started_at":1,"state":"s"})", "ok"},
      {R"({"id":"a","started_at":1,"state":"s","lane":null})", "ok"},
      {R"({"id":"a","id":"a","started_at":1,"state":"s"})", "duplicate field `id`"},
      {R"({"id":"a","started_at":1,"state":"s","x":1,"x":2})", "ok"},
      {R"({"started_at":"1","id":5})", "invalid type: string \"1\", expected i64"},
      {R"({"id":5,"id":"a"})", "invalid type: integer `5`, expected a string"},
      {R"({"id":"a","state":"s"})", "missing field `started_at`"},
      {R"(["a",1,null,"s"])", "ok"},
      {R"(["a",1])", "invalid length 2, expected struct AttemptRecord with 4 elements"},
      {R"(["a",1,null,"s",7])", "trailing characters"},
      {"5", "invalid type: integer `5`, expected struct AttemptRecord"},
  };
  for (const auto& [input, result] : cases) EXPECT_EQ(attempt(input), result) << input;

  Value dup = parse_ok("{\"id\":\"a\",\n \"id\":\"b\"}");
  EXPECT_EQ(decode_record(&dup, attempt_spec()).error().text(),
            "duplicate field `id` at line 2 column 5");
  // The position is the first surplus element itself, the 7 in column 18, not the end of the
  // array.
  Value surplus = parse_ok(R"(["a",1,null,"s", 7])");
  EXPECT_EQ(decode_record(&surplus, attempt_spec()).error().text(),
            "trailing characters at line 1 column 18");
}

TEST(Records, DenyUnknownAndArrayPolicy) {
  // Local to the test because its specs are changed field by field below, unlike the shared const
  // ones.
  struct Args {
    std::string id;
    uint64_t expected_revision = 0;
  };
  RecordSpec<Args> spec{
      "ArchiveArgs",
      {field<Args>("id", Presence::Required, &Args::id, read_string),
       field<Args>("expected_revision", Presence::Required, &Args::expected_revision, read_u64)}};
  spec.deny_unknown = true;
  spec.allow_array = false;
  // A record with no fields still accepts an empty object, but with deny_unknown set it refuses
  // the first key it meets.
  RecordSpec<Args> nothing{"Nothing", {}};
  nothing.deny_unknown = true;
  // Copied after the flags are set, so it inherits deny_unknown and the ban on arrays.
  RecordSpec<Args> three = spec;
  // A third name is needed to reach the "one of" wording; the member it binds to does not matter,
  // since the input never supplies zz.
  three.fields.push_back(field<Args>("zz", Presence::Optional, &Args::id, read_string));

  // Unknown keys are refused in the same sorted pass that reads the known ones. With
  // {"id":7,"zzz":1} the bad id comes first, while with {"aaa":1,"id":5} the unknown aaa does. An
  // unknown key also wins over a missing field. With arrays disallowed, even one of the right
  // length is refused by type.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"id":"a","expected_revision":2})", "ok"},
      {R"({"id":7,"zzz":1})", "invalid type: integer `7`, expected a string"},
      {R"({"expected_revision":"2","id":7})", R"(invalid type: string "2", expected u64)"},
      {R"({"id":"a"})", "missing field `expected_revision`"},
      {R"({})", "missing field `id`"},
      {R"({"id":"a","expected_revision":2,"zzz":1})",
       "unknown field `zzz`, expected `id` or `expected_revision`"},
      {R"({"aaa":1,"id":5})", "unknown field `aaa`, expected `id` or `expected_revision`"},
      {R"(["a",2])", "invalid type: sequence, expected struct ArchiveArgs"},
  };
  for (const auto& [input, result] : cases) EXPECT_EQ(outcome(spec, input), result) << input;
  EXPECT_EQ(outcome(nothing, "{}"), "ok");
  EXPECT_EQ(outcome(nothing, R"({"a":1})"), "unknown field `a`, there are no fields");
  EXPECT_EQ(outcome(three, R"({"q":1})"),
            "unknown field `q`, expected one of `id`, `expected_revision`, `zz`");
}

// Elements are decoded independently, so one list may mix the object and array forms, as the first
// check does. The first failing element refuses the whole list, and its message is passed on
// unchanged, without an index.
TEST(Records, RecordLists) {
  struct Wanted {
    std::string id;
    std::vector<std::string> commands;
  };
  RecordSpec<Wanted> spec{
      "DetectWanted",
      {field<Wanted>("id", Presence::Required, &Wanted::id, read_string),
       field<Wanted>("commands", Presence::Required, &Wanted::commands, read_string_list)}};
  // Reports the element count on success, so acceptance and refusal can both be compared as
  // strings.
  auto list = [&](std::string_view in) {
    auto r = decode_record_list(parse_ok(in), spec);
    return r ? std::to_string(r->size()) : r.error().message;
  };
  EXPECT_EQ(list(R"([{"id":"a","commands":["x"]},["b",[]]])"), "2");
  EXPECT_EQ(list("[5]"), "invalid type: integer `5`, expected struct DetectWanted");
  EXPECT_EQ(list(R"([{"id":"a"}])"), "missing field `commands`");
  EXPECT_EQ(list("{}"), "invalid type: map, expected a sequence");
}

}  // namespace
}  // namespace korvat::json
