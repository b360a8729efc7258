// The record of one terminal in the daemon's table. Every field is guarded
// by the daemon lock except where noted.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/sys/fd.h"
#include "core/sys/line_queue.h"
#include "host/scrollback.h"

namespace korvat::terminals {

// The terminal's master and its input, shared with pty.write and the
// "pty-write" thread, which run outside the daemon lock; the descriptors
// close when the last user lets go.
struct TerminalIo {
  sys::UniqueFd master;  // resizes
  sys::UniqueFd writer;  // a duplicate of the master for input, non-blocking
  // Input the terminal hasn't taken yet, oldest first, and who writes it.
  // Guarded by `write_mu`, which is never held while waiting.
  std::mutex write_mu;
  std::deque<std::string> input;
  size_t input_sent = 0;   // bytes of the front entry already written
  size_t input_bytes = 0;  // bytes of `input` not written yet
  bool writing = false;    // a "pty-write" thread is on `input`
  // Set once the terminal has ended or left the table: the writer gives up.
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
  // Written once pty.kill has killed the group and the program has ended: the
  // reader stops even while another process still holds the terminal open.
  // The reader and the "kill" threads hold it while they may use it; the
  // record lets it go when the terminal ends.
  std::shared_ptr<const sys::UniqueFd> hangup;
  std::atomic<bool> hung_up{false};
};

// The owner's budget as the terminal's reader sees it. Every change of owner
// (and every pty.attach) makes a new one and stops the old, which ends a wait
// on it: the reader looks again at whom its chunk is for.
struct OwnerHold {
  explicit OwnerHold(std::shared_ptr<sys::LineTally> b) : budget(std::move(b)) {}
  std::shared_ptr<sys::LineTally> budget;  // the owner's; null when it has none
  std::atomic<bool> stopped{false};
  // After pty.kill a line was left out for this owner, so none follow (lock).
  bool cut = false;

  void stop() {
    stopped = true;
    if (budget) budget->interrupt();
  }
};

struct Terminal {
  uint64_t generation = 0;  // tells this record apart from a later one with the same id
  std::optional<uint64_t> owner;
  // Present exactly when there is an owner.
  std::shared_ptr<OwnerHold> hold;
  // pty.kill was called: the reader no longer waits for the owner's budget.
  bool killed = false;
  Scrollback scrollback;
  std::optional<std::optional<int32_t>> exit;  // set once ended; inner nullopt: no code
  std::shared_ptr<TerminalIo> io;
  std::shared_ptr<TerminalProcess> process;

  bool alive() const { return !exit.has_value(); }
  uint32_t pid() const { return process ? static_cast<uint32_t>(process->pid) : 0; }
};

}  // namespace korvat::terminals
