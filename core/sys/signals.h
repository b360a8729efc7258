#pragma once

namespace korvat::sys {

// Writes to a closed pipe or socket become EPIPE errors instead of killing
// the process. Call first thing in main.
void ignore_sigpipe();

// A write past the file-size limit becomes an EFBIG error instead of killing
// the process half way through a file. Call first thing in main.
void ignore_sigxfsz();

}  // namespace korvat::sys
