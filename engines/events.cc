/*
 * Maps a callback from one of two agent tools to at most one StatusEvent. Both entry points parse
 * the JSON, settle on a StatusKind and copy the payload members they know through string_member,
 * which leaves out values of the wrong type or size. A bad optional member therefore costs only
 * itself. The event as a whole is dropped when claude_event finds no row for the name, or when
 * codex_event gets anything but an object of the one type it knows.
 */
#include "engines/events.h"

#include <array>
#include <cstdint>
#include <utility>

#include "core/json/reader.h"

namespace korvat::hook {
namespace {

struct ClaudeRow {
  std::string_view name;
  StatusKind kind;
};
constexpr std::array<ClaudeRow, 7> kClaudeEvents = {{
    {"UserPromptSubmit", StatusKind::Working},
    {"PreToolUse", StatusKind::Working},
    {"SubagentStop", StatusKind::Working},
    {"Notification", StatusKind::Waiting},
    {"Stop", StatusKind::Done},
    {"SessionEnd", StatusKind::Idle},
    {"SessionStart", StatusKind::Session},
}};

// Which `tool_input` member names the file a tool is about to change.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kToolPaths = {{
    {"Edit", "file_path"},
    {"MultiEdit", "file_path"},
    {"Write", "file_path"},
    {"NotebookEdit", "notebook_path"},
}};

constexpr std::string_view kCodexTurnComplete = "agent-turn-complete";

// The member `key` of an object when it is a string of min..max bytes.
std::optional<std::string> string_member(const json::Value* obj, std::string_view key, size_t min,
                                         size_t max) {
  // Accepting null lets callers pass the result of a find, or input that was no object, without a
  // check.
  if (!obj || !obj->is_object()) return std::nullopt;
  const json::Value* v = obj->find(key);
  // A value outside the limits is left out, not cut: a session id of 201 bytes gives nullopt.
  if (!v || !v->is_string() || v->text.size() < min || v->text.size() > max) return std::nullopt;
  return v->text;
}

void add_tool(const json::Value* input, StatusPayload& p) {
  p.tool = string_member(input, "tool_name", 1, kMaxTool);
  // This return also guards the find below: a tool name can only have come from a non-null object.
  if (!p.tool) return;
  for (const auto& [tool, member] : kToolPaths) {
    if (*p.tool != tool) continue;
    const json::Value* tool_input = input->find("tool_input");
    if (auto path = string_member(tool_input, member, 1, kMaxPath)) p.paths.push_back(*path);
    return;
  }
}

// The search is by case-sensitive substring, and permission is tried first, so "question
// permission" is an Approval. A missing or non-string type becomes an empty string and falls
// through to Input.
WaitReason notification_reason(const json::Value* input) {
  std::string type = string_member(input, "notification_type", 0, SIZE_MAX).value_or("");
  if (type.find("permission") != std::string::npos) return WaitReason::Approval;
  if (type.find("elicitation") != std::string::npos || type.find("question") != std::string::npos) {
    return WaitReason::Question;
  }
  return WaitReason::Input;
}

}  // namespace

std::optional<StatusEvent> claude_event(std::string_view event_name, std::string_view input,
                                        std::string_view pane_id, int64_t ts) {
  auto parsed = json::parse(input);
  // obj points into parsed, so parsed has to stay alive while members are read. Null stands for
  // bad JSON and for non-objects, and the event name argument then decides.
  const json::Value* obj = parsed && parsed->is_object() ? &*parsed : nullptr;
  std::string name(event_name);
  // The minimum of 0 lets an empty name replace the argument; it matches no row, so no event
  // results.
  if (auto from_input = string_member(obj, "hook_event_name", 0, SIZE_MAX)) name = *from_input;

  const ClaudeRow* row = nullptr;
  for (const auto& r : kClaudeEvents) {
    if (r.name == name) row = &r;
  }
  if (!row) return std::nullopt;

  StatusEvent ev;
  ev.pane_id = pane_id;
  ev.ts = ts;
  ev.event = row->kind;
  ev.payload.session_id = string_member(obj, "session_id", 1, kMaxSessionId);
  // Unlike the session id, an empty transcript path is kept.
  ev.payload.transcript_path = string_member(obj, "transcript_path", 0, kMaxTranscriptPath);
  if (name == "UserPromptSubmit") ev.payload.prompt = true;
  if (name == "PreToolUse") add_tool(obj, ev.payload);
  if (name == "Notification") ev.payload.reason = notification_reason(obj);
  return ev;
}

std::optional<StatusEvent> codex_event(std::string_view notification, std::string_view pane_id,
                                       int64_t ts) {
  auto parsed = json::parse(notification);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Value* type = parsed->find("type");
  if (!type || !type->is_string() || type->text != kCodexTurnComplete) return std::nullopt;
  StatusEvent ev;
  ev.pane_id = pane_id;
  ev.ts = ts;
  ev.event = StatusKind::Done;
  // Optional: without a usable thread-id the event still goes out, with no session id.
  ev.payload.session_id = string_member(&*parsed, "thread-id", 1, kMaxSessionId);
  return ev;
}

}  // namespace korvat::hook
