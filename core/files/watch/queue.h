// The queue between the change-notification layer's thread and the watcher
// thread. The sender never waits; past its bounds an item is dropped and the
// receiver gets a rescan event instead, so the batch says changes were lost.
#pragma once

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

class EventQueue {
 public:
  EventQueue(size_t max_items = kQueueMaxItems, size_t max_bytes = kQueueMaxBytes)
      : max_items_(max_items), max_bytes_(max_bytes) {}

  // Dropped when the receiver is gone.
  void push(Item item);

  // The next item, waiting without a limit; nullopt once the queue is
  // drained and the sender is gone.
  std::optional<Item> pop();

  enum class Wait { Got, Empty, Closed };
  // An item already waiting is taken even when the deadline has passed.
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
  bool lost_ = false;  // items were dropped since the receiver last looked
  bool sender_open_ = true;
  bool receiver_open_ = true;
};

// A sink that pushes into `queue` and closes its sending end when the last
// copy of the sink is destroyed.
Sink queue_sink(std::shared_ptr<EventQueue> queue);

}  // namespace korvat::watch
