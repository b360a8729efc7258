// The record of one terminal in the daemon's table. Every field is guarded
// by the daemon lock except where noted.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/sys/fd.h"
#include "core/sys/line_queue.h"
#include "host/scrollback.h"

namespace korvat::terminals {

// The terminal's master and its input, shared with a pty.write that runs
// outside the daemon lock; the descriptors close when the last user lets go.
struct TerminalIo {
  sys::UniqueFd master;  // resizes
  sys::UniqueFd writer;  // a duplicate of the master for input
  std::mutex write_mu;   // one write at a time into this terminal
  // Set once the terminal has ended or left the table: a waiting writer gives up.
  std::atomic<bool> closed{false};
};

// The started process. `reaped` turns true under the daemon lock at the
// moment its id is given back to the system; from then on nothing may signal
// it. While a kill is pending the ended program is left unreaped, so that its
// id, which is also its group's, can't be handed to another process before
// the group is killed.
struct TerminalProcess {
  pid_t pid = 0;
  bool reaped = false;
  bool exited = false;    // seen to end, and left unreaped for a pending kill
  int kills_pending = 0;  // "kill" threads that have yet to kill the group
};

struct Terminal {
  uint64_t generation = 0;  // tells this record apart from a later one with the same id
  std::optional<uint64_t> owner;
  // This terminal's output waiting in the owner's queue; present exactly when
  // there is an owner, and released when the owner changes or goes.
  std::shared_ptr<sys::LineTally> backlog;
  Scrollback scrollback;
  std::optional<std::optional<int32_t>> exit;  // set once ended; inner nullopt: no code
  std::shared_ptr<TerminalIo> io;
  std::shared_ptr<TerminalProcess> process;

  bool alive() const { return !exit.has_value(); }
  uint32_t pid() const { return process ? static_cast<uint32_t>(process->pid) : 0; }
};

}  // namespace korvat::terminals
