// Threads start here: each gets a name (as the system shows it) and a body
// from which no exception can escape.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace korvat::sys {

// Starts `body` on a new thread named `name` (cut to 15 bytes). An exception
// thrown by `body` is caught and dropped. Throws std::system_error when the
// thread can't be created.
std::thread start_thread(std::string name, std::function<void()> body);

// As start_thread, detached; false when the thread could not be created.
bool start_detached(std::string name, std::function<void()> body);

}  // namespace korvat::sys
