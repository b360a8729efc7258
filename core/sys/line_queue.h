// A bounded first-in first-out queue of encoded lines, bounded both in lines
// and in bytes, drained by one writer thread onto a descriptor.
//
// Senders either never wait (try_push: a full queue refuses the line) or wait
// for room (push: back-pressure). The writer takes the lines one at a time and
// writes each whole; lines queued before close() are still written. When a
// write fails the writer abandons the queue: what is queued is dropped and
// every later line is refused.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace korvat::sys {

struct QueueLimits {
  size_t max_lines = 4096;
  size_t max_bytes = 256u << 20;
};

class LineQueue {
 public:
  enum class Push { Queued, Full, Closed };

  explicit LineQueue(QueueLimits limits = {}) : limits_(limits) {}
  LineQueue(const LineQueue&) = delete;
  LineQueue& operator=(const LineQueue&) = delete;

  // Queues `line` as is (its line feed included) without waiting. Full when
  // one more line or its bytes would pass a bound; Closed after close() or
  // abandon(). A refused line is dropped.
  Push try_push(std::string line);
  // Waits while the line doesn't fit. A line larger than the byte bound is
  // taken once the queue is empty, so no sender waits for ever.
  Push push(std::string line);

  // The oldest line; waits while the queue is empty. nullopt once the queue
  // is empty and closed, or abandoned.
  std::optional<std::string> pop();

  // The senders are done: the writer writes what is queued, then stops.
  void close();
  // The writer is gone: queued lines are dropped, later ones refused.
  void abandon();

  // More than half of either bound is in use.
  bool more_than_half_full() const;
  // Waits until at most half of each bound is in use or the queue is closed
  // or abandoned (no point waiting then): true; false at the deadline.
  bool wait_until_half_free(std::chrono::steady_clock::time_point deadline);

  size_t lines() const;
  size_t bytes() const;
  bool closed() const;

 private:
  bool fits(size_t size) const;
  bool half_full() const;

  const QueueLimits limits_;
  mutable std::mutex mu_;
  std::condition_variable ready_;  // the writer waits here
  std::condition_variable room_;   // waiting senders wait here
  std::deque<std::string> lines_;
  size_t bytes_ = 0;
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
