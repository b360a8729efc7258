// The korvat-wake program: load the model, say "ready", then read frames and
// say "wake" after each frame in which the wake phrase was spotted.
#pragma once

#include <string_view>

namespace korvat::wake {

inline constexpr std::string_view kProgramPrefix = "korvat-wake: ";
inline constexpr std::string_view kFrameTooLarge = "frame too large";
inline constexpr std::string_view kReadyLine = "ready\n";
inline constexpr std::string_view kWakeLine = "wake\n";

class Spotter;

// Drives `spotter` over the frames on `in_fd`, writing lines to `out_fd` and
// fatal errors to `err_fd`. Returns the exit status.
int listen(Spotter& spotter, int in_fd, int out_fd, int err_fd);

// The whole program; returns the exit status.
int main(int argc, char** argv);

}  // namespace korvat::wake
