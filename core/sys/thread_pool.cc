#include "core/sys/thread_pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/sys/memory.h"
#include "core/sys/thread.h"

namespace korvat::sys {

struct ElasticPool::State {
  // A place in a waiting line: an owner whose next job may start, or a job
  // of no owner.
  struct Turn {
    std::optional<uint64_t> owner;
    std::function<void()> job;
  };
  using Turns = std::list<Turn>;

  struct Owner {
    size_t running = 0;
    bool there = true;                          // someone waits for its jobs
    std::deque<std::function<void()>> pending;  // not started yet, in the order they came
    // The owner's one turn, moved between `spot` (while it waits in no line)
    // and the line it waits in, so that a change never allocates.
    Turns spot;
    Turns::iterator turn;
    Turns* line = nullptr;
  };

  struct Job {
    std::function<void()> fn;
    std::optional<uint64_t> owner;
  };

  std::string name;
  size_t max_threads = 1;
  size_t share = 1;
  std::chrono::milliseconds linger{};
  mutable std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<uint64_t, Owner> owners;
  size_t owners_there = 0;  // of `owners`: the most threads past the bound
  // Owners there with jobs and nothing running: served first, past the bound
  // if need be.
  Turns starved;
  // Owners with a job that may start within their share, and jobs of no
  // owner, in the order they got in line.
  Turns turns;
  size_t startable = 0;  // jobs that would start now if there were threads for them
  size_t threads = 0;
  size_t idle = 0;
  size_t starting = 0;  // threads started that have not looked for a job yet
  bool stopping = false;

  // Everything below: lock held.

  size_t ready(const Owner& o) const { return std::min(o.pending.size(), share - o.running); }

  bool past_bound() const { return threads > max_threads; }

  bool has_work() const { return !starved.empty() || (!turns.empty() && !past_bound()); }

  // Moves the owner's turn to the line its jobs wait in now (keeping its
  // place when that is the line it is in).
  void place(Owner& o) {
    Turns* want = nullptr;
    if (!o.pending.empty() && o.running < share) {
      want = o.running == 0 && o.there ? &starved : &turns;
    }
    if (o.line == want) return;
    Turns& from = o.line ? *o.line : o.spot;
    Turns& to = want ? *want : o.spot;
    to.splice(to.end(), from, o.turn);
    o.line = want;
  }

  // After the owner's pending jobs or running count changed from what gave
  // `was_ready`: the count of startable jobs and its turn follow; an owner
  // with nothing left is forgotten.
  void changed(std::unordered_map<uint64_t, Owner>::iterator it, size_t was_ready) {
    Owner& o = it->second;
    startable = startable - was_ready + ready(o);
    place(o);
    if (o.running == 0 && o.pending.empty()) {
      if (o.there) --owners_there;
      owners.erase(it);
    }
  }

  void gone(Owner& o) {
    if (o.there) --owners_there;
    o.there = false;
  }

  // A thread past the bound may start for an owner waiting in `starved`.
  bool may_pass_bound() const { return threads < max_threads + owners_there; }

  // The next job this thread may run: an owner with nothing running first;
  // within the bound, then the next in line.
  std::optional<Job> pick() {
    Turns* from = !starved.empty()                    ? &starved
                  : (!past_bound() && !turns.empty()) ? &turns
                                                      : nullptr;
    if (!from) return std::nullopt;
    Turn& t = from->front();
    if (!t.owner) {
      Job job{std::move(t.job), std::nullopt};
      from->pop_front();
      --startable;
      return job;
    }
    auto it = owners.find(*t.owner);
    Owner& o = it->second;
    const size_t was = ready(o);
    Job job{std::move(o.pending.front()), it->first};
    o.pending.pop_front();
    ++o.running;
    // To the back of the line: the others in line go first.
    o.spot.splice(o.spot.end(), *from, o.turn);
    o.line = nullptr;
    changed(it, was);
    return job;
  }

  void finished(uint64_t owner) {
    auto it = owners.find(owner);
    if (it == owners.end()) return;
    const size_t was = ready(it->second);
    --it->second.running;
    changed(it, was);
  }

  // No thread is left: every waiting job is taken out, to be dropped.
  std::vector<std::function<void()>> take_all() {
    std::vector<std::function<void()>> dropped;
    for (auto& [id, o] : owners) {
      for (auto& job : o.pending) dropped.push_back(std::move(job));
    }
    for (Turn& t : turns) {
      if (!t.owner) dropped.push_back(std::move(t.job));
    }
    // Owners' turns sit in the lines: the lines go first, then the owners.
    starved.clear();
    turns.clear();
    owners.clear();
    owners_there = 0;
    startable = 0;
    return dropped;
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

bool ElasticPool::submit(std::function<void()> job) {
  State::Turns turn;
  turn.push_back(State::Turn{std::nullopt, std::move(job)});
  std::unique_lock l(state_->mu);
  state_->turns.splice(state_->turns.end(), turn);
  ++state_->startable;
  return dispatch(l);
}

bool ElasticPool::submit(uint64_t owner, std::function<void()> job,
                         const std::function<bool()>& gone) {
  State& st = *state_;
  std::unique_lock l(st.mu);
  auto [it, fresh] = st.owners.try_emplace(owner);
  State::Owner& o = it->second;
  const size_t was = fresh ? 0 : st.ready(o);
  try {
    if (fresh) {
      o.spot.push_back(State::Turn{owner, nullptr});
      o.turn = o.spot.begin();
    }
    o.pending.push_back(std::move(job));
  } catch (...) {
    if (fresh) st.owners.erase(it);
    throw;
  }
  if (fresh) ++st.owners_there;
  if (o.there && o.running == 0 && gone && gone()) st.gone(o);
  st.changed(it, was);
  return dispatch(l);
}

void ElasticPool::leave(uint64_t owner) {
  State& st = *state_;
  std::lock_guard l(st.mu);
  auto it = st.owners.find(owner);
  if (it == st.owners.end()) return;
  const size_t was = st.ready(it->second);
  st.gone(it->second);
  // Its jobs wait in line with the others' for a thread within the bound; a
  // thread started past the bound for it finds nothing and ends.
  st.changed(it, was);
}

bool ElasticPool::dispatch(std::unique_lock<std::mutex>& l) {
  State& st = *state_;
  const size_t soon = st.idle + st.starting;  // threads about to look for a job
  const bool grow = soon < st.startable && st.threads < st.max_threads;
  const bool past = !grow && st.starved.size() > soon && st.may_pass_bound();
  if (!grow && !past) {
    l.unlock();
    st.cv.notify_one();
    return true;
  }
  ++st.threads;
  ++st.starting;
  l.unlock();
  if (start_detached(st.name, [s = state_] { work(s); })) return true;
  l.lock();
  --st.threads;
  --st.starting;
  if (st.threads > 0) {  // a running thread takes it in time
    l.unlock();
    st.cv.notify_one();
    return true;
  }
  auto dropped = st.take_all();
  l.unlock();
  return false;  // the dropped jobs go here, outside the lock
}

void ElasticPool::work(const std::shared_ptr<State>& st) {
  std::unique_lock l(st->mu);
  --st->starting;
  for (;;) {
    std::optional<State::Job> job = st->pick();
    if (!job) {
      // Past the bound a thread only ever runs an owner's one job: it ends
      // once there is none, instead of lingering.
      if (st->stopping || st->past_bound()) {
        --st->threads;
        // Back within the bound, an idle thread may take what waits in line.
        const bool wake = st->has_work();
        l.unlock();
        if (wake) st->cv.notify_one();
        return;
      }
      ++st->idle;
      bool woke = st->cv.wait_for(l, st->linger, [&] { return st->has_work() || st->stopping; });
      --st->idle;
      if (!woke) {
        const bool last = --st->threads == 0;
        l.unlock();
        // The last thread of a burst gone: the memory the burst freed goes
        // back to the system (glibc keeps it for reuse).
        if (last) release_freed_memory_soon();
        return;
      }
      continue;
    }
    l.unlock();
    try {
      job->fn();
    } catch (...) {
    }
    job->fn = nullptr;  // whatever the job held goes before the thread waits again
    l.lock();
    if (job->owner) st->finished(*job->owner);
  }
}

}  // namespace korvat::sys
