/*
 * Pins the protocol's wire format in both directions. Lines given to Message::parse must yield the
 * expected fields or be refused, while the line writers and result writers are compared with the
 * text they should give. Most refusal cases check only that parsing fails; the long-line test also
 * compares the message and its column. The tests share no fixture or state, so each can run alone
 * and in any order.
 */
#include "host/rpc.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "host/rpc_results.h"

namespace korvat::rpc {
namespace {

// One line of each sort: a request has an id and a method, a notification has a method without an
// id, and a response carries an id with an error or a result.
TEST(MessageParse, ReadsRequestsNotificationsAndResponses) {
  // The line end is part of the input here: a trailing CR LF must not count as trailing text.
  auto m = Message::parse(R"({"jsonrpc":"2.0","id":7,"method":"pty.list","params":{"a":1}})"
                          "\r\n");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->jsonrpc, "2.0");
  EXPECT_EQ(m->id, 7u);
  EXPECT_EQ(m->method, "pty.list");
  ASSERT_TRUE(m->params);
  EXPECT_TRUE(m->params->is_object());

  // jsonrpc has to be a string, but its content isn't compared with "2.0", so an empty one passes.
  // A null id or null params reads the same as a missing one, and the unknown member x is skipped.
  auto n = Message::parse(R"({"jsonrpc":"","id":null,"method":"mcp.in","params":null,"x":[1]})");
  ASSERT_TRUE(n) << n.error();
  EXPECT_FALSE(n->id);
  EXPECT_FALSE(n->params);

  auto r = Message::parse(
      R"({"jsonrpc":"2.0","id":3,"error":{"code":-32000,"message":"m","kind":"NOT_FOUND"}})");
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->error);
  // The kind travels as an upper-case name and is mapped to the enum on reading.
  EXPECT_EQ(r->error->kind, RpcErrorKind::NotFound);
  EXPECT_EQ(r->error->code, -32000);
}

TEST(MessageParse, IdsAtBothEndsOfTheRange) {
  // The ends of an unsigned 64-bit integer, 0 and 2^64 - 1. Comparing the digits after a round
  // trip shows that the id never passed through a double, which would round the larger one.
  for (const char* id : {"0", "18446744073709551615"}) {
    auto m = Message::parse(std::string(R"({"jsonrpc":"2.0","method":"m","id":)") + id + "}");
    ASSERT_TRUE(m) << id;
    EXPECT_EQ(std::to_string(*m->id), id);
  }
  // -0 is the number 0: read, and so answered, as 0.
  auto zero = Message::parse(R"({"jsonrpc":"2.0","method":"m","id":-0})");
  ASSERT_TRUE(zero) << zero.error();
  EXPECT_EQ(zero->id, 0u);
}

// A line may nest arrays and objects 128 levels deep, the message itself
// being the first, wherever the nesting is: in params, in a member that is
// otherwise ignored, in the array form. One level more makes it unreadable.
TEST(MessageParse, NestingUpTo128LevelsCountingTheMessage) {
  // nested(3) gives [[[]]]: as many levels as asked, with nothing inside.
  const auto nested = [](int levels) {
    return std::string(static_cast<size_t>(levels), '[') +
           std::string(static_cast<size_t>(levels), ']');
  };
  // Each line reaches inner + 1 levels, the message being the first. In the third line the params
  // object is a level too, so its arrays get inner - 1: for 127 that is 1 + 1 + 126 = 128.
  const auto lines = [&](int inner) {
    return std::vector<std::string>{
        R"({"jsonrpc":"2.0","id":1,"method":"m","params":)" + nested(inner) + "}",
        R"({"jsonrpc":"2.0","id":1,"method":"m","x":)" + nested(inner) + "}",
        R"({"jsonrpc":"2.0","id":1,"method":"m","params":{"a":)" + nested(inner - 1) + "}}",
        R"(["2.0",1,"m",)" + nested(inner) + "]",
    };
  };
  // Only the start of the line is printed on failure, enough to tell which of the four shapes it
  // was.
  for (const auto& line : lines(127)) EXPECT_TRUE(Message::parse(line)) << line.substr(0, 60);
  for (const auto& line : lines(128)) EXPECT_FALSE(Message::parse(line)) << line.substr(0, 60);
}

TEST(MessageParse, ArrayForm) {
  // The places stand for jsonrpc, id, method, params, result and error, in that order. A line that
  // stops early leaves the remaining ones unset.
  auto m = Message::parse(R"(["2.0",3,"pty.list"])");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->id, 3u);
  EXPECT_EQ(m->method, "pty.list");
  EXPECT_FALSE(m->params);
}

TEST(MessageParse, UnreadableLines) {
  // The id 18446744073709551616 is one past the largest that fits. In the array form, [] lacks the
  // required jsonrpc and the 7 is a seventh element where there are six places. The kind "io"
  // fails because names are matched in upper case.
  const char* cases[] = {
      "",
      "   \n",
      "5",
      R"({"id":1,"method":"m"})",                                     // no jsonrpc
      R"({"jsonrpc":"2.0","id":"1","method":"m"})",                   // string id
      R"({"jsonrpc":"2.0","id":-1,"method":"m"})",                    // negative id
      R"({"jsonrpc":"2.0","id":1.5,"method":"m"})",                   // fraction
      R"({"jsonrpc":"2.0","id":18446744073709551616,"method":"m"})",  // beyond 64 bits
      R"({"jsonrpc":"2.0","id":1,"id":2,"method":"m"})",              // duplicate member
      R"({"jsonrpc":"2.0","method":"m"} x)",                          // trailing text
      R"([])",
      R"(["2.0",1,"m",null,null,null,7])",
      R"({"jsonrpc":"2.0","id":1,"error":{"code":1,"message":"m","kind":"io"}})",
      R"({"jsonrpc":2,"method":"m"})",
  };
  for (const char* c : cases) EXPECT_FALSE(Message::parse(c)) << c;
}

// Long lines of any shape: the frame reads as before, with the same refusal
// texts at the same places; only params too large to build are elided.
TEST(MessageParse, LongLinesReadWithinTheirBudget) {
  // Grows by two bytes a turn up to 4 MiB, which makes 2097152 elements of one digit: little text
  // for each value, but a great many values to build.
  std::string zeros = "[0";
  while (zeros.size() < (4u << 20)) zeros += ",0";
  zeros += "]";
  // The big array stands once in a skipped member and once inside params. The id and method
  // between them, and the small member b after them, must still be read.
  auto m = Message::parse(R"({"jsonrpc":"2.0","x":)" + zeros + R"(,"id":4,"method":"pty.list",)" +
                          R"("params":{"a":)" + zeros + R"(,"b":"kept"}})");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->id, 4u);
  EXPECT_EQ(m->method, "pty.list");
  ASSERT_TRUE(m->params);
  // Eliding works on the member that is too large, not on the object around it: a is dropped while
  // its sibling b keeps its text.
  EXPECT_FALSE(m->params->elided);
  EXPECT_TRUE(m->params->find("a")->elided);
  EXPECT_EQ(m->params->find("b")->text, "kept");

  // Here the big array is params itself, so the mark sits on params, which still counts as
  // present.
  auto whole = Message::parse(R"(["2.0",5,"pty.list",)" + zeros + "]");
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_TRUE(whole->params->elided);

  // Columns are 1-based byte offsets.
  auto column = [](size_t index) { return std::to_string(index + 1); };
  // The place of this refusal is the closing quote of the second id: rfind gives the index of its
  // i, and two further on is the quote.
  const std::string duplicate = R"({"jsonrpc":"2.0","x":)" + zeros + R"(,"id":1,"id":2})";
  // Refused at the closing bracket of the array, the last byte but one of the line, so the place
  // lies after the whole value and not at its start.
  const std::string wrong_id = R"({"jsonrpc":"2.0","id":)" + zeros + "}";
  // The space before "method" is where the comma is lacking, but the place given is the next byte
  // that isn't white space, the opening quote, hence the + 1 on the index of the space.
  const std::string missing_comma = R"({"jsonrpc":"2.0","x":)" + zeros + R"(,"id":1 "method":"m"})";
  // In the array form `["2.0",1,"m",null,null,null,` is 28 bytes long, so column 29 is the first
  // byte of the seventh element: the refusal comes before the big array is read.
  const struct {
    std::string line;
    std::string refusal;
  } refused[] = {
      {duplicate, "duplicate field `id` at line 1 column " + column(duplicate.rfind("id") + 2)},
      {wrong_id,
       "invalid type: sequence, expected u64 at line 1 column " + column(wrong_id.size() - 2)},
      {R"(["2.0",1,"m",null,null,null,)" + zeros + ",7]",
       "trailing characters at line 1 column 29"},
      {missing_comma,
       "expected `,` or `}` at line 1 column " + column(missing_comma.find(R"( "method")") + 1)},
  };
  for (const auto& c : refused) {
    auto r = Message::parse(c.line);
    // Prints the expected refusal rather than the line, which is over 4 MiB long.
    ASSERT_FALSE(r) << c.refusal;
    EXPECT_EQ(r.error(), c.refusal);
  }
}

TEST(MessageWrite, FrameOrderAndEscaping) {
  // Given out of order on purpose: the params are sorted, while the frame around them keeps its
  // fixed order of jsonrpc, id, method and params. The newline inside the string is escaped, so
  // the only raw one ends the line.
  nlohmann::json params = {{"zeta", 1}, {"alpha", "a\"b\n"}};
  EXPECT_EQ(notification_line("pty.output", params),
            "{\"jsonrpc\":\"2.0\",\"method\":\"pty.output\",\"params\":"
            "{\"alpha\":\"a\\\"b\\n\",\"zeta\":1}}\n");
  EXPECT_EQ(request_line(1, "mcp.attach", {{"channel", "ab"}}),
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"mcp.attach\",\"params\":"
            "{\"channel\":\"ab\"}}\n");
  // An empty result is still written out as null, although parse reads a null result as none.
  EXPECT_EQ(response_line(7, Outcome(nlohmann::json())),
            "{\"jsonrpc\":\"2.0\",\"id\":7,\"result\":null}\n");
  // The largest id must come out unsigned and in full. A protocol error carries -32600, unlike the
  // -32000 of handler errors.
  EXPECT_EQ(
      response_line(18446744073709551615u, tl::unexpected(RpcError::protocol("Unknown method x"))),
      "{\"jsonrpc\":\"2.0\",\"id\":18446744073709551615,\"error\":{\"code\":-32600,"
      "\"message\":\"Unknown method x\",\"kind\":\"PROTOCOL\"}}\n");
}

TEST(MessageWrite, InvalidUtf8IsReplacedNotThrown) {
  // The byte 0xff can't occur in UTF-8, and nlohmann's dump throws on it by default. The writer
  // must put U+FFFD, the bytes EF BF BD, in its place.
  std::string line = notification_line("m", {{"s", std::string("a\xff")}});
  EXPECT_NE(line.find("a\xef\xbf\xbd"), std::string::npos) << line;
}

TEST(ErrorConstructors, CodesAndKinds) {
  EXPECT_EQ(bad_base64_error(),
            (RpcError{-32000, "That data isn't base64", RpcErrorKind::Invalid}));
  // 2 is ENOENT on Linux; the message carries the system's text followed by the number.
  auto io = RpcError::from_io(sys::IoError::from_errno(2));
  EXPECT_EQ(io.kind, RpcErrorKind::Io);
  EXPECT_EQ(io.code, -32000);
  EXPECT_EQ(io.message, "No such file or directory (os error 2)");
  // Relies on the kinds being numbered from 0 without gaps and on Protocol being the last: a kind
  // declared after it would not be reached.
  for (int k = 0; k <= static_cast<int>(RpcErrorKind::Protocol); ++k) {
    auto kind = static_cast<RpcErrorKind>(k);
    EXPECT_EQ(kind_from_name(kind_name(kind)), kind);
  }
  // Names are matched by exact case.
  EXPECT_FALSE(kind_from_name("not_found"));
}

TEST(ResultWriters, MembersInByteOrderAndOptionalForms) {
  auto dump = [](const nlohmann::json& j) { return j.dump(); };
  HelloReply h{"x86_64", 5, "/h", "0.1.0", "linux", 1};
  EXPECT_EQ(dump(write_result(h)),
            R"({"arch":"x86_64","daemon_pid":5,"home":"/h","host_version":"0.1.0",)"
            R"("os":"linux","protocol":1})");
  // dump sorts the members, while write_text gives them in the order they were written, so equal
  // strings show that the hand-kept order of the text is right.
  EXPECT_EQ(write_text(h), dump(write_result(h)));
  DiffEntry d;
  d.change = ChangeKind::Renamed;
  d.old_path = "a";
  d.path = "b";
  EXPECT_EQ(dump(write_result(d)),
            R"({"additions":0,"binary":false,"change":"renamed","deletions":0,"oldPath":"a",)"
            R"("patch":"","path":"b","truncated":false})");
  d.old_path.reset();
  // With no old path the member is absent altogether, not null.
  EXPECT_EQ(dump(write_result(d)).find("oldPath"), std::string::npos);
  // Unlike oldPath, the optional data_url and hex are written as null when unset. The mtime of -1
  // checks that times stay signed.
  FileRead f;
  f.text = "hi";
  f.mtime = -1;
  EXPECT_EQ(dump(write_result(f)),
            R"({"data_url":null,"hash":"","hex":null,"kind":"text","large":false,"mtime":-1,)"
            R"("path":"","size":0,"text":"hi","truncated":false,"writable":false})");
  RepoStatus rs;
  // The fields are change, old_path and path, in the order they are declared.
  rs.status.staged.push_back({ChangeKind::Untracked, std::nullopt, "p"});
  EXPECT_EQ(dump(write_result(rs)),
            R"({"status":{"ahead":0,"behind":0,"branch":null,"noCommits":false,)"
            R"("staged":[{"change":"untracked","path":"p"}],"unstaged":[],"upstream":null},)"
            R"("top":""})");
  // No status at all is null, which differs from a default RepoStatus with its members written
  // out.
  EXPECT_EQ(dump(write_result(std::optional<RepoStatus>())), "null");
  EXPECT_EQ(dump(write_result(FolderList{})), R"({"dirs":[],"parent":null,"path":""})");
  EXPECT_EQ(dump(write_result(PtyInfo{true, std::nullopt, "t", 9})),
            R"({"alive":true,"exit_code":null,"id":"t","pid":9})");
  EXPECT_EQ(dump(write_result(LaneInfo{"b", 3, "p"})), R"({"branch":"b","idleDays":3,"path":"p"})");
  // An empty folder is an empty array, never null.
  EXPECT_EQ(dump(write_list(std::vector<DirEntry>{})), "[]");
  EXPECT_EQ(dump(write_result(LaneMerged{})), R"({"commit":null,"conflicts":[],"merged":false})");
  EXPECT_EQ(dump(write_result(std::optional<std::string>("x"))), R"("x")");
}

TEST(MessageParseShapes, ReadableShapes) {
  // params, result and error tell only whether the field is present, not what it holds; id and
  // method are compared by value, with nullopt for none.
  struct {
    std::string line;
    std::optional<uint64_t> id;
    std::optional<std::string> method;
    bool params, result, error;
  } cases[] = {
      // id null with a method: a notification
      {R"({"jsonrpc":"2.0","id":null,"method":"mcp.in"})", std::nullopt, "mcp.in", false, false,
       false},
      // unknown members are skipped whatever they hold, repeated ones too
      {R"({"x":{"a":[1,{"b":null}]},"jsonrpc":"2.0","x":2,"id":4,"method":"m"})", 4, "m", false,
       false, false},
      // white space around the object, CR LF at the end
      {" \t{\"jsonrpc\":\"2.0\",\"method\":\"m\",\"params\":[]} \r\n", std::nullopt, "m", true,
       false, false},
      // array form ending early, and with explicit nulls
      {R"(["2.0"])", std::nullopt, std::nullopt, false, false, false},
      {R"(["2.0",null,"m",null,null,null])", std::nullopt, "m", false, false, false},
      {R"(["2.0",9,null,null,false])", 9, std::nullopt, false, true, false},
      // an error object in array form, with extra members in object form
      {R"(["2.0",1,null,null,null,[-32000,"m","IO"]])", 1, std::nullopt, false, false, true},
      {R"({"jsonrpc":"2.0","id":1,"error":{"kind":"EXISTS","x":1,"message":"m","code":5}})", 1,
       std::nullopt, false, false, true},
      // a result of false or 0 is a result; null is none
      {R"({"jsonrpc":"2.0","id":2,"result":0})", 2, std::nullopt, false, true, false},
      {R"({"jsonrpc":"2.0","id":2,"result":null})", 2, std::nullopt, false, false, false},
  };
  for (const auto& c : cases) {
    auto m = rpc::Message::parse(c.line);
    ASSERT_TRUE(m) << c.line << ": " << m.error();
    EXPECT_EQ(m->id, c.id) << c.line;
    EXPECT_EQ(m->method, c.method) << c.line;
    EXPECT_EQ(m->params.has_value(), c.params) << c.line;
    EXPECT_EQ(m->result.has_value(), c.result) << c.line;
    EXPECT_EQ(m->error.has_value(), c.error) << c.line;
  }
}

TEST(MessageParseShapes, UnreadableShapes) {
  // 200 levels, well past the limit of 128.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // A repeated known member is refused even when the second is null, as with params, while unknown
  // ones may repeat. A null jsonrpc fails although a null id is accepted. The error code
  // 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds.
  const std::string cases[] = {
      R"("text")",
      "null",
      R"({"jsonrpc":"2.0","method":"m"}{"jsonrpc":"2.0"})",  // two objects on one line
      R"({"jsonrpc":"2.0","id":1e2,"method":"m"})",          // exponent
      R"({"jsonrpc":"2.0","id":true,"method":"m"})",
      R"({"jsonrpc":"2.0","method":5})",
      R"({"jsonrpc":"2.0","method":"m","method":"m"})",
      R"({"jsonrpc":"2.0","params":1,"params":null})",
      R"({"jsonrpc":null,"method":"m"})",
      R"([1,2])",  // jsonrpc must be a string in the array form too
      R"({"jsonrpc":"2.0","id":1,"error":{"code":1,"message":"m"}})",
      R"({"jsonrpc":"2.0","id":1,"error":{"code":1.5,"message":"m","kind":"IO"}})",
      R"({"jsonrpc":"2.0","id":1,"error":{"code":9223372036854775808,"message":"m","kind":"IO"}})",
      R"({"jsonrpc":"2.0","id":1,"error":{"code":1,"message":"m","kind":"IO","kind":"IO"}})",
      R"({"jsonrpc":"2.0","id":1,"error":[1,"m","Io"]})",
      R"({"jsonrpc":"2.0","id":1,"error":"IO"})",
      "{\"jsonrpc\":\"2.0\",\"method\":\"\xff\"}",  // not UTF-8
      "\xef\xbb\xbf{\"jsonrpc\":\"2.0\"}",          // a byte-order mark
      R"({"jsonrpc":"2.0","params":)" + deep + "}",
  };
  for (const auto& c : cases) EXPECT_FALSE(rpc::Message::parse(c)) << c;
}

TEST(MessageWriteShapes, ErrorResponsesCarryNoResult) {
  // Id 0 is a real id and must be written, not taken for a missing one.
  auto line = rpc::response_line(
      0, tl::unexpected(rpc::RpcError::handler(rpc::RpcErrorKind::PathEscape, "a \"b\"")));
  EXPECT_EQ(line,
            "{\"jsonrpc\":\"2.0\",\"id\":0,\"error\":{\"code\":-32000,\"message\":\"a \\\"b\\\"\","
            "\"kind\":\"PATH_ESCAPE\"}}\n");
  // Nested objects come out in byte order of their names, at any depth.
  nlohmann::json v = {{"b", {{"z", 1}, {"A", 2}}},
                      {"a", nlohmann::json::array({{{"y", 1}, {"x", 2}}})}};
  // Byte order puts capitals first: "A" is 0x41 and "z" is 0x7a, so A precedes z though it was
  // given second. The object inside the array is sorted in the same way.
  EXPECT_EQ(rpc::response_line(1, v),
            R"({"jsonrpc":"2.0","id":1,"result":{"a":[{"x":2,"y":1}],"b":{"A":2,"z":1}}})"
            "\n");
}

}  // namespace
}  // namespace korvat::rpc
