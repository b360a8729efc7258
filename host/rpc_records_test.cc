// Params read the way the message reader keeps a value: every object, at any
// depth, has its members in ascending byte order with a repeated key counting
// once (its last value). And every result record's exact text.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/json/reader.h"
#include "host/dispatch.h"
#include "host/rpc_params.h"
#include "host/rpc_results.h"

namespace korvat::rpc {
namespace {

// The parsed value ends with this call. The record can outlive it because its members own their
// strings.
template <class T>
tl::expected<T, RpcError> read(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return read_params<T>(&*v);
}

// "ok" can't be confused with a refusal, whose text starts with the "Bad parameters: " prefix.
template <class T>
std::string refusal(const std::string& text) {
  auto r = read<T>(text);
  if (r) return "ok";
  EXPECT_EQ(r.error().code, -32600);
  EXPECT_EQ(r.error().kind, RpcErrorKind::Protocol);
  return r.error().message;
}

#define BP "Bad parameters: "

TEST(ParamsNesting, NestedObjectsReadSortedWithTheLastOfARepeatedKey) {
  struct Case {
    std::string params;
    std::string want;
  };
  // Repeated keys collapse before the single-key rule is applied. "push" written twice is one key
  // and passes, while push, pull, push leaves two and is refused. The last value is the one
  // judged: 1 then null is accepted, null then 1 is refused for the 1.
  const Case git_op[] = {
      {R"({"root":"r","op":{"push":null,"push":null}})", "ok"},
      {R"({"root":"r","op":{"push":1,"push":null}})", "ok"},
      {R"({"root":"r","op":{"push":null,"push":1}})",
       BP "invalid type: integer `1`, expected unit"},
      {R"(["r",{"zip":null,"zip":null}])",
       BP "unknown variant `zip`, expected one of `stage`, `unstage`, `discard`, `commit`, "
          "`push`, `publish`, `pull`, `switch`, `create_branch`"},
      {R"({"root":"r","op":{"push":null,"pull":null,"push":null}})",
       BP "invalid value: map, expected map with a single key"},
  };
  for (const auto& c : git_op) EXPECT_EQ(refusal<GitOp>(c.params), c.want) << c.params;

  // With "b":1 written before "a":true, the message names the boolean, because "a" is read first.
  const Case spawn[] = {
      // the first bad value in key order, not in the order written
      {R"({"id":"i","cwd":"/","cols":1,"rows":1,"env":{"b":1,"a":true}})",
       BP "invalid type: boolean `true`, expected a string"},
      {R"({"id":"i","cwd":"/","cols":1,"rows":1,"env":{"A":1,"A":"x"}})", "ok"},
      {R"({"id":"i","cwd":"/","cols":1,"rows":1,"env":{"A":"x","A":1}})",
       BP "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : spawn) EXPECT_EQ(refusal<PtySpawn>(c.params), c.want) << c.params;

  // Here the repeated key sits in an object inside a list: the id of 1 is replaced by "c" before
  // the record is read. The next line does the same for an enumeration within the array form.
  EXPECT_EQ(refusal<EnginesDetect>(R"({"engines":[{"id":1,"commands":[],"id":"c"}]})"), "ok");
  EXPECT_EQ(refusal<FsCreate>(R"(["r","p",{"dir":[],"dir":null}])"), "ok");
}

TEST(ParamsNesting, RepeatedKeysKeepTheLastValue) {
  // The second "id" comes after the whole env object and still replaces the first. In env, "B"
  // goes from "1" to "3" while "A" stays as it was.
  auto s = read<PtySpawn>(
      R"({"id":"i","cwd":"/","cols":1,"rows":1,"env":{"B":"1","A":"2","B":"3"},"id":"j"})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->id, "j");
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ(s->env, (std::map<std::string, std::string>{{"A", "2"}, {"B", "3"}}));

  // The 7 would be refused if it were read, so success shows that the earlier value was dropped.
  auto op = read<GitOp>(R"({"root":"r","op":{"pull":7,"pull":null}})");
  ASSERT_TRUE(op);
  EXPECT_EQ(op->op, GitOpKind::Pull);
}

TEST(ResultRecords, EveryRecordInByteOrder) {
  auto dump = [](const nlohmann::json& j) { return j.dump(); };
  // The numbers sit at the limits of their types, so a writer that narrowed them, or went through
  // a double for 18446744073709551615, would change the text. An optional without a value keeps
  // its key with null, and an empty list is [] and not null.
  const std::pair<nlohmann::json, std::string> cases[] = {
      {write_result(PtySpawned{7}), R"({"pid":7})"},
      {write_result(PtyInfo{false, -2147483648, "t", 4294967295u}),
       R"({"alive":false,"exit_code":-2147483648,"id":"t","pid":4294967295})"},
      {write_result(PtyAttached{true, 3, 18446744073709551615ull}),
       R"({"alive":true,"pid":3,"seq":18446744073709551615})"},
      {write_result(FolderList{{"a", "b"}, "/", "/x"}),
       R"({"dirs":["a","b"],"parent":"/","path":"/x"})"},
      {write_result(DirEntry{true, EntryKind::Dir, "n", "d/n", true}),
       R"({"ignored":true,"kind":"dir","name":"n","path":"d/n","symlink":true})"},
      {write_result(FileStat{EntryKind::File, -5, 9}), R"({"kind":"file","mtime":-5,"size":9})"},
      {write_result(FileWritten{"h", 12}), R"({"hash":"h","mtime":12})"},
      {write_result(FsWatching{"w1"}), R"({"id":"w1"})"},
      {write_result(StatusEntry{ChangeKind::TypeChanged, "o", "p"}),
       R"({"change":"type_changed","oldPath":"o","path":"p"})"},
      {write_result(BranchEntry{1, 2, true, "main", false, std::nullopt}),
       R"({"ahead":1,"behind":2,"current":true,"name":"main","remote":false,"upstream":null})"},
      {write_result(LaneCreated{"abc", "korvat/x", "/w", "x"}),
       R"({"base":"abc","branch":"korvat/x","path":"/w","slug":"x"})"},
      {write_result(LaneMerged{"c1", {"a"}, true}),
       R"({"commit":"c1","conflicts":["a"],"merged":true})"},
      {write_result(DetectedEngine{"claude", "/bin/claude", std::nullopt}),
       R"({"id":"claude","path":"/bin/claude","version":null})"},
      {write_result(std::optional<std::string>()), "null"},
      {write_list(std::vector<DetectedEngine>{{"a", "/a", "1"}}),
       R"([{"id":"a","path":"/a","version":"1"}])"},
      {write_list(std::vector<LaneInfo>{}), "[]"},
      {null_result(), "null"},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(dump(value), want);

  // Just three members are set, so the rest of the text shows the defaults: null for the unset
  // optionals, empty strings for hash and path.
  FileRead image;
  image.kind = ContentKind::Image;
  image.data_url = "data:image/png;base64,AA==";
  image.size = 1;
  EXPECT_EQ(dump(write_result(image)),
            R"({"data_url":"data:image/png;base64,AA==","hash":"","hex":null,"kind":"image",)"
            R"("large":false,"mtime":0,"path":"","size":1,"text":null,"truncated":false,)"
            R"("writable":false})");
}

// The records written as text against the same records built as values and
// dumped: every byte the same, for escapes, bytes that aren't UTF-8, nulls
// and the extremes of the numbers.
nlohmann::json opt_value(const std::optional<std::string>& s) {
  return s ? nlohmann::json(*s) : nlohmann::json(nullptr);
}

// Built by hand and without write_result, so that the two can be compared. The outer braces make
// an object because each inner list is a pair starting with a string.
nlohmann::json as_value(const DirEntry& r) {
  return {{"ignored", r.ignored},
          {"kind", std::string(entry_kind_name(r.kind))},
          {"name", r.name},
          {"path", r.path},
          {"symlink", r.symlink}};
}

nlohmann::json as_value(const FileRead& r) {
  return {{"data_url", opt_value(r.data_url)},
          {"hash", r.hash},
          {"hex", opt_value(r.hex)},
          {"kind", std::string(content_kind_name(r.kind))},
          {"large", r.large},
          {"mtime", r.mtime},
          {"path", r.path},
          {"size", r.size},
          {"text", opt_value(r.text)},
          {"truncated", r.truncated},
          {"writable", r.writable}};
}

// The arguments ask for no indentation and for non-ASCII characters to stay as they are. Bytes
// that aren't UTF-8 are replaced by U+FFFD, where the default handler would throw; the records
// with such names need this.
std::string dumped(const nlohmann::json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

TEST(ResultRecords, TextWritersGiveTheValueWritersBytes) {
  const std::string awkward =
      "tab\there \"q\" back\\slash \x01\x1f\x7f caf\xC3\xA9 \xF0\x9F\x98\x80";
  // Split in two because a hex escape takes in every hex digit after it, and "b" is one. The final
  // 0xC3 opens a two-byte character that never ends.
  const std::string not_utf8 =
      "a\xFF"
      "b\xC3";
  std::vector<DirEntry> entries = {
      {false, EntryKind::File, "a.txt", "a.txt", false},
      {true, EntryKind::Dir, awkward, "d/" + awkward, true},
      {false, EntryKind::File, not_utf8, "x/" + not_utf8, true},
      {false, EntryKind::Dir, "", "", false},
  };
  nlohmann::json list = nlohmann::json::array();
  for (const auto& e : entries) {
    list.push_back(as_value(e));
    EXPECT_EQ(dumped(write_result(e)), dumped(as_value(e)));
  }
  // The loop compares entries one at a time; this adds the brackets and commas around them.
  EXPECT_EQ(write_text(entries), dumped(list));
  EXPECT_EQ(write_text(std::vector<DirEntry>{}), "[]");

  std::string long_text;
  // Each line brings a tab, two quotes and a line end to escape, so escapes recur all through a
  // long text.
  for (int i = 0; i < 2000; ++i) long_text += "line " + std::to_string(i) + "\t\"x\"\r\n";
  FileRead text;
  text.hash = std::string(64, 'a');
  // The smallest 64-bit value is written as a subtraction because 9223372036854775808 doesn't fit
  // the signed type before the minus applies.
  text.mtime = -9223372036854775807 - 1;
  text.path = "src/" + awkward;
  text.size = 18446744073709551615ull;
  text.text = long_text;
  text.large = true;
  text.truncated = true;
  text.writable = true;
  FileRead binary;
  binary.kind = ContentKind::Binary;
  binary.hex = "00000000  00 01  |..|\n";
  binary.mtime = 9223372036854775807;
  binary.path = not_utf8;
  FileRead image;
  image.kind = ContentKind::Image;
  image.data_url = "data:image/png;base64,AA==";
  image.hash = "meta:1:2";
  // Paired with the plain FileRead{} in the loop below: text has to come out as "" here and as
  // null there.
  FileRead empty_text;
  empty_text.text = "";
  for (const FileRead& r : {text, binary, image, empty_text, FileRead{}}) {
    EXPECT_EQ(write_text(r), dumped(as_value(r))) << r.path;
    EXPECT_EQ(dumped(write_result(r)), dumped(as_value(r))) << r.path;
    // As the method table answers it: written straight into the reply line.
    auto outcome = dispatch::detail::write_outcome(dispatch::Result<FileRead>(r));
    ASSERT_TRUE(outcome);
    // Confirms that the result was kept as written text; without it, the comparison of reply lines
    // could pass without using that path.
    EXPECT_TRUE(outcome->is_written());
    EXPECT_EQ(response_line(9, outcome), response_line(9, as_value(r))) << r.path;
  }
  // The same check for a list, against the array of values built above.
  auto listed = dispatch::detail::write_outcome(dispatch::Result<std::vector<DirEntry>>(entries));
  EXPECT_EQ(response_line(1, listed), response_line(1, list));
}

}  // namespace
}  // namespace korvat::rpc
