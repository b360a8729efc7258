#include "core/sys/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace korvat::sys {
namespace {

using namespace std::chrono_literals;

// A gate jobs wait at until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  void pass() {
    std::unique_lock l(mu);
    ++waiting;
    cv.notify_all();
    cv.wait(l, [&] { return open; });
  }
  bool wait_for_waiting(int n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 10s, [&] { return waiting >= n; });
  }
  void release() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
};

template <class F>
bool eventually(F f) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return f();
}

TEST(ElasticPool, ABlockedJobNeverHoldsUpTheNext) {
  ElasticPool pool("test-pool", 16, 10s);
  Gate gate;
  ASSERT_TRUE(pool.submit([&] { gate.pass(); }));
  std::atomic<bool> ran{false};
  ASSERT_TRUE(pool.submit([&] { ran = true; }));
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
  gate.release();
}

TEST(ElasticPool, IdleThreadsAreReusedAndEndAfterTheirLinger) {
  ElasticPool pool("test-pool", 16, 200ms);
  std::atomic<int> done{0};
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(pool.submit([&] { ++done; }));
    ASSERT_TRUE(eventually([&] { return done.load() == i + 1; }));
  }
  // One job at a time: one thread took them all.
  EXPECT_EQ(pool.threads(), 1u);
  EXPECT_TRUE(eventually([&] { return pool.threads() == 0; }));
  ASSERT_TRUE(pool.submit([&] { ++done; }));
  EXPECT_TRUE(eventually([&] { return done.load() == 51; }));
}

TEST(ElasticPool, BoundedThreadsQueueTheRest) {
  ElasticPool pool("test-pool", 3, 10s);
  Gate gate;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.submit([&] { gate.pass(); }));
  ASSERT_TRUE(gate.wait_for_waiting(3));
  std::mutex mu;
  std::vector<int> order;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(pool.submit([&, i] {
      std::lock_guard l(mu);
      order.push_back(i);
    }));
  }
  EXPECT_EQ(pool.threads(), 3u);
  gate.release();
  EXPECT_TRUE(eventually([&] {
    std::lock_guard l(mu);
    return order.size() == 20;
  }));
  EXPECT_LE(pool.threads(), 3u);
}

// One owner's burst of blocked jobs holds its share of the threads and no
// more; another owner's job, and a job of no owner, still start at once.
TEST(ElasticPool, AnOwnerHoldsItsShareAndOthersStillRun) {
  ElasticPool pool("test-pool", 8, 10s, 2);
  Gate gate;
  std::atomic<int> started{0}, finished{0};
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(pool.submit(1, [&] {
      ++started;
      gate.pass();
      ++finished;  // last: the test may end once all ten are here
    }));
  }
  ASSERT_TRUE(gate.wait_for_waiting(2));
  std::atomic<int> others{0};
  ASSERT_TRUE(pool.submit(2, [&] { ++others; }));
  ASSERT_TRUE(pool.submit([&] { ++others; }));
  EXPECT_TRUE(eventually([&] { return others.load() == 2; }));
  EXPECT_EQ(started.load(), 2);
  EXPECT_LE(pool.threads(), 4u);
  gate.release();
  EXPECT_TRUE(eventually([&] { return finished.load() == 10; }));
}

// Held-back jobs run in the order their owner sent them, while another
// owner's jobs come and go between them.
TEST(ElasticPool, HeldBackJobsKeepTheirOwnersOrder) {
  ElasticPool pool("test-pool", 4, 10s, 1);
  Gate gate;
  std::mutex mu;
  std::vector<int> order;
  std::atomic<bool> first_done{false};
  ASSERT_TRUE(pool.submit(7, [&] {
    gate.pass();
    first_done = true;
  }));
  ASSERT_TRUE(gate.wait_for_waiting(1));
  std::atomic<int> others{0};
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(pool.submit(7, [&, i] {
      std::lock_guard l(mu);
      order.push_back(i);
    }));
    ASSERT_TRUE(pool.submit(8, [&] { ++others; }));
  }
  EXPECT_TRUE(eventually([&] { return others.load() == 50; }));
  {
    std::lock_guard l(mu);
    EXPECT_TRUE(order.empty());
  }
  gate.release();
  EXPECT_TRUE(eventually([&] {
    std::lock_guard l(mu);
    return order.size() == 50;
  }));
  EXPECT_TRUE(first_done.load());
  std::lock_guard l(mu);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
}

TEST(ElasticPool, AThrowingJobLeavesThePoolWorking) {
  ElasticPool pool("test-pool", 2, 10s);
  ASSERT_TRUE(pool.submit([] { throw std::runtime_error("x"); }));
  std::atomic<bool> ran{false};
  ASSERT_TRUE(pool.submit([&] { ran = true; }));
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
}

}  // namespace
}  // namespace korvat::sys
