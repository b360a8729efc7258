// `korvat-host serve`: bridges the application's stdin/stdout to this
// build's daemon, starting the daemon when none answers. It reads nothing of
// the protocol; bytes pass through as they come.
#pragma once

#include <string>
#include <vector>

#include "core/sys/error.h"
#include "core/sys/fd.h"

namespace korvat::serve {

// Connects to the daemon socket; when nothing of this user answers there,
// starts `executable` as "daemon" (detached, in `home`) and retries every
// 50 ms for 10 seconds.
sys::IoResult<sys::UniqueFd> connect_or_start(const std::string& executable,
                                              const std::string& home);

// The whole bridge: success once the connection or our input has ended.
sys::IoResult<void> serve_bridge(const std::string& executable, const std::string& home);

// The program to start as the daemon: the path the system reports for the
// running program, or the first command-line word when it reports none.
std::string choose_executable(const std::string& system_path, const char* first_word);

// `args` are the words after "serve". Returns the process exit status.
int main(const std::vector<std::string>& args);

}  // namespace korvat::serve
