/*
 * Runs a table of JSON texts through the params reader and compares each whole refusal message,
 * then looks into the fields of a few accepted records. A table row names its record as a string,
 * and a map turns that name into a function that reads a parsed value as the matching type and
 * answers "ok" or the refusal text. The table therefore fixes the wording and also, where a value
 * has several things wrong, which of them is reported. An "ok" row shows acceptance alone; the
 * second test is the one that checks what was read.
 */
#include "host/rpc_params.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "core/json/reader.h"

namespace korvat::rpc {
namespace {

// The refusal text of reading `text` as the record, or "ok".
using Reader = std::function<std::string(const json::Value*)>;

// Hides the record type behind one function signature, so that rows for different records can
// share a table. The code and kind are checked in here, which covers them for every refusal a row
// produces without a column of their own.
template <class T>
Reader reader() {
  return [](const json::Value* v) {
    auto r = read_params<T>(v);
    if (r) return std::string("ok");
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function returning
    // a string can't do.
    EXPECT_EQ(r.error().code, -32600);
    EXPECT_EQ(r.error().kind, RpcErrorKind::Protocol);
    return r.error().message;
  };
}

// A record named in the table needs an entry here, because the lookup uses at(), which throws on
// an unknown name. The map is built on the first call and shared by later ones.
const std::map<std::string, Reader>& readers() {
  static const std::map<std::string, Reader> m = {
      {"Hello", reader<Hello>()},           {"PtySpawn", reader<PtySpawn>()},
      {"PtyAttach", reader<PtyAttach>()},   {"FsPath", reader<FsPath>()},
      {"FsWrite", reader<FsWrite>()},       {"FsWatching", reader<FsWatching>()},
      {"FsCreate", reader<FsCreate>()},     {"GitDiff", reader<GitDiff>()},
      {"GitOp", reader<GitOp>()},           {"EnginesDetect", reader<EnginesDetect>()},
      {"McpChannel", reader<McpChannel>()},
  };
  return m;
}

std::string read_as(const std::string& record, const std::string& text) {
  // "<absent>" is not JSON, so it can't be mistaken for a params text. It stands for a request
  // without params, which reaches the reader as a null pointer; the first two rows expect the same
  // message for that and for a written null.
  if (text == "<absent>") return readers().at(record)(nullptr);
  auto v = json::parse(text);
  // A row's params have to be valid JSON, since the value is dereferenced next. Malformed text is
  // the parser's concern and has no place in this table.
  EXPECT_TRUE(v) << text;
  return readers().at(record)(&*v);
}

// Both texts are compared or parsed exactly as written, so a change of wording in the reader shows
// up here as a failing row.
struct Case {
  const char* record;
  const char* params;
  const char* want;  // "ok" or the whole message
};

// A macro, because the compiler joins it with the string literal that follows, which a constant
// would not allow. It also spells the prefix independently of kBadParameters, so a change to that
// constant fails these rows.
#define BP "Bad parameters: "

// Object values are read in key order before missing fields are looked for: {"root":1,"path":2} is
// refused for the 2, and {"path":2} for the 2 and not for the missing root. In an array, trailing
// fields that have a default may be left off, and the length in the message is the index of the
// first required field not found. So PtySpawn from ["i"] says 3, as argv and command are skipped
// and cwd is at index 3; with cwd given it says 5, as env is skipped and cols is at index 5.
const Case kCases[] = {
    // The params value itself.
    {"FsPath", "<absent>", BP "invalid type: null, expected struct FsPath"},
    {"FsPath", "null", BP "invalid type: null, expected struct FsPath"},
    {"FsPath", R"("a\"b")", BP R"(invalid type: string "a\"b", expected struct FsPath)"},
    {"FsPath", "7", BP "invalid type: integer `7`, expected struct FsPath"},
    // Object form: missing fields in field order, values in key order.
    {"FsPath", "{}", BP "missing field `root`"},
    {"FsPath", R"({"path":"p"})", BP "missing field `root`"},
    {"FsPath", R"({"root":"r"})", BP "missing field `path`"},
    {"FsPath", R"({"root":1,"path":2})", BP "invalid type: integer `2`, expected a string"},
    {"FsPath", R"({"path":2})", BP "invalid type: integer `2`, expected a string"},
    {"FsPath", R"({"root":"r","path":"p","colour":{"x":[]}})", "ok"},
    {"FsPath", R"({"Root":"r","path":"p"})", BP "missing field `root`"},
    {"FsPath", R"({"root":1,"root":"r","path":"p"})", "ok"},  // the last value counts
    // Array form.
    {"FsPath", R"(["r"])", BP "invalid length 1, expected struct FsPath with 2 elements"},
    {"FsPath", R"(["r","p","x"])", BP "invalid length 3, expected fewer elements in array"},
    {"FsPath", R"(["r",5])", BP "invalid type: integer `5`, expected a string"},
    {"FsWatching", "[]", BP "invalid length 0, expected struct FsWatching with 1 element"},
    {"FsWrite", R"(["r","p"])", "ok"},
    {"FsWrite", R"(["r","p",null,null,null])", "ok"},
    {"FsWrite", R"({"root":"r","path":"p","text":null})", "ok"},
    {"PtySpawn", R"(["i"])", BP "invalid length 3, expected struct PtySpawn with 7 elements"},
    {"PtySpawn", R"(["i",null,null,"/"])",
     BP "invalid length 5, expected struct PtySpawn with 7 elements"},
    {"PtySpawn", R"(["i",null,null,"/",null])", BP "invalid type: null, expected a map"},
    {"PtySpawn", R"(["i",null,null,"/",{},80,24])", "ok"},
    // u16 / u32 / u64.
    {"PtySpawn", R"({"id":"i","cwd":"/","cols":70000,"rows":1})",
     BP "invalid value: integer `70000`, expected u16"},
    {"PtySpawn", R"({"id":"i","cwd":"/","cols":-1,"rows":1})",
     BP "invalid value: integer `-1`, expected u16"},
    {"PtySpawn", R"({"id":"i","cwd":"/","cols":80.0,"rows":1})",
     BP "invalid type: floating point `80.0`, expected u16"},
    {"PtySpawn", R"({"id":"i","cwd":"/","cols":"80","rows":1})",
     BP R"(invalid type: string "80", expected u16)"},
    {"PtySpawn", R"({"id":"i","cwd":"/","cols":0,"rows":65535})", "ok"},
    {"PtySpawn", R"(["i",null,null,"/",{},80,1e1])",
     BP "invalid type: floating point `10.0`, expected u16"},
    {"Hello", R"({"protocol":4294967296,"client_version":"v"})",
     BP "invalid value: integer `4294967296`, expected u32"},
    {"Hello", R"({"protocol":1.5,"client_version":"v"})",
     BP "invalid type: floating point `1.5`, expected u32"},
    {"Hello", R"([null,"v"])", BP "invalid type: null, expected u32"},
    {"Hello", R"({"protocol":1})", BP "missing field `client_version`"},
    {"PtyAttach", R"({"id":"t","from_seq":18446744073709551615})", "ok"},
    {"PtyAttach", R"({"id":"t","from_seq":18446744073709551616})",
     BP "invalid value: integer `18446744073709551616`, expected u64"},
    {"PtyAttach", R"(["t",-5])", BP "invalid value: integer `-5`, expected u64"},
    // bool.
    {"GitDiff", R"({"root":"r","path":"p","staged":null})",
     BP "invalid type: null, expected a boolean"},
    {"GitDiff", R"(["r","p",1])", BP "invalid type: integer `1`, expected a boolean"},
    {"GitDiff", R"({"root":"r","path":"p"})", "ok"},
    // Lists and maps.
    {"GitOp", R"({"root":"r","op":"stage","paths":null})",
     BP "invalid type: null, expected a sequence"},
    {"GitOp", R"(["r","stage",["a",2]])", BP "invalid type: integer `2`, expected a string"},
    {"PtySpawn", R"({"id":"i","cwd":"/","cols":1,"rows":1,"argv":null})", "ok"},
    {"PtySpawn", R"({"id":"i","cwd":"/","cols":1,"rows":1,"argv":"sh"})",
     BP R"(invalid type: string "sh", expected a sequence)"},
    {"PtySpawn", R"({"id":"i","cwd":"/","cols":1,"rows":1,"env":{"A":1}})",
     BP "invalid type: integer `1`, expected a string"},
    {"PtySpawn", R"(["i",null,null,"/",[],1,1])", BP "invalid type: sequence, expected a map"},
    // Enumerations.
    {"GitOp", R"({"root":"r","op":"merge"})",
     BP "unknown variant `merge`, expected one of `stage`, `unstage`, `discard`, `commit`, "
        "`push`, `publish`, `pull`, `switch`, `create_branch`"},
    {"GitOp", R"(["r","Push"])",
     BP "unknown variant `Push`, expected one of `stage`, `unstage`, `discard`, `commit`, "
        "`push`, `publish`, `pull`, `switch`, `create_branch`"},
    {"GitOp", R"({"root":"r","op":3})", BP "invalid type: integer `3`, expected string or map"},
    {"GitOp", R"({"root":"r","op":{}})", BP "invalid value: map, expected map with a single key"},
    {"GitOp", R"({"root":"r","op":{"push":1}})", BP "invalid type: integer `1`, expected unit"},
    {"GitOp", R"({"root":"r","op":{"push":null}})", "ok"},
    {"FsCreate", R"({"root":"r","path":"p","kind":"folder"})",
     BP "unknown variant `folder`, expected `file` or `dir`"},
    {"FsCreate", R"(["r","p","dir"])", "ok"},
    // Optional strings.
    {"FsWrite", R"({"root":"r","path":"p","text":5})",
     BP "invalid type: integer `5`, expected a string"},
    {"FsWrite", R"(["r","p",null,true])", BP "invalid type: boolean `true`, expected a string"},
    // The same refusals in the array form.
    {"PtySpawn", R"(["i",null,null,"/",{},70000,1])",
     BP "invalid value: integer `70000`, expected u16"},
    {"PtySpawn", R"(["i",null,null,"/",{},-1,1])", BP "invalid value: integer `-1`, expected u16"},
    {"PtySpawn", R"(["i",null,null,"/",{},"80",1])",
     BP R"(invalid type: string "80", expected u16)"},
    {"PtySpawn", R"(["i",["a",{}],null,"/",{},1,1])", BP "invalid type: map, expected a string"},
    {"PtySpawn", R"(["i",null,null,"/",{"A":false},1,1])",
     BP "invalid type: boolean `false`, expected a string"},
    {"Hello", R"([4294967296,"v"])", BP "invalid value: integer `4294967296`, expected u32"},
    {"GitOp", R"(["r",3])", BP "invalid type: integer `3`, expected string or map"},
    {"GitOp", R"(["r",{}])", BP "invalid value: map, expected map with a single key"},
    {"GitOp", R"(["r",{"push":null,"pull":null}])",
     BP "invalid value: map, expected map with a single key"},
    {"GitOp", R"(["r",{"push":[]}])", BP "invalid type: sequence, expected unit"},
    {"GitOp", R"(["r","stage",null])", BP "invalid type: null, expected a sequence"},
    {"FsCreate", R"(["r","p",{"folder":null}])",
     BP "unknown variant `folder`, expected `file` or `dir`"},
    {"EnginesDetect", R"([[5]])", BP "invalid type: integer `5`, expected struct DetectWanted"},
    {"EnginesDetect", R"([[{"id":"c","commands":[],"x":1}],1])",
     BP "invalid length 2, expected fewer elements in array"},
    {"EnginesDetect", R"([null])", BP "invalid type: null, expected a sequence"},
    // Record lists.
    {"EnginesDetect", R"({"engines":[5]})",
     BP "invalid type: integer `5`, expected struct DetectWanted"},
    {"EnginesDetect", R"({"engines":[{"id":"claude"}]})", BP "missing field `commands`"},
    {"EnginesDetect", R"([[["c",["claude"]]]])", "ok"},
    {"EnginesDetect", R"([[["c"]]])",
     BP "invalid length 1, expected struct DetectWanted with 3 elements"},
    {"EnginesDetect", R"({"engines":{}})", BP "invalid type: map, expected a sequence"},
    {"McpChannel", R"({"channel":"c","keep":"yes"})",
     BP R"(invalid type: string "yes", expected a boolean)"},
    {"McpChannel", R"(["c"])", "ok"},
};

// An enumeration reads from its name or from an object with that name as its single key and null
// as the value: {"push":null} is accepted, {"push":1} is refused for the 1, and {} for its lack of
// a key. For integers the written form matters as well as the range: 80.0 and 1e1 are refused for
// u16 although they are whole numbers, 65535 is accepted and 70000 is out of range. A failed row
// doesn't stop the loop, so one run shows them all.
TEST(ParamsRecords, RefusalTextsAndAcceptedForms) {
  for (const auto& c : kCases) {
    EXPECT_EQ(read_as(c.record, c.params), c.want) << c.record << " " << c.params;
  }
}

TEST(ParamsRecords, DefaultsAndNone) {
  // argv is given but empty, while command and env are left out. The reader has to keep these
  // apart: argv holds an empty list, command holds nothing, and env falls back to an empty map.
  auto v = json::parse(R"({"id":"i","cwd":"/","cols":80,"rows":24,"argv":[]})");
  auto s = read_params<PtySpawn>(&*v);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->argv);
  EXPECT_TRUE(s->argv->empty());
  EXPECT_FALSE(s->command);
  EXPECT_TRUE(s->env.empty());

  // The null keeps the place of message, so that "b" lands in branch, the fifth field. The
  // operation uses the single-key object form here, inside an array.
  auto g = json::parse(R"(["r",{"create_branch":null},["a"],null,"b"])");
  auto op = read_params<GitOp>(&*g);
  ASSERT_TRUE(op);
  EXPECT_EQ(op->op, GitOpKind::CreateBranch);
  EXPECT_EQ(op->paths, std::vector<std::string>{"a"});
  EXPECT_FALSE(op->message);
  // Comparing the optional with a string also fails when it is none, so no separate check is
  // needed.
  EXPECT_EQ(op->branch, "b");

  auto m = json::parse(R"({"channel":"c"})");
  EXPECT_FALSE(read_params<McpChannel>(&*m)->keep);
}

}  // namespace
}  // namespace korvat::rpc
