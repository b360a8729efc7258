// The complete environment of a process started for the application (a
// terminal's program, the command of `korvat-host run`). Nothing of the
// host's environment reaches the child unless it is listed here.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "core/sys/process.h"

namespace korvat::child_env {

inline constexpr const char* kStatusUrlVar = "KORVAT_STATUS_URL";
inline constexpr const char* kPaneIdVar = "KORVAT_PANE_ID";
inline constexpr const char* kDefaultTerm = "xterm-256color";

using EnvMap = std::map<std::string, std::string>;

// The client's pairs that may pass: the name on the allowlist and the value
// free of every path fragment that points into the provider folders.
EnvMap filter_terminal_env(const EnvMap& client);

// The host's listed variables (a later duplicate wins), the filtered client
// pairs over them, KORVAT_STATUS_URL for a pane when a status URL is given,
// and TERM=xterm-256color when nobody set TERM. Sorted by name bytes.
EnvMap terminal_env(const sys::EnvList& host, const std::optional<EnvMap>& client,
                    const std::optional<std::string>& status_url);

// The map as the pairs a child is given, in name order.
sys::EnvList to_env_list(const EnvMap& env);

}  // namespace korvat::child_env
