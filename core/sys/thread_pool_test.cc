#include "core/sys/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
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

// Runs its function when the scope ends, however the test left it: jobs that
// still wait at a gate are let through and waited for before what they use
// goes away.
struct AtEnd {
  std::function<void()> f;
  ~AtEnd() { f(); }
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
  std::atomic<bool> passed{false};
  ASSERT_TRUE(pool.submit([&] {
    gate.pass();
    passed = true;
  }));
  std::atomic<bool> ran{false};
  ASSERT_TRUE(pool.submit([&] { ran = true; }));
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
  gate.release();
  // The gate outlives the job that waits at it.
  EXPECT_TRUE(eventually([&] { return passed.load(); }));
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

// Every thread is held by two owners' blocked jobs: a third owner's job still
// starts at once, on a thread past the bound, while its next job, another of
// the busy owners' and a job of no owner wait. Past-bound threads end as soon
// as they have nothing of their own to run, not after the linger.
TEST(ElasticPool, AnOwnerWithNothingRunningStartsWhenEveryThreadIsBusy) {
  ElasticPool pool("test-pool", 4, 60s, 2);
  Gate gate;
  std::atomic<int> blocked_done{0}, waited{0};
  std::atomic<bool> fourth{false};
  AtEnd end{[&] {
    gate.release();
    eventually([&] { return blocked_done.load() == 5 && waited.load() == 3 && fourth.load(); });
  }};
  for (uint64_t owner : {1, 2}) {
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(pool.submit(owner, [&] {
        gate.pass();
        ++blocked_done;
      }));
    }
  }
  ASSERT_TRUE(gate.wait_for_waiting(4));
  ASSERT_TRUE(pool.submit(1, [&] { ++waited; }));
  ASSERT_TRUE(pool.submit([&] { ++waited; }));
  ASSERT_TRUE(pool.submit(3, [&] {
    gate.pass();
    ++blocked_done;
  }));
  ASSERT_TRUE(pool.submit(3, [&] { ++waited; }));
  ASSERT_TRUE(gate.wait_for_waiting(5)) << "held up by the other owners' jobs";
  EXPECT_EQ(pool.threads(), 5u);
  ASSERT_TRUE(pool.submit(4, [&] { fourth = true; }));
  EXPECT_TRUE(eventually([&] { return fourth.load(); }));
  EXPECT_TRUE(eventually([&] { return pool.threads() == 5; }));
  EXPECT_EQ(waited.load(), 0);
  gate.release();
  EXPECT_TRUE(eventually([&] { return blocked_done.load() == 5 && waited.load() == 3; }));
  EXPECT_TRUE(eventually([&] { return pool.threads() <= 4; }));
}

// An owner whose one running job ends gets its next job started at once,
// ahead of a busy owner's job that waited longer.
TEST(ElasticPool, AnOwnersNextJobStartsWhenItsLastOneEnds) {
  ElasticPool pool("test-pool", 2, 60s, 3);
  Gate busy, mine;
  std::atomic<int> busy_done{0};
  std::atomic<bool> queued_ran{false}, next_ran{false}, first_done{false};
  AtEnd end{[&] {
    mine.release();
    busy.release();
    eventually([&] { return busy_done.load() == 2 && queued_ran && next_ran && first_done; });
  }};
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(pool.submit(1, [&] {
      busy.pass();
      ++busy_done;
    }));
  }
  ASSERT_TRUE(busy.wait_for_waiting(2));
  ASSERT_TRUE(pool.submit(1, [&] { queued_ran = true; }));
  ASSERT_TRUE(pool.submit(2, [&] {
    mine.pass();
    first_done = true;
  }));
  ASSERT_TRUE(pool.submit(2, [&] { next_ran = true; }));
  ASSERT_TRUE(mine.wait_for_waiting(1));
  EXPECT_FALSE(next_ran.load());
  mine.release();
  EXPECT_TRUE(eventually([&] { return next_ran.load(); }));
  EXPECT_TRUE(first_done.load());
  EXPECT_TRUE(eventually([&] { return pool.threads() == 2; }));
  EXPECT_FALSE(queued_ran.load());
  busy.release();
  EXPECT_TRUE(eventually([&] { return queued_ran.load() && busy_done.load() == 2; }));
}

// A gone owner's jobs wait for a thread within the bound. An owner there
// gets one past it; when it leaves while that job runs, the thread still
// counts, so the next owner there waits for a thread to end instead of
// getting another one past the bound.
TEST(ElasticPool, GoneOwnersGetNoThreadPastTheBound) {
  ElasticPool pool("test-pool", 2, 60s, 2);
  Gate held, past;
  std::atomic<int> held_done{0};
  std::atomic<bool> gone_ran{false}, past_done{false}, next_ran{false};
  AtEnd end{[&] {
    held.release();
    past.release();
    eventually([&] { return held_done.load() == 2 && gone_ran && past_done && next_ran; });
  }};
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(pool.submit(1, [&] {
      held.pass();
      ++held_done;
    }));
  }
  ASSERT_TRUE(held.wait_for_waiting(2));
  pool.leave(1);
  ASSERT_TRUE(pool.submit(
      2, [&] { gone_ran = true; }, [] { return true; }));
  ASSERT_TRUE(pool.submit(3, [&] {
    past.pass();
    past_done = true;
  }));
  ASSERT_TRUE(past.wait_for_waiting(1));
  EXPECT_EQ(pool.threads(), 3u);
  pool.leave(3);
  // A thread is counted when the submit starts it: none was.
  ASSERT_TRUE(pool.submit(4, [&] { next_ran = true; }));
  EXPECT_EQ(pool.threads(), 3u);
  EXPECT_FALSE(next_ran.load());

  past.release();
  EXPECT_TRUE(eventually([&] { return next_ran.load(); }));
  EXPECT_TRUE(eventually([&] { return pool.threads() == 2; }));
  EXPECT_FALSE(gone_ran.load());
  held.release();
  EXPECT_TRUE(eventually([&] { return gone_ran.load(); }));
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
