// Finding the agent tools installed on the host: one login-shell run looks
// every wanted tool up on the PATH the user's login files set up, then each
// found tool is asked for its version.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "core/sys/run.h"
#include "host/rpc.h"
#include "host/rpc_params.h"
#include "host/rpc_results.h"

namespace korvat::dispatch {
class Table;
}

namespace korvat::engines {

// "The host's login shell didn't answer in 10 s", the limit's whole seconds
// (rounded up) in place of the 10.
inline constexpr std::string_view kShellDidntAnswerHead =
    "The host's login shell didn't answer in ";
inline constexpr std::string_view kShellDidntAnswerTail = " s";
std::string shell_didnt_answer(std::chrono::milliseconds limit);
inline constexpr std::chrono::seconds kProbeLimit{10};
// Sets the login shell's time limit (for the tests, which hold calls in a
// login file for as long as they need); kProbeLimit until then.
void set_probe_limit(std::chrono::milliseconds limit);
std::chrono::milliseconds probe_limit();
inline constexpr std::chrono::seconds kVersionLimit{5};
inline constexpr size_t kMaxVersionChars = 200;
inline constexpr size_t kMaxNameBytes = 64;
// The most of a run's output kept (each stream); a run that prints more is
// ended and counts as one that didn't answer.
inline constexpr size_t kOutputCap = 1 << 20;

// (id, path) as the probe printed them.
using FoundPair = std::pair<std::string, std::string>;

// Ids and program names that may be written into the probe script: 1 to 64
// bytes of ASCII letters, digits, ".", "_" and "-", not starting with "-"
// or ".". Nothing else the client sends reaches the shell.
bool is_safe_name(std::string_view name);

// One line per engine whose id and at least one program name are safe.
// Each result the script prints is a line of its own that begins with
// `marker` and a tab, so nothing the login files print passes for one.
std::string engine_probe_script(const std::vector<rpc::DetectWanted>& wanted,
                                std::string_view marker);

// A marker no earlier run has used: 32 random hexadecimal digits.
std::string probe_marker();

// $SHELL when it is an absolute, valid UTF-8 path, else /bin/sh.
std::string login_shell();

// Runs `command` (stdin empty, stderr dropped) for at most `limit`, reading
// included. Its standard output, or nullopt when it could not start, ran
// out of time, printed more than kOutputCap or printed something that isn't
// UTF-8.
std::optional<std::string> run_with_deadline(sys::RunOptions command,
                                             std::chrono::milliseconds limit);

// Text before and after the first tab; nullopt for a line without one.
std::optional<FoundPair> split_probe_line(std::string_view line);
// The pairs of the lines that begin with `marker` and a tab; other lines
// are the login files' and are skipped.
std::vector<FoundPair> parse_probe_output(std::string_view output, std::string_view marker);

// The first line of a version run's output, trimmed and cut to 200
// characters; nullopt for empty output.
std::optional<std::string> version_text(std::string_view output);

// Pairs whose id was asked for, each with its version when the first wanted
// engine of that id gives version arguments.
std::vector<rpc::DetectedEngine> probe_versions(const std::vector<FoundPair>& found,
                                                const std::vector<rpc::DetectWanted>& wanted);

tl::expected<std::vector<rpc::DetectedEngine>, rpc::RpcError> detect_engines(
    const rpc::EnginesDetect& request);

void register_methods(dispatch::Table& table);

}  // namespace korvat::engines
