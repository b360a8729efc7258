// Turning an agent tool's callback into at most one status event.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "engines/status.h"

namespace korvat::hook {

// Byte limits of the values taken from a callback.
inline constexpr size_t kMaxSessionId = 200;
inline constexpr size_t kMaxTool = 200;
inline constexpr size_t kMaxPath = 1024;
inline constexpr size_t kMaxTranscriptPath = 1024;
inline constexpr size_t kMaxHookInput = 1024 * 1024;

// A `claude` hook: `input` is what the hook wrote to standard input (JSON, or
// anything else, read as null); `event_name` is used when it names none.
std::optional<StatusEvent> claude_event(std::string_view event_name, std::string_view input,
                                        std::string_view pane_id, int64_t ts);

// A `codex` notification, given as JSON text.
std::optional<StatusEvent> codex_event(std::string_view notification, std::string_view pane_id,
                                       int64_t ts);

}  // namespace korvat::hook
