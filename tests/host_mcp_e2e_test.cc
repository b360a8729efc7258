// A real MCP session carried through the channel relay: the test speaks MCP
// as an agent to `korvat-host mcp --channel <id>`, and plays the application
// side of the channel, which forwards every line to a `korvat-tasks mcp`
// process and its answers back.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/host_wire_support.h"

namespace korvat::testing {
namespace {

using Json = nlohmann::json;
using namespace wire;

// Forty lowercase hex digits make a valid channel id: host_mcp_test.cc shows 32 and 64 accepted,
// 31 and 65 refused, and "g" or "A" refused.
const std::string kChan(40, 'e');

// The application side: channel lines to the MCP server and back.
class AppRelay {
 public:
  // Both references are borrowed and must outlive the relay. Once it runs, its threads are the
  // readers of app and server, so a test that also read from either would steal lines.
  AppRelay(Conn& app, Child& server) : app_(app), server_(server) {
    to_server_ = std::thread([this] {
      while (!stop_) {
        // The short timeout bounds how long a quiet channel can keep the loop from looking at
        // stop_ again.
        auto l = app_.line(std::chrono::milliseconds(100));
        if (!l) continue;
        Json m = Json::parse(*l, nullptr, false);  // never throw on this thread
        // A line that failed to parse is not an object, so it is skipped like any other message,
        // including replies without a method.
        if (m.is_object() && m.value("method", "") == "mcp.out")
          server_.write(m["params"]["line"].get<std::string>() + "\n");
      }
    });
    to_agent_ = std::thread([this] {
      while (!stop_) {
        auto l = server_.read_line(std::chrono::milliseconds(100));
        if (!l) continue;
        // dump() escapes the server's line into a JSON string, so its own quotes can't break the
        // one-line message.
        Json note{{"jsonrpc", "2.0"},
                  {"method", "mcp.in"},
                  {"params", {{"channel", kChan}, {"line", *l}}}};
        app_.send(note.dump() + "\n");
      }
    });
  }
  // stop_ has to be set before the joins or they would never return, and destroying a thread still
  // joinable would end the process.
  ~AppRelay() {
    stop_ = true;
    to_server_.join();
    to_agent_.join();
  }

 private:
  Conn& app_;
  Child& server_;
  std::atomic<bool> stop_{false};
  std::thread to_server_, to_agent_;
};

// The next line is taken as the answer without matching ids, so calls go one at a time. On a
// timeout the null result makes the caller's checks fail without throwing.
Json agent_call(Child& helper, const Json& msg) {
  helper.write(msg.dump() + "\n");
  auto l = helper.read_line(std::chrono::seconds(15));
  EXPECT_TRUE(l) << msg.dump();
  return l ? Json::parse(*l) : Json();
}

TEST(HostMcpEndToEnd, TasksServerBehindTheRelay) {
  DaemonProc d;
  TempDir tasks_dir;
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // server starts.
  std::ofstream(tasks_dir / "connections.json")
      << R"({"agent-1": {"id": "agent-1", "created_at": 1, "label": "test", "actor": "me"}})";

  Conn app = d.connect();
  app.send(request(1, "mcp.open", R"({"channel":")" + kChan + "\"}"));
  // This reply must be read before the relay starts, and the channel must be open before the
  // helper attaches.
  ASSERT_EQ(app.line(), null_reply(1));

  RunOptions server_opts;
  server_opts.argv = {program("korvat-tasks"), "mcp",          "--dir",
                      tasks_dir.path(),        "--connection", "agent-1"};
  Child server(server_opts);
  RunOptions helper_opts;
  helper_opts.argv = {program("korvat-host"), "mcp", "--channel", kChan};
  helper_opts.env_set = {{"HOME", d.home()}};
  Child helper(helper_opts);
  // Declared last, so it is destroyed first, even when an ASSERT returns early.
  AppRelay relay(app, server);

  Json init = agent_call(helper, {{"jsonrpc", "2.0"},
                                  {"id", 1},
                                  {"method", "initialize"},
                                  {"params",
                                   {{"protocolVersion", "2025-06-18"},
                                    {"capabilities", Json::object()},
                                    {"clientInfo", {{"name", "agent"}, {"version", "1"}}}}}});
  EXPECT_EQ(init["id"], 1);
  EXPECT_TRUE(init["result"].contains("serverInfo")) << init.dump();
  // A notification gets no answer, so agent_call would wait in vain here.
  helper.write(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
               "\n");

  Json tools = agent_call(helper, {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}});
  ASSERT_TRUE(tools["result"]["tools"].is_array()) << tools.dump();
  bool has_workspace = false;
  for (const auto& t : tools["result"]["tools"]) has_workspace |= t["name"] == "get_workspace";
  EXPECT_TRUE(has_workspace);

  Json call =
      agent_call(helper, {{"jsonrpc", "2.0"},
                          {"id", 3},
                          {"method", "tools/call"},
                          {"params", {{"name", "get_workspace"}, {"arguments", Json::object()}}}});
  EXPECT_EQ(call["id"], 3);
  EXPECT_EQ(call["result"]["isError"], false) << call.dump();

  // End of input is what makes the helper finish with status 0.
  helper.close_stdin();
  EXPECT_EQ(helper.wait(), 0);
}

}  // namespace
}  // namespace korvat::testing
