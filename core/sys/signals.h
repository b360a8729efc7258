#pragma once

namespace korvat::sys {

// Writes to a closed pipe or socket become EPIPE errors instead of killing
// the process. Call first thing in main.
void ignore_sigpipe();

}  // namespace korvat::sys
