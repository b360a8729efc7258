/*
 * Covers the run command from its arguments to its exit status. The tables pin which argument
 * lists parse and how a refusal reads, the exact bytes and signature of the request, which reply
 * bodies decode, and the output, error text and status that each reply ends in. The functions are
 * called directly on literal values, so no test here opens a socket or starts a process.
 */
#include "engines/run.h"

#include <gtest/gtest.h>

#include "engines/status.h"

namespace korvat::hook {
namespace {

using Words = std::vector<std::string>;

// The first argument must be exactly "run". One "--" directly after it is dropped and later ones
// are kept, so `run -- -- x` gives the words "--" and "x".
TEST(RunArgs, Table) {
  struct Case {
    std::vector<std::string_view> args;
    std::optional<Words> words;  // nullopt: refused with `err`
    std::string err;
  };
  const std::string usage(kRunUsage);
  // Blank words are kept as long as some word is not blank, but a list made only of blanks gets
  // the usage text. Encoding is judged before the shape of the command: {"\xc3", "x"} does not
  // start with "run", yet it is refused as not UTF-8.
  const Case cases[] = {
      {{"run", "ls"}, Words{"ls"}, ""},
      {{"run", "--", "ls", "-la"}, Words{"ls", "-la"}, ""},
      {{"run", "--", "--", "x"}, Words{"--", "x"}, ""},
      {{"run", "ls", "--"}, Words{"ls", "--"}, ""},
      {{"run", "", "ls", " "}, Words{"", "ls", " "}, ""},
      {{"run", "-x"}, Words{"-x"}, ""},
      {{"run"}, std::nullopt, usage},
      {{"run", "--"}, std::nullopt, usage},
      {{"run", " ", "\t", "\xe3\x80\x80"}, std::nullopt, usage},  // IDEOGRAPHIC SPACE
      {{"run", "--", ""}, std::nullopt, usage},
      {{}, std::nullopt, usage},
      {{"build", "x"}, std::nullopt, usage},
      {{"Run", "x"}, std::nullopt, usage},
      {{"--", "run", "x"}, std::nullopt, usage},
      {{"run", "\xff"}, std::nullopt, std::string(kRunArgsNotUtf8)},
      {{"\xc3", "x"}, std::nullopt, std::string(kRunArgsNotUtf8)},
  };
  for (const auto& c : cases) {
    auto r = parse_run_args(c.args);
    if (c.words) {
      // ASSERT ends the test here, since std::get on the other alternative would throw.
      ASSERT_TRUE(std::holds_alternative<Words>(r)) << c.args.size();
      EXPECT_EQ(std::get<Words>(r), *c.words);
    } else {
      ASSERT_TRUE(std::holds_alternative<Outcome>(r));
      // A refusal has no output, its message in the error text, and status 2.
      EXPECT_EQ(std::get<Outcome>(r), (Outcome{"", c.err, 2}));
    }
  }
}

TEST(RunBody, ExactBytes) {
  // A quote, the bytes of U+FFFD and a newline show that the pane id, the directory and the
  // arguments are each escaped or passed through as JSON needs.
  RunRequest r{"p\"1",
               "/w/\xef\xbf\xbd",
               {"ls", "-la", "a\nb"},
               1700000000000,
               "00112233445566778899aabbccddeeff"};
  // The U+FFFD bytes sit in an ordinary literal because a raw string would keep \xef as four
  // characters. In the raw parts, \" and \n are the two-character escapes expected in the body.
  EXPECT_EQ(
      run_body(r),
      R"({"pane_id":"p\"1","cwd":"/w/)"
      "\xef\xbf\xbd"
      R"(","argv":["ls","-la","a\nb"],"ts":1700000000000,"nonce":"00112233445566778899aabbccddeeff"})");
  std::string req = run_request(r, "sec");
  EXPECT_TRUE(req.starts_with("POST /v1/run HTTP/1.1\r\n")) << req;
  EXPECT_TRUE(req.ends_with("\r\n\r\n" + run_body(r)));
  // The signature covers the body alone, not the request line or the headers.
  EXPECT_NE(req.find("\r\nx-korvat-signature: " + sign("sec", run_body(r)) + "\r\n"),
            std::string::npos);
}

// A reply may be an object with its members in any order, or an array of exactly four values in
// the order cut, output, exit_code, error. Only cut and output are required; the other two may be
// missing or null.
TEST(RunReplyDecode, Table) {
  struct Case {
    std::string body;
    bool ok;
    bool cut = false;
    std::string output;
    std::optional<int32_t> exit_code;
    std::optional<std::string> error;
  };
  // An unknown member is ignored even when repeated, while a repeated known one refuses the body.
  // The exit code must be an integer that fits int32_t: -2147483648 decodes, but 2147483648 and
  // 1.0 do not. Whitespace around the value is accepted, other trailing text is not.
  const Case cases[] = {
      {R"({"cut":false,"output":"hi","exit_code":0})", true, false, "hi", 0, std::nullopt},
      {R"({"exit_code":3,"output":"","cut":true,"extra":[1]})", true, true, "", 3, std::nullopt},
      {R"({"cut":false,"output":"o","exit_code":null,"error":null})", true, false, "o", {}, {}},
      {R"({"cut":false,"output":"o","error":"bad"})", true, false, "o", {}, "bad"},
      {R"({"cut":false,"output":"o","exit_code":-2147483648})", true, false, "o", INT32_MIN, {}},
      {"  {\"cut\":false,\"output\":\"\"}\r\n", true, false, "", {}, {}},
      {R"([true,"x",7,null])", true, true, "x", 7, {}},
      {R"({"cut":false,"output":"o","x":1,"x":2})", true, false, "o", {}, {}},
      {R"([true,"x",7])", false, false, "", {}, {}},
      {R"([true,"x",7,null,1])", false, false, "", {}, {}},
      {R"({"cut":false,"output":"o","cut":true})", false, false, "", {}, {}},
      {R"({"output":"o"})", false, false, "", {}, {}},
      {R"({"cut":false})", false, false, "", {}, {}},
      {R"({"cut":"no","output":"o"})", false, false, "", {}, {}},
      {R"({"cut":false,"output":"o","exit_code":2147483648})", false, false, "", {}, {}},
      {R"({"cut":false,"output":"o","exit_code":1.0})", false, false, "", {}, {}},
      {R"({"cut":false,"output":"o","error":5})", false, false, "", {}, {}},
      {R"({"cut":false,"output":"o"} x)", false, false, "", {}, {}},
      {"", false, false, "", {}, {}},
      {"null", false, false, "", {}, {}},
      {"<html>", false, false, "", {}, {}},
  };
  for (const auto& c : cases) {
    auto r = decode_run_reply(c.body);
    ASSERT_EQ(r.has_value(), c.ok) << c.body;
    // A refused body has no value to compare, so the later columns of those rows are not used.
    if (!r) continue;
    EXPECT_EQ(r->cut, c.cut) << c.body;
    EXPECT_EQ(r->output, c.output) << c.body;
    EXPECT_EQ(r->exit_code, c.exit_code) << c.body;
    EXPECT_EQ(r->error, c.error) << c.body;
  }
}

// The status is the low byte of the code, so 257 gives 1 and -1 gives 255. A non-zero code whose
// low byte is zero, such as 256 or INT32_MIN, gives 1 so that a failure does not read as success.
TEST(ExitStatus, LowBitsAndHiddenFailures) {
  const std::pair<int32_t, int> cases[] = {
      {0, 0},   {1, 1},   {3, 3},    {255, 255},     {257, 1},         {-1, 255},
      {256, 1}, {512, 1}, {-256, 1}, {INT32_MIN, 1}, {INT32_MAX, 255},
  };
  for (const auto& [code, status] : cases) EXPECT_EQ(exit_status_for(code), status) << code;
}

TEST(ReplyOutcome, Table) {
  using sys::IoError;
  using sys::IoKind;
  struct Case {
    sys::IoResult<Reply> reply;
    Outcome outcome;
  };
  auto reply = [](uint16_t status, std::string body) -> sys::IoResult<Reply> {
    return Reply{status, std::move(body)};
  };
  const std::string cut_marker(kRunCutMarker);
  // A 401 is reported as expired even when its body decodes. For the other statuses shown the body
  // decides: a 500 with a valid body yields its exit code 3, while a 200 with "nope" is refused.
  // An error text turns exit code 0 into status 1, and a missing exit code also gives 1.
  const Case cases[] = {
      {tl::unexpected(IoError::from_errno(ECONNREFUSED)), {"", std::string(kRunUnreachable), 1}},
      {tl::unexpected(IoError::custom(IoKind::InvalidData, "no status line")),
       {"", std::string(kRunUnreachable), 1}},
      {reply(401, R"({"cut":false,"output":"x","exit_code":0})"),
       {"", std::string(kRunExpired), 1}},
      {reply(200, "nope"), {"", "pelmora: Pelmora refused the request (HTTP 200)\n", 1}},
      {reply(400, ""), {"", "pelmora: Pelmora refused the request (HTTP 400)\n", 1}},
      {reply(200, R"({"cut":false,"output":"hi\n","exit_code":0})"), {"hi\n", "", 0}},
      {reply(500, R"({"cut":false,"output":"hi","exit_code":3})"), {"hi", "", 3}},
      {reply(200, R"({"cut":true,"output":"tail","exit_code":0})"), {cut_marker + "tail", "", 0}},
      {reply(200, R"({"cut":false,"output":"o","exit_code":0,"error":"it broke"})"),
       {"o", "pelmora: it broke\n", 1}},
      {reply(200, R"({"cut":false,"output":"o"})"), {"o", "", 1}},
      {reply(200, R"({"cut":false,"output":"","exit_code":256})"), {"", "", 1}},
      {reply(200, R"({"cut":false,"output":"","exit_code":-1})"), {"", "", 255}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reply_outcome(c.reply), c.outcome)
        << (c.reply ? c.reply->body : c.reply.error().text());
  }
  // The rows above build on the constant itself and would pass with any marker, so its exact bytes
  // are pinned here.
  EXPECT_EQ(cut_marker, "[\xe2\x80\xa6 earlier output cut]\n");
}

}  // namespace
}  // namespace korvat::hook
