// korvat-hook and pelmora inside terminals of a live host daemon.
#include <regex>

#include "tests/host_serve_client.h"

namespace korvat::testing {
namespace {

// Spawns the two programs in terminals of a running host daemon and watches what reaches the
// connections. pane_spawn plants a pane id and a secret in the terminal's environment. The first
// test expects a status event built and signed from them, followed by a clean exit; the second
// expects a refusal printed in the terminal, exit code 1 and no event.
constexpr char kSecret[] = "pane secret \xe2\x9c\x93";

Json pane_spawn(const std::string& id, std::vector<std::string> argv) {
  Json p = spawn_params(id, std::move(argv));
  p["env"] = {{"KORVAT_PANE_ID", id}, {"KORVAT_STATUS_SECRET", kSecret}};
  return p;
}

TEST(HookInHost, TerminalHookReachesItsOwnerSigned) {
  Host host;
  Conn& owner = host.connect();
  Conn& other = host.connect();
  auto spawn = owner.call(
      "pty.spawn", pane_spawn("pane-7", {program("korvat-hook"), "codex",
                                         R"({"type":"agent-turn-complete","thread-id":"th"})"}));
  ASSERT_TRUE(spawn.contains("result")) << spawn.dump();

  auto ev = owner.next("status.event");
  ASSERT_TRUE(ev);
  std::string body = *text::base64_decode((*ev)["params"]["body_b64"].get<std::string>());
  // Only the digits of ts may vary, so the pattern pins every other byte. The signature is then
  // recomputed over these decoded bytes, since re-serialized JSON could differ.
  std::regex shape(
      R"re(\{"v":1,"pane_id":"pane-7","event":"done","ts":\d+,"payload":\{"session_id":"th"\}\})re");
  EXPECT_TRUE(std::regex_match(body, shape)) << body;
  EXPECT_EQ((*ev)["params"]["signature"], "sha256=" + crypto::hmac_sha256_hex(kSecret, body));

  auto exit = owner.next("pty.exit");
  ASSERT_TRUE(exit);
  EXPECT_EQ((*exit)["params"]["code"], 0);
  // The daemon's second connection spawned nothing, so it must stay without the event.
  EXPECT_FALSE(other.next("status.event", 300ms));
}

TEST(HookInHost, PaneCommandIsRefusedByTheStatusEndpoint) {
  Host host;
  Conn& c = host.connect();
  ASSERT_TRUE(c.call("pty.spawn", pane_spawn("pane-8", {program("pelmora"), "run", "ls"}))
                  .contains("result"));
  std::string out = c.output_until("pane-8", "(HTTP 400)\r\n");
  EXPECT_NE(out.find("pelmora: Pelmora refused the request (HTTP 400)\r\n"), std::string::npos)
      << out;
  auto exit = c.next("pty.exit");
  ASSERT_TRUE(exit);
  EXPECT_EQ((*exit)["params"]["code"], 1);
  EXPECT_FALSE(c.next("status.event", 300ms));
}

}  // namespace
}  // namespace korvat::testing
