#include "core/sys/thread_pool.h"

#include <malloc.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "core/sys/thread.h"

namespace korvat::sys {

struct ElasticPool::State {
  std::string name;
  size_t max_threads;
  std::chrono::milliseconds linger;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  size_t threads = 0;
  size_t idle = 0;
  bool stopping = false;
};

ElasticPool::ElasticPool(std::string thread_name, size_t max_threads,
                         std::chrono::milliseconds linger)
    : state_(std::make_shared<State>()) {
  state_->name = std::move(thread_name);
  state_->max_threads = max_threads == 0 ? 1 : max_threads;
  state_->linger = linger;
}

ElasticPool::~ElasticPool() {
  // Threads hold the state themselves: they finish the queued jobs and end.
  {
    std::lock_guard l(state_->mu);
    state_->stopping = true;
  }
  state_->cv.notify_all();
}

size_t ElasticPool::threads() const {
  std::lock_guard l(state_->mu);
  return state_->threads;
}

bool ElasticPool::submit(std::function<void()> job) {
  State& st = *state_;
  std::unique_lock l(st.mu);
  st.jobs.push_back(std::move(job));
  if (st.idle >= st.jobs.size() || st.threads >= st.max_threads) {
    l.unlock();
    st.cv.notify_one();
    return true;
  }
  ++st.threads;
  l.unlock();
  if (start_detached(st.name, [s = state_] { work(s); })) return true;
  l.lock();
  --st.threads;
  if (st.threads > 0) return true;  // a running thread will take it
  st.jobs.pop_back();
  return false;
}

void ElasticPool::work(const std::shared_ptr<State>& st) {
  std::unique_lock l(st->mu);
  for (;;) {
    while (st->jobs.empty()) {
      if (st->stopping) {
        --st->threads;
        return;
      }
      ++st->idle;
      bool woke = st->cv.wait_for(l, st->linger, [&] { return !st->jobs.empty() || st->stopping; });
      --st->idle;
      if (!woke) {
        const bool last = --st->threads == 0;
        l.unlock();
        // The last thread of a burst gone: the memory the burst's threads
        // freed goes back to the system (glibc keeps it in their arenas).
        if (last) ::malloc_trim(0);
        return;
      }
    }
    std::function<void()> job = std::move(st->jobs.front());
    st->jobs.pop_front();
    l.unlock();
    try {
      job();
    } catch (...) {
    }
    job = nullptr;  // whatever the job held goes before the thread waits again
    l.lock();
  }
}

}  // namespace korvat::sys
