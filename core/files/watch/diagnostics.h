// The folder watcher's diagnostic events. They go to a process-wide sink that
// is empty unless someone installs one (tests do), so they print nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace korvat::watch {

enum class Level { Debug, Info };

struct Diagnostic {
  Level level = Level::Debug;
  std::string_view message;
  std::string_view code;
  std::string_view field;  // "error" or "dirs"
  std::string value;
};

inline constexpr std::string_view kWatchErrorMessage = "watch error";
inline constexpr std::string_view kWatchErrorCode = "files.watch_error";
inline constexpr std::string_view kWatchFailedMessage = "couldn't watch a folder";
inline constexpr std::string_view kWatchFailedCode = "files.watch_failed";
inline constexpr std::string_view kWatchCappedMessage =
    "too many folders to watch; changes deeper down aren't seen";
inline constexpr std::string_view kWatchCappedCode = "files.watch_capped";
inline constexpr std::string_view kWatchGitFailedMessage = "couldn't watch the repository's data";
inline constexpr std::string_view kWatchGitFailedCode = "files.watch_git_failed";

using DiagnosticSink = std::function<void(const Diagnostic&)>;

// Replaces the sink; an empty function removes it.
void set_diagnostic_sink(DiagnosticSink sink);

void emit(Diagnostic d);

}  // namespace korvat::watch
