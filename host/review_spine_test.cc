// Edge cases of the message frame, the daemon's paths and the dispatcher's
// choice of thread, beyond the happy paths of rpc_test and daemon_test.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>
#include <string>

#include "host/dispatch.h"
#include "host/paths.h"
#include "host/rpc.h"

namespace korvat {
namespace {

TEST(MessageParseReview, ReadableShapes) {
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

TEST(MessageParseReview, UnreadableShapes) {
  const std::string deep = std::string(200, '[') + std::string(200, ']');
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

TEST(MessageWriteReview, ErrorResponsesCarryNoResult) {
  auto line = rpc::response_line(
      0, tl::unexpected(rpc::RpcError::handler(rpc::RpcErrorKind::PathEscape, "a \"b\"")));
  EXPECT_EQ(line,
            "{\"jsonrpc\":\"2.0\",\"id\":0,\"error\":{\"code\":-32000,\"message\":\"a \\\"b\\\"\","
            "\"kind\":\"PATH_ESCAPE\"}}\n");
  // Nested objects come out in byte order of their names, at any depth.
  nlohmann::json v = {{"b", {{"z", 1}, {"A", 2}}},
                      {"a", nlohmann::json::array({{{"y", 1}, {"x", 2}}})}};
  EXPECT_EQ(rpc::response_line(1, v),
            R"({"jsonrpc":"2.0","id":1,"result":{"a":[{"x":2,"y":1}],"b":{"A":2,"z":1}}})"
            "\n");
}

TEST(DaemonPaths, RunFolderAndSockets) {
  EXPECT_EQ(paths::run_dir("/home/u"), "/home/u/.korvat-host/run");
  EXPECT_EQ(paths::run_dir("/home/u/"), "/home/u/.korvat-host/run");
  EXPECT_EQ(paths::run_dir("/"), "/.korvat-host/run");
  EXPECT_EQ(paths::run_dir(""), ".korvat-host/run");
  const std::string& id = paths::daemon_id();
  ASSERT_EQ(id.rfind("0.13.0-", 0), 0u) << id;
  EXPECT_EQ(id.size(), std::string("0.13.0-").size() + 12) << id;
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 7), std::string::npos) << id;
  EXPECT_EQ(paths::daemon_socket_path("/r"), "/r/daemon-" + id + ".sock");
  EXPECT_EQ(paths::status_socket_path("/r"), "/r/status-" + id + ".sock");
}

TEST(DaemonPaths, HomeFolderFromTheEnvironment) {
  const char* saved = std::getenv("HOME");
  std::string keep = saved ? saved : "";
  ::unsetenv("HOME");
  EXPECT_EQ(paths::home_dir(), "/");
  ::setenv("HOME", "", 1);
  EXPECT_EQ(paths::home_dir(), "");
  ::setenv("HOME", "/x/y", 1);
  EXPECT_EQ(paths::home_dir(), "/x/y");
  if (saved) {
    ::setenv("HOME", keep.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

TEST(DispatchThreads, HelloAndPtyMethodsRunInOrder) {
  struct {
    const char* method;
    bool reading;
  } cases[] = {
      {"host.hello", true}, {"pty.spawn", true}, {"pty.", true},         {"pty.LIST", true},
      {"pty", false},       {"Pty.list", false}, {"host.hello2", false}, {"Host.hello", false},
      {"", false},          {"fs.read", false},  {"mcp.open", false},
  };
  const dispatch::Table table = dispatch::build_table();
  for (const auto& c : cases) {
    EXPECT_EQ(table.runs(c.method) == dispatch::Runs::ReadingThread, c.reading) << c.method;
  }
}

}  // namespace
}  // namespace korvat
