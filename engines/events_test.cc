/*
 * Checks how agent callbacks become status events, mostly through two tables. Each row holds the
 * callback text and what should come out, and a loop feeds it to claude_event or codex_event with
 * a fixed pane and timestamp. Payloads are compared whole, so a member that was set by mistake
 * fails a row just as a missing one does. Limits are tested in pairs, at the last accepted length
 * and one byte beyond.
 */
#include "engines/events.h"

#include <gtest/gtest.h>

namespace korvat::hook {
namespace {

// The parts of an event that vary from row to row; pane, timestamp and version are the same for
// the whole table and are checked in the loop.
struct Expect {
  StatusKind kind;
  StatusPayload payload;
};

// Builds a payload inside an expression, so that a table row can name just the members it expects.
// Members the callback leaves alone keep their defaults, and the comparison then demands those
// defaults.
StatusPayload with(std::function<void(StatusPayload&)> f) {
  StatusPayload p;
  f(p);
  return p;
}

// One callback and its outcome. An empty expect means that no event may be produced, which differs
// from an event with an empty payload.
struct ClaudeCase {
  std::string name;  // what the case shows
  std::string event_name;
  std::string input;
  std::optional<Expect> expect;
};

std::string bytes_of(size_t n, char c = 'x') { return std::string(n, c); }

// Rows are built at run time because some splice long strings into the JSON. The lambdas that
// capture by reference run inside with, while the strings here are still alive; the rows keep only
// the finished payloads.
std::vector<ClaudeCase> claude_cases() {
  const std::string s200 = bytes_of(200), s201 = bytes_of(201);
  // The slash counts toward the limit: 1 + 1023 = 1024 bytes is accepted, 1 + 1024 = 1025 is not.
  const std::string p1024 = "/" + bytes_of(1023), p1025 = "/" + bytes_of(1024);
  // In the "trailing bytes" row the text after the object spoils the whole parse, so the name
  // inside is lost and the argument Stop decides, giving Done. White space after the object is
  // harmless, and there SessionEnd wins and gives Idle.
  return {
      // Every event name of the table, with the argument naming it.
      {"prompt", "UserPromptSubmit", "",
       Expect{StatusKind::Working, with([](auto& p) { p.prompt = true; })}},
      {"pretool bare", "PreToolUse", "", Expect{StatusKind::Working, {}}},
      {"subagent", "SubagentStop", "", Expect{StatusKind::Working, {}}},
      {"notification", "Notification", "",
       Expect{StatusKind::Waiting, with([](auto& p) { p.reason = WaitReason::Input; })}},
      {"stop", "Stop", "", Expect{StatusKind::Done, {}}},
      {"session end", "SessionEnd", "", Expect{StatusKind::Idle, {}}},
      {"session start", "SessionStart", "", Expect{StatusKind::Session, {}}},
      {"unknown name", "PostToolUse", "{}", std::nullopt},
      {"case matters", "stop", "{}", std::nullopt},
      {"empty name", "", "{}", std::nullopt},
      // The input's name wins over the argument, even when empty.
      {"input name wins", "PreToolUse", R"({"hook_event_name":"Stop"})",
       Expect{StatusKind::Done, {}}},
      {"empty input name", "Stop", R"({"hook_event_name":""})", std::nullopt},
      {"non-string input name", "Stop", R"({"hook_event_name":5})", Expect{StatusKind::Done, {}}},
      {"not json", "Stop", "not json", Expect{StatusKind::Done, {}}},
      {"array input", "Stop", R"(["Notification"])", Expect{StatusKind::Done, {}}},
      {"trailing bytes", "Stop", R"({"hook_event_name":"SessionEnd"} x)",
       Expect{StatusKind::Done, {}}},
      {"white space after", "Stop", "{\"hook_event_name\":\"SessionEnd\"}\n\t ",
       Expect{StatusKind::Idle, {}}},
      // Session and transcript limits.
      {"session 200", "Stop", R"({"session_id":")" + s200 + R"("})",
       Expect{StatusKind::Done, with([&](auto& p) { p.session_id = s200; })}},
      {"session 201", "Stop", R"({"session_id":")" + s201 + R"("})", Expect{StatusKind::Done, {}}},
      {"session empty", "Stop", R"({"session_id":""})", Expect{StatusKind::Done, {}}},
      {"session number", "Stop", R"({"session_id":7})", Expect{StatusKind::Done, {}}},
      {"transcript empty", "Stop", R"({"transcript_path":""})",
       Expect{StatusKind::Done, with([](auto& p) { p.transcript_path = ""; })}},
      {"transcript 1024", "Stop", R"({"transcript_path":")" + p1024 + R"("})",
       Expect{StatusKind::Done, with([&](auto& p) { p.transcript_path = p1024; })}},
      {"transcript 1025", "Stop", R"({"transcript_path":")" + p1025 + R"("})",
       Expect{StatusKind::Done, {}}},
      {"both", "SessionStart", R"({"session_id":"s1","transcript_path":"/t"})",
       Expect{StatusKind::Session, with([](auto& p) {
                // Session id and transcript path are read for any known event, not just for the
                // one in this row.
                p.session_id = "s1";
                p.transcript_path = "/t";
              })}},
      // Tools and their paths.
      {"edit", "PreToolUse", R"({"tool_name":"Edit","tool_input":{"file_path":"/a"}})",
       Expect{StatusKind::Working, with([](auto& p) {
                // A PreToolUse row expects two results: the tool name, and the path found under
                // the member that belongs to that tool.
                p.tool = "Edit";
                p.paths = {"/a"};
              })}},
      {"multiedit", "PreToolUse", R"({"tool_name":"MultiEdit","tool_input":{"file_path":"/b"}})",
       Expect{StatusKind::Working, with([](auto& p) {
                // MultiEdit has its own table row but reads the same member as Edit.
                p.tool = "MultiEdit";
                p.paths = {"/b"};
              })}},
      {"write", "PreToolUse",
       R"({"tool_name":"Write","tool_input":{"file_path":"/c","notebook_path":"/x"}})",
       Expect{StatusKind::Working, with([](auto& p) {
                // Both path members are present, and only file_path may be taken for Write.
                p.tool = "Write";
                p.paths = {"/c"};
              })}},
      {"notebook", "PreToolUse",
       R"({"tool_name":"NotebookEdit","tool_input":{"notebook_path":"/n","file_path":"/x"}})",
       Expect{StatusKind::Working, with([](auto& p) {
                // The mirror of the Write row: here notebook_path counts and file_path must be
                // ignored. The row after it offers file_path alone and expects the tool with no
                // path.
                p.tool = "NotebookEdit";
                p.paths = {"/n"};
              })}},
      {"notebook wrong member", "PreToolUse",
       R"({"tool_name":"NotebookEdit","tool_input":{"file_path":"/x"}})",
       Expect{StatusKind::Working, with([](auto& p) { p.tool = "NotebookEdit"; })}},
      {"path 1024", "PreToolUse",
       R"({"tool_name":"Write","tool_input":{"file_path":")" + p1024 + R"("}})",
       Expect{StatusKind::Working, with([&](auto& p) {
                // A path at the limit is kept whole. One byte more loses the path but not the
                // tool, while a tool name that is too long loses both, because the path is looked
                // up by tool.
                p.tool = "Write";
                p.paths = {p1024};
              })}},
      {"path 1025", "PreToolUse",
       R"({"tool_name":"Write","tool_input":{"file_path":")" + p1025 + R"("}})",
       Expect{StatusKind::Working, with([](auto& p) { p.tool = "Write"; })}},
      {"path empty", "PreToolUse", R"({"tool_name":"Edit","tool_input":{"file_path":""}})",
       Expect{StatusKind::Working, with([](auto& p) { p.tool = "Edit"; })}},
      {"tool_input not object", "PreToolUse", R"({"tool_name":"Edit","tool_input":"/a"})",
       Expect{StatusKind::Working, with([](auto& p) { p.tool = "Edit"; })}},
      {"tool outside table", "PreToolUse",
       R"({"tool_name":"Bash","tool_input":{"file_path":"/a"}})",
       Expect{StatusKind::Working, with([](auto& p) { p.tool = "Bash"; })}},
      {"tool 200", "PreToolUse", R"({"tool_name":")" + s200 + R"("})",
       Expect{StatusKind::Working, with([&](auto& p) { p.tool = s200; })}},
      {"tool 201", "PreToolUse",
       R"({"tool_name":")" + s201 + R"(","tool_input":{"file_path":"/a"}})",
       Expect{StatusKind::Working, {}}},
      {"tool empty", "PreToolUse", R"({"tool_name":""})", Expect{StatusKind::Working, {}}},
      {"tool only for PreToolUse", "Stop",
       R"({"tool_name":"Edit","tool_input":{"file_path":"/a"}})", Expect{StatusKind::Done, {}}},
      // Notification reasons.
      {"permission", "Notification", R"({"notification_type":"permission_prompt"})",
       Expect{StatusKind::Waiting, with([](auto& p) { p.reason = WaitReason::Approval; })}},
      {"elicitation", "Notification", R"({"notification_type":"elicitation_dialog"})",
       Expect{StatusKind::Waiting, with([](auto& p) { p.reason = WaitReason::Question; })}},
      {"question", "Notification", R"({"notification_type":"a_question"})",
       Expect{StatusKind::Waiting, with([](auto& p) { p.reason = WaitReason::Question; })}},
      {"permission before question", "Notification",
       R"({"notification_type":"question permission"})",
       Expect{StatusKind::Waiting, with([](auto& p) { p.reason = WaitReason::Approval; })}},
      {"idle prompt", "Notification", R"({"notification_type":"idle_prompt"})",
       Expect{StatusKind::Waiting, with([](auto& p) { p.reason = WaitReason::Input; })}},
      {"capital Permission", "Notification", R"({"notification_type":"Permission"})",
       Expect{StatusKind::Waiting, with([](auto& p) { p.reason = WaitReason::Input; })}},
      {"type not string", "Notification", R"({"notification_type":["permission"]})",
       Expect{StatusKind::Waiting, with([](auto& p) { p.reason = WaitReason::Input; })}},
  };
}

TEST(ClaudeEvent, MappingTable) {
  for (const auto& c : claude_cases()) {
    // The same pane and timestamp for all rows, so the checks below can prove that both are passed
    // through unchanged.
    auto ev = claude_event(c.event_name, c.input, "pane-7", 42);
    if (!c.expect) {
      EXPECT_FALSE(ev.has_value()) << c.name;
      // There is no event to look into, and dereferencing the empty optional below would be
      // undefined.
      continue;
    }
    // Stops the test at the first missing event, because the following lines dereference it. The
    // case name in the message tells which row it was.
    ASSERT_TRUE(ev.has_value()) << c.name;
    // claude_event does not set the version itself, so this checks the default that a new
    // StatusEvent carries.
    EXPECT_EQ(ev->v, 1u) << c.name;
    EXPECT_EQ(ev->pane_id, "pane-7") << c.name;
    EXPECT_EQ(ev->ts, 42) << c.name;
    EXPECT_EQ(ev->event, c.expect->kind) << c.name;
    // Prints the body built from the actual event, so a mismatch can be read without a debugger.
    EXPECT_EQ(ev->payload, c.expect->payload) << c.name << ": " << status_body(*ev);
  }
}

TEST(CodexEvent, MappingTable) {
  // The thread id limit is 200 bytes: the first string must arrive as the session id, the second
  // must be left out.
  const std::string s200(200, 't'), s201(201, 't');
  // session matters only when sends is true; nullopt there means an event without a session id.
  struct Case {
    std::string notification;
    bool sends;
    std::optional<std::string> session;
  };
  // An unusable thread-id (too long, empty or a number) still sends the event. The refused rows
  // show that the type must match in full and in case, sit under the key type, and belong to an
  // object with nothing but white space after it.
  const Case cases[] = {
      {R"({"type":"agent-turn-complete"})", true, std::nullopt},
      {R"({"type":"agent-turn-complete","thread-id":"th-1","turn-id":"x"})", true, "th-1"},
      {R"({"type":"agent-turn-complete","thread-id":")" + s200 + R"("})", true, s200},
      {R"({"type":"agent-turn-complete","thread-id":")" + s201 + R"("})", true, std::nullopt},
      {R"({"type":"agent-turn-complete","thread-id":""})", true, std::nullopt},
      {R"({"type":"agent-turn-complete","thread-id":3})", true, std::nullopt},
      {"{\"type\":\"agent-turn-complete\"}  \n", true, std::nullopt},
      {R"({"type":"agent-turn-completed"})", false, std::nullopt},
      {R"({"type":"Agent-Turn-Complete"})", false, std::nullopt},
      {R"({"type":"approval-requested"})", false, std::nullopt},
      {R"({"kind":"agent-turn-complete"})", false, std::nullopt},
      {R"(["agent-turn-complete"])", false, std::nullopt},
      {R"("agent-turn-complete")", false, std::nullopt},
      {R"({"type":"agent-turn-complete"} x)", false, std::nullopt},
      {"", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto ev = codex_event(c.notification, "p", 9);
    // Compares presence first, so the dereference below is reached only with an event in hand.
    ASSERT_EQ(ev.has_value(), c.sends) << c.notification;
    if (!ev) continue;
    // The expected event is built in full and compared as one value, so a prompt flag, tool or
    // path that slipped in would fail the row.
    StatusEvent want;
    want.pane_id = "p";
    want.ts = 9;
    want.event = StatusKind::Done;
    want.payload.session_id = c.session;
    EXPECT_EQ(*ev, want) << c.notification;
  }
}

}  // namespace
}  // namespace korvat::hook
