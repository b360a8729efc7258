// Pseudo-terminals from the C library. Both ends are close-on-exec; the
// master is non-blocking, so a reader and a writer on duplicates of it each
// wait with poll and a writer can give up when nobody will drain the input.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/sys/error.h"
#include "core/sys/fd.h"

namespace korvat::sys {

struct PtyPair {
  UniqueFd master;
  UniqueFd slave;
};

// Opens a pair of the given size (pixel sizes 0). The error text reads
// "failed to openpty: " and the system's description.
IoResult<PtyPair> open_pty(uint16_t rows, uint16_t cols);

IoResult<void> set_window_size(int master, uint16_t rows, uint16_t cols);

// Reads up to `max` bytes of the terminal's output into `into`, waiting for
// some, then taking whatever more is ready without waiting. 0 means the end
// of output: Linux reports a terminal that no process holds open any more as
// EIO, which counts as the end here. With `wake`, a descriptor that turns
// readable while nothing is ready also ends the output: a process that holds
// the terminal and will never let it go can't keep a reader for ever.
IoResult<size_t> read_output(int master, char* into, size_t max, int wake = -1);
// As above, into a string of its own; empty at the end of output.
IoResult<std::string> read_output(int master, size_t max);

// Writes what the terminal's input takes now, without waiting: how many bytes
// that was.
IoResult<size_t> write_input_now(int master, std::string_view bytes);
// Waits up to `poll_ms` for room in the terminal's input; false once the
// terminal has hung up.
bool wait_input_room(int master, int poll_ms);

// Writes every byte to the terminal's input, waiting while its buffer is full.
// Gives up with a BrokenPipe error once `stop` turns true (checked at least
// every `poll_ms` while waiting) or when the terminal hangs up.
IoResult<void> write_input(int master, std::string_view bytes, const std::atomic<bool>& stop,
                           int poll_ms = 100);

}  // namespace korvat::sys
