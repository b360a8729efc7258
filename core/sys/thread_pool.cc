#include "core/sys/thread_pool.h"

#include <malloc.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "core/sys/thread.h"

namespace korvat::sys {

struct ElasticPool::Job {
  std::function<void()> fn;
  std::optional<uint64_t> owner;
};

struct ElasticPool::State {
  // What one owner holds: jobs queued or running, and those held back.
  struct Share {
    size_t holding = 0;
    std::deque<std::function<void()>> waiting;
  };

  std::string name;
  size_t max_threads;
  size_t share;
  std::chrono::milliseconds linger;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<Job> jobs;
  std::unordered_map<uint64_t, Share> shares;
  size_t threads = 0;
  size_t idle = 0;
  bool stopping = false;

  // A job of `owner` ended, or was dropped: its next held-back job takes the
  // place, or the owner holds one thread less. Lock held.
  void release(uint64_t owner, bool dropped) {
    auto it = shares.find(owner);
    if (it == shares.end()) return;
    Share& sh = it->second;
    if (!dropped && !sh.waiting.empty()) {
      jobs.push_back(Job{std::move(sh.waiting.front()), owner});
      sh.waiting.pop_front();
      return;
    }
    // A dropped job leaves no thread to run what waits behind it once the
    // owner holds none: those are dropped with it.
    if (--sh.holding == 0) shares.erase(it);
  }
};

ElasticPool::ElasticPool(std::string thread_name, size_t max_threads,
                         std::chrono::milliseconds linger, size_t share)
    : state_(std::make_shared<State>()) {
  state_->name = std::move(thread_name);
  state_->max_threads = max_threads == 0 ? 1 : max_threads;
  state_->share = share == 0 ? state_->max_threads : share;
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

bool ElasticPool::submit(std::function<void()> job) { return start(Job{std::move(job), {}}); }

bool ElasticPool::submit(uint64_t owner, std::function<void()> job) {
  {
    std::lock_guard l(state_->mu);
    State::Share& sh = state_->shares[owner];
    // Behind its own held-back jobs too, so the owner's order is kept.
    if (sh.holding >= state_->share || !sh.waiting.empty()) {
      sh.waiting.push_back(std::move(job));
      return true;
    }
    ++sh.holding;
  }
  return start(Job{std::move(job), owner});
}

bool ElasticPool::start(Job job) {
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
  Job dropped = std::move(st.jobs.back());
  st.jobs.pop_back();
  if (dropped.owner) st.release(*dropped.owner, true);
  l.unlock();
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
    Job job = std::move(st->jobs.front());
    st->jobs.pop_front();
    l.unlock();
    try {
      job.fn();
    } catch (...) {
    }
    job.fn = nullptr;  // whatever the job held goes before the thread waits again
    l.lock();
    // The owner's next job, if one waits, goes to the back of the queue: the
    // jobs of others queued meanwhile go first.
    if (job.owner) st->release(*job.owner, false);
  }
}

}  // namespace korvat::sys
