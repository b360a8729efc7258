// A bounded first-in first-out queue of encoded lines, bounded both in lines
// and in bytes, drained by one writer thread onto a descriptor.
//
// Senders either never wait (try_push: a full queue refuses the line) or wait
// for room (push: back-pressure). The writer takes the lines one at a time and
// writes each whole; lines queued before close() are still written. When a
// write fails the writer abandons the queue: what is queued is dropped and
// every later line is refused.
//
// Write-through: with a socket attached, a sender whose line finds nothing
// queued and nothing being written is handed the line back to write itself
// (Claimed), which saves waking the writer thread and switching to it. Only
// one party writes at a time, the writer or one claiming sender, and it
// writes the lines in their queue order, so a line never overtakes another.
// What a claiming sender can't write at once without waiting goes back to
// the front of the queue for the writer thread.
//
// Tallies: a sender may count its own lines while they wait in a queue
// (LineTally), to hold back while too many of them wait instead of filling
// the queue for everyone. Lines counted in a tally are bounded apart from the
// others, each kind by the queue's limits: senders that hold themselves back
// never take the room of those that don't.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/sys/fd.h"

namespace korvat::sys {

// The lines of one sender counted from their queueing until the writer takes
// them or the queue drops them. Lines may wait in several queues at once.
class LineTally {
 public:
  struct Count {
    size_t lines = 0;
    size_t bytes = 0;
  };

  using Clock = std::chrono::steady_clock;

  Count count() const;
  // More than `limit` lines or bytes are counted.
  bool over(Count limit) const;
  // While more than `limit` lines or bytes are counted, waits until at most
  // half of each is, or until release(). Returns at once when not over.
  // Several senders may wait at once; they share one limit.
  void wait_while_over(Count limit);
  // As above, and also ends once `stop` is true: whoever sets it calls
  // interrupt() afterwards.
  void wait_while_over(Count limit, const std::atomic<bool>& stop);
  // As the first, and also ends at `deadline`: false when that came first.
  bool wait_while_over(Count limit, Clock::time_point deadline);
  // Has every waiter look at its `stop` again.
  void interrupt();
  // Ends every wait, now and later: the count no longer holds the senders back.
  void release();

  // One line of `bytes` more, or less. A queue counts the lines it holds
  // with their tally; others may count what they hold themselves.
  void add(size_t bytes);
  void remove(size_t bytes);

 private:
  bool wait(Count limit, const std::atomic<bool>* stop, std::optional<Clock::time_point> deadline);

  mutable std::mutex mu_;  // taken last: nothing else is locked under it
  std::condition_variable drained_;
  Count count_;
  size_t waiters_ = 0;
  Count resume_at_;  // while somebody waits: the count that ends the waits
  bool released_ = false;
};

struct QueueLimits {
  size_t max_lines = 4096;
  size_t max_bytes = 256u << 20;
};

class LineQueue {
 public:
  // Claimed: queued, and the caller must write it with write_claimed(),
  // best once it holds no other lock. Only with write-through on.
  enum class Push { Queued, Claimed, Full, Closed };

  explicit LineQueue(QueueLimits limits = {}) : limits_(limits) {}
  ~LineQueue();
  LineQueue(const LineQueue&) = delete;
  LineQueue& operator=(const LineQueue&) = delete;

  // Queues `line` as is (its line feed included) without waiting. Full when
  // one more line or its bytes would pass a bound; Closed after close() or
  // abandon(). A refused line is dropped. With write-through on, a line that
  // finds the queue idle is Claimed. With `tally`, the line is counted there
  // while it waits in this queue.
  Push try_push(std::string line, std::shared_ptr<LineTally> tally = nullptr);
  // Waits while the line doesn't fit. A line larger than the byte bound is
  // taken once the queue is empty, so no sender waits for ever.
  Push push(std::string line);

  // The oldest line; waits while the queue is empty. nullopt once the queue
  // is empty and closed, or abandoned.
  std::optional<std::string> pop();
  // As pop(), but a line that a write-through left half written comes whole,
  // with `sent` set to the bytes already written (0 otherwise).
  std::optional<std::string> pop_unsent(size_t& sent);

  // Turns write-through on, onto `socket` (kept open while a sender writes).
  void write_through(std::shared_ptr<const UniqueFd> socket);
  // After a Claimed push: writes the queue's lines, oldest first, while the
  // socket takes each whole without waiting (a bounded number), then hands
  // what is left to the writer thread. Never waits for the peer.
  void write_claimed();

  // The senders are done: the writer writes what is queued, then stops.
  void close();
  // The writer is gone: queued lines are dropped, later ones refused.
  void abandon();

  // More than half of either bound is in use by lines counted in no tally.
  bool more_than_half_full() const;
  // Waits until at most half of each bound is in use by lines counted in no
  // tally, or the queue is closed
  // or abandoned (no point waiting then): true; false at the deadline.
  bool wait_until_half_free(std::chrono::steady_clock::time_point deadline);

  size_t lines() const;
  size_t bytes() const;
  bool closed() const;

 private:
  // Who writes to the descriptor now. Between the writer's pop() calls the
  // writer does; between a Claimed push and the end of write_claimed() the
  // claiming sender does.
  enum class Writing { Nobody, Writer, Sender };

  struct Entry {
    std::string line;
    std::shared_ptr<LineTally> tally;
  };
  // What the queued lines of one kind use: [0] lines counted in no tally,
  // [1] lines counted in one. Bytes are those not written yet.
  struct Use {
    size_t lines = 0;
    size_t bytes = 0;
  };

  Use& use_of(const Entry& e) { return use_[e.tally ? 1 : 0]; }
  bool fits(size_t size, bool tallied) const;
  bool half_full() const;
  // Lock held. Queues the line; Claimed, or `wake` set when the writer
  // thread must be woken.
  Push admit(Entry&& entry, bool& wake);
  Entry take_front(size_t& sent);  // lock held; the queue is not empty
  void drop_all();                 // lock held

  const QueueLimits limits_;
  mutable std::mutex mu_;
  std::condition_variable ready_;  // the writer waits here
  std::condition_variable room_;   // waiting senders wait here
  std::deque<Entry> lines_;
  Use use_[2];
  size_t front_sent_ = 0;  // bytes of the front line already written
  Writing writing_ = Writing::Nobody;
  std::shared_ptr<const UniqueFd> through_;
  bool closed_ = false;
  bool abandoned_ = false;
};

// Writes the queue's lines to `fd` until the queue is closed and empty or a
// write fails (the queue is then abandoned). Sockets are written without
// raising SIGPIPE. With `close_grace`, once the queue is closed a socket peer
// that takes nothing for that long is given up on, as on a failed write: a
// peer that stopped reading can't hold the writer for ever. False when a
// write failed or was given up.
bool drain_to(LineQueue& queue, int fd,
              std::optional<std::chrono::milliseconds> close_grace = std::nullopt);

// A line queue with its own named writer thread, joined by close() or at
// destruction. The descriptor stays the caller's.
class QueueWriter {
 public:
  QueueWriter(std::string thread_name, int fd, QueueLimits limits = {});
  ~QueueWriter();  // close()
  QueueWriter(const QueueWriter&) = delete;
  QueueWriter& operator=(const QueueWriter&) = delete;

  // Queues `line` and a line feed, waiting while the queue is full; dropped
  // once the writer is closed or broken.
  void send(std::string line);
  // Writes what is queued, then joins the thread.
  void close();

 private:
  LineQueue queue_;
  std::thread thread_;
};

}  // namespace korvat::sys
