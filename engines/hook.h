// The korvat-hook program: the agent hook under any name but `pelmora`, the
// pane command under that one.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvat::hook {

inline constexpr std::string_view kPaneIdVar = "KORVAT_PANE_ID";
inline constexpr std::string_view kSecretVar = "KORVAT_STATUS_SECRET";
inline constexpr std::string_view kUrlVar = "KORVAT_STATUS_URL";

inline constexpr std::chrono::milliseconds kHookTimeout{500};
inline constexpr size_t kHookReplyCap = 4096;

// The pane's three variables, each present and valid UTF-8 (empty allowed).
struct PaneEnv {
  std::string pane_id;
  std::string secret;
  std::string url;
};
std::optional<PaneEnv> pane_env();

// Wall-clock milliseconds since the Unix epoch; 0 before it.
int64_t now_millis();

// The last path component of a program name without its final extension;
// nullopt when there is no file name.
std::optional<std::string> program_stem(std::string_view program);
// True when the program runs as the pane command.
bool is_pane_command(std::string_view program);

// Reads a file descriptor to its end, keeping at most `keep` bytes.
std::string read_capped(int fd, size_t keep);

// Hook mode: posts at most one status event; always returns 0.
int hook_mode(int argc, char** argv);

// The program entry: chooses the mode and returns the exit status.
int main(int argc, char** argv);

}  // namespace korvat::hook
