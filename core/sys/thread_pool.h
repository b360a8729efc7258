// Threads kept for reuse: a job goes to an idle thread when there is one and
// to a new thread when every thread is busy (up to a bound), so a slow job
// never holds up another while the bound allows; a thread idle for `linger`
// ends. Starting a thread per job would fault its stack and malloc arena in
// again for every job.
//
// Jobs may name an owner: one owner holds at most `share` threads at a time,
// and its further jobs wait, in the order they came, until one of its own
// ends; so one owner's burst of slow jobs leaves threads for the others.
// Owners whose jobs wait take turns for the threads that free up.
//
// An owner with nothing running never waits for a thread while it is there
// to wait for its jobs: when every thread is busy, its next job gets a thread
// past the bound, and a thread past the bound runs only such jobs and ends as
// soon as it finds none. So however long the other owners' jobs take, every
// owner that is there has one of its jobs under way. An owner that is gone
// (the connection that asked hung up) has its jobs still run, but only within
// the bound: nobody waits for them. A thread past the bound starts only
// while the threads are fewer than the bound plus the owners there with jobs,
// so owners that come, start a job past the bound and leave can't pile
// threads up beyond that.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace korvat::sys {

class ElasticPool {
 public:
  // `share` 0: an owner may hold every thread.
  ElasticPool(std::string thread_name, size_t max_threads, std::chrono::milliseconds linger,
              size_t share = 0);
  ~ElasticPool();
  ElasticPool(const ElasticPool&) = delete;
  ElasticPool& operator=(const ElasticPool&) = delete;

  // Runs `job` on a pool thread; exceptions it throws are dropped. False
  // only when no thread exists and none can be started: then this job and
  // every job still waiting are dropped, since no thread is left to run them.
  bool submit(std::function<void()> job);
  // The same for a job of `owner`, held back while the owner holds its share.
  // `gone` tells whether the owner has gone; it is asked under the pool's
  // lock, only when this job could take a thread past the bound (the owner
  // has nothing running), and must not block. An owner once gone stays so.
  bool submit(uint64_t owner, std::function<void()> job,
              const std::function<bool()>& gone = nullptr);
  // The owner is gone: its waiting jobs still run, within the bound.
  void leave(uint64_t owner);

  // Threads alive now (busy or idle).
  size_t threads() const;

 private:
  struct State;
  static void work(const std::shared_ptr<State>& st);
  // After a job was queued: wakes an idle thread or starts one.
  bool dispatch(std::unique_lock<std::mutex>& l);
  std::shared_ptr<State> state_;
};

}  // namespace korvat::sys
