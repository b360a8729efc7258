/*
 * Passes items from sending threads to a receiver under one lock, which guards the items, their
 * byte total and the lost and closed flags. An item's size is charged to the shared budget on push
 * and given back when the item is taken or the receiver closes. The budget is a lone atomic
 * counter, so queues with different locks can draw on it.
 */
#include "core/files/watch/queue.h"

#include <utility>

namespace korvat::watch {
namespace {

// Not copyable, since each copy's destructor would close the queue while another still sends.
struct SendingEnd {
  explicit SendingEnd(std::shared_ptr<EventQueue> q) : queue(std::move(q)) {}
  SendingEnd(const SendingEnd&) = delete;
  SendingEnd& operator=(const SendingEnd&) = delete;
  ~SendingEnd() { queue->close_sender(); }
  std::shared_ptr<EventQueue> queue;
};

}  // namespace

bool PendingBudget::take(size_t n) {
  size_t used = used_.load(std::memory_order_relaxed);
  do {
    // Subtracting keeps used + n from wrapping, and the first test keeps limit_ - n from doing so.
    // With a limit of 100 and 80 used, 20 fits and 21 doesn't. A failed exchange reloads used, so
    // the bound is tested again.
    if (n > limit_ || used > limit_ - n) return false;
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

PendingBudget& pending_budget() {
  // Never deleted, so holders destroyed at process exit can still give bytes back.
  static auto* budget = new PendingBudget(kPendingBudgetBytes);
  return *budget;
}

size_t item_bytes(const Item& item) {
  size_t n = 64;
  for (const auto& p : item.event.paths) n += p.size();
  n += item.error.message.size();
  return n;
}

void EventQueue::push(Item item) {
  size_t n = item_bytes(item);
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!receiver_open_) return;
    // The budget is asked last because taking from it charges it: an item refused by the queue's
    // own bounds must leave nothing charged.
    if (items_.size() >= max_items_ || bytes_ + n > max_bytes_ || !budget_->take(n)) {
      lost_ = true;
    } else {
      items_.emplace_back(std::move(item), n);
      bytes_ += n;
    }
  }
  cv_.notify_one();
}

bool EventQueue::take(Item& out) {
  // However many items were dropped, one rescan event tells of them, ahead of those still queued.
  if (lost_) {
    lost_ = false;
    Event e;
    e.kind = EventKind::Other;
    e.rescan = true;
    out = std::move(e);
    return true;
  }
  if (items_.empty()) return false;
  out = std::move(items_.front().first);
  // Uses the size stored at push, as the item's texts have just been moved out.
  bytes_ -= items_.front().second;
  budget_->give(items_.front().second);
  items_.pop_front();
  return true;
}

std::optional<Item> EventQueue::pop() {
  std::unique_lock<std::mutex> g(mu_);
  cv_.wait(g, [&] { return lost_ || !items_.empty() || !sender_open_; });
  Item out;
  if (take(out)) return out;
  return std::nullopt;
}

EventQueue::Wait EventQueue::pop_until(std::chrono::steady_clock::time_point deadline, Item& out) {
  std::unique_lock<std::mutex> g(mu_);
  bool ready =
      cv_.wait_until(g, deadline, [&] { return lost_ || !items_.empty() || !sender_open_; });
  // A window ends on time however fast items keep coming.
  if (ready && std::chrono::steady_clock::now() < deadline && take(out)) return Wait::Got;
  return sender_open_ || lost_ || !items_.empty() ? Wait::Empty : Wait::Closed;
}

void EventQueue::close_sender() {
  {
    std::lock_guard<std::mutex> g(mu_);
    sender_open_ = false;
  }
  cv_.notify_all();
}

// May run again from the destructor; bytes_ is zero by then, so nothing is given back twice.
void EventQueue::close_receiver() {
  std::lock_guard<std::mutex> g(mu_);
  receiver_open_ = false;
  items_.clear();
  budget_->give(bytes_);
  bytes_ = 0;
  lost_ = false;
}

Sink queue_sink(std::shared_ptr<EventQueue> queue) {
  auto end = std::make_shared<SendingEnd>(std::move(queue));
  return [end](Item item) { end->queue->push(std::move(item)); };
}

}  // namespace korvat::watch
