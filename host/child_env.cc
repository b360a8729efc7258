/*
 * Builds a child's environment by picking names from fixed lists. terminal_env lays down the
 * host's variables, then the client pairs that filter_terminal_env lets through, and then the
 * status URL and default TERM, which depend on what the earlier steps left in the map.
 */
#include "host/child_env.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace korvat::child_env {
namespace {

// TERM is absent, so the host's own value is not passed on.
constexpr std::array<std::string_view, 9> kHostNames = {
    "HOME", "USER", "LOGNAME", "PATH", "SHELL", "TMPDIR", "LANG", "LC_ALL", "MAIL"};

constexpr std::array<std::string_view, 9> kClientNames = {
    "TERM",   "COLORTERM", "TERM_PROGRAM",   "TERM_PROGRAM_VERSION", "LANG",
    "LC_ALL", "LC_CTYPE",  "KORVAT_PANE_ID", "KORVAT_STATUS_SECRET"};

// Matched anywhere in a value and with exact case.
constexpr std::array<std::string_view, 4> kForbiddenFragments = {
    ".korvat/providers", ".korvat\\providers", "/.korvat/", "\\.korvat\\"};

template <size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool value_allowed(std::string_view value) {
  for (auto frag : kForbiddenFragments) {
    if (value.find(frag) != std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

EnvMap filter_terminal_env(const EnvMap& client) {
  EnvMap out;
  for (const auto& [name, value] : client) {
    if (listed(kClientNames, name) && value_allowed(value)) out.emplace(name, value);
  }
  return out;
}

EnvMap terminal_env(const sys::EnvList& host, const std::optional<EnvMap>& client,
                    const std::optional<std::string>& status_url) {
  EnvMap out;
  for (const auto& [name, value] : host) {
    if (listed(kHostNames, name)) out[name] = value;  // later occurrences win
  }
  if (client) {
    for (auto& [name, value] : filter_terminal_env(*client)) out[name] = value;
  }
  // Tests presence, not content: an empty pane id counts, while one dropped by the filter does
  // not.
  if (status_url && out.count(kPaneIdVar)) out[kStatusUrlVar] = *status_url;
  if (!out.count("TERM")) out["TERM"] = kDefaultTerm;
  return out;
}

sys::EnvList to_env_list(const EnvMap& env) { return sys::EnvList(env.begin(), env.end()); }

}  // namespace korvat::child_env
