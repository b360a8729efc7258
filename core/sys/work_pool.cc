#include "core/sys/work_pool.h"

#include "core/sys/thread.h"

namespace korvat::sys {

WorkPool::WorkPool(std::string name, size_t threads) {
  threads_.reserve(threads);
  try {
    for (size_t i = 0; i < threads; ++i) {
      threads_.push_back(sys::start_thread(name, [this] { work(); }));
    }
  } catch (...) {
    // The threads that did start run work() on this object: join them before
    // the failure leaves the constructor, or their handles would abort.
    stop_and_join();
    throw;
  }
}

WorkPool::~WorkPool() { stop_and_join(); }

void WorkPool::stop_and_join() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void WorkPool::submit(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    if (closing_) return;
    queue_.push_back(std::move(job));
  }
  wake_.notify_one();
}

bool WorkPool::finish(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  closing_ = true;
  wake_.notify_all();
  bool done = idle_.wait_until(lock, deadline, [this] { return queue_.empty() && running_ == 0; });
  lock.unlock();
  if (!done) {
    for (auto& t : threads_) t.detach();
    threads_.clear();
  }
  return done;
}

void WorkPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return closing_ || !queue_.empty(); });
    if (queue_.empty()) return;  // closing and nothing left
    auto job = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    try {
      job();
    } catch (...) {
      // A job answers its own failures; nothing may end the worker.
    }
    lock.lock();
    --running_;
    if (queue_.empty() && running_ == 0) idle_.notify_all();
  }
}

}  // namespace korvat::sys
