// A fixed set of named threads that run queued jobs in arrival order. The
// number of threads is the bound on jobs in progress: a job that finds every
// thread busy waits in the queue without holding a thread of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvat::sys {

class WorkPool {
 public:
  WorkPool(std::string name, size_t threads);
  // Waits for the queue to empty and joins; call finish() first to bound it.
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Queues a job. Jobs queued after finish() began are dropped.
  void submit(std::function<void()> job);
  // Stops taking jobs and waits until every queued job has run, or until the
  // deadline. True when everything ran; on false the threads are detached
  // and keep running what they hold.
  bool finish(std::chrono::steady_clock::time_point deadline);

 private:
  void work();
  void stop_and_join();

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  size_t running_ = 0;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace korvat::sys
