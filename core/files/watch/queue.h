// The queue between the change-notification layer's thread and the watcher
// thread. The sender never waits; past its bounds an item is dropped and the
// receiver gets a rescan event instead, so the batch says changes were lost.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "core/files/watch/event.h"

namespace korvat::watch {

inline constexpr size_t kQueueMaxItems = 1000000;
inline constexpr size_t kQueueMaxBytes = 256u * 1024 * 1024;
// What all the watchers of the process together may hold of changes not yet
// handed out: queued items and the paths of the batches being collected.
// A batch's paths are held once more while its notification is written, so
// the memory they take is about twice this.
inline constexpr size_t kPendingBudgetBytes = 16u * 1024 * 1024;

// A byte budget shared by many holders; nobody ever waits on it.
class PendingBudget {
 public:
  explicit PendingBudget(size_t limit) : limit_(limit) {}
  PendingBudget(const PendingBudget&) = delete;
  PendingBudget& operator=(const PendingBudget&) = delete;
  // False, taking nothing, when `n` more would pass the limit.
  bool take(size_t n);
  void give(size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
  size_t used() const { return used_.load(std::memory_order_relaxed); }

 private:
  const size_t limit_;
  std::atomic<size_t> used_{0};
};

// The process's budget, kPendingBudgetBytes.
PendingBudget& pending_budget();

// What an item costs: its texts plus a fixed share for the rest.
size_t item_bytes(const Item& item);

class EventQueue {
 public:
  EventQueue(size_t max_items = kQueueMaxItems, size_t max_bytes = kQueueMaxBytes,
             PendingBudget* budget = &pending_budget())
      : max_items_(max_items), max_bytes_(max_bytes), budget_(budget) {}
  ~EventQueue() { close_receiver(); }
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // Dropped when the receiver is gone.
  void push(Item item);

  // The next item, waiting without a limit; nullopt once the queue is
  // drained and the sender is gone.
  std::optional<Item> pop();

  enum class Wait { Got, Empty, Closed };
  // The next item, waiting until the deadline. Nothing is taken at or past
  // the deadline, even an item that is waiting: it belongs to what comes
  // next (Empty). Closed once the sender is gone and nothing is waiting.
  Wait pop_until(std::chrono::steady_clock::time_point deadline, Item& out);

  void close_sender();
  void close_receiver();

 private:
  bool take(Item& out);  // lock held

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<Item, size_t>> items_;  // with each item's counted size
  size_t bytes_ = 0;
  size_t max_items_;
  size_t max_bytes_;
  PendingBudget* budget_;
  bool lost_ = false;  // items were dropped since the receiver last looked
  bool sender_open_ = true;
  bool receiver_open_ = true;
};

// A sink that pushes into `queue` and closes its sending end when the last
// copy of the sink is destroyed.
Sink queue_sink(std::shared_ptr<EventQueue> queue);

}  // namespace korvat::watch
