#include "core/sys/line_queue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/sys/fd.h"
#include "core/sys/io.h"

namespace korvat::sys {
namespace {

using Push = LineQueue::Push;
using namespace std::chrono_literals;

TEST(LineQueue, BoundedInLinesAndInBytes) {
  LineQueue by_lines({2, 1000});
  EXPECT_EQ(by_lines.try_push("a\n"), Push::Queued);
  EXPECT_EQ(by_lines.try_push("b\n"), Push::Queued);
  EXPECT_EQ(by_lines.try_push("c\n"), Push::Full);
  EXPECT_EQ(by_lines.pop(), "a\n");
  EXPECT_EQ(by_lines.try_push("d\n"), Push::Queued);
  EXPECT_EQ(by_lines.lines(), 2u);

  LineQueue by_bytes({100, 8});
  EXPECT_EQ(by_bytes.try_push("aaa\n"), Push::Queued);
  EXPECT_EQ(by_bytes.try_push("bbb\n"), Push::Queued);  // exactly the bound
  EXPECT_EQ(by_bytes.try_push("c"), Push::Full);
  EXPECT_EQ(by_bytes.bytes(), 8u);
  EXPECT_EQ(by_bytes.pop(), "aaa\n");
  EXPECT_EQ(by_bytes.try_push("cc\n"), Push::Queued);
  // A line over the byte bound never fits a sender that won't wait.
  LineQueue empty({100, 8});
  EXPECT_EQ(empty.try_push(std::string(9, 'x')), Push::Full);
}

TEST(LineQueue, ClosedDrainsThenEnds_AbandonedDropsAtOnce) {
  LineQueue closed;
  EXPECT_EQ(closed.try_push("a\n"), Push::Queued);
  closed.close();
  EXPECT_EQ(closed.try_push("b\n"), Push::Closed);
  EXPECT_EQ(closed.push("b\n"), Push::Closed);
  EXPECT_EQ(closed.pop(), "a\n");
  EXPECT_EQ(closed.pop(), std::nullopt);

  LineQueue abandoned;
  EXPECT_EQ(abandoned.try_push("a\n"), Push::Queued);
  abandoned.abandon();
  EXPECT_EQ(abandoned.lines(), 0u);
  EXPECT_EQ(abandoned.try_push("b\n"), Push::Closed);
  EXPECT_EQ(abandoned.pop(), std::nullopt);
}

TEST(LineQueue, WaitingSenderGetsRoomOrClosed) {
  LineQueue q({1, 100});
  ASSERT_EQ(q.push("a\n"), Push::Queued);
  auto waiting = std::async(std::launch::async, [&] { return q.push("b\n"); });
  EXPECT_EQ(q.pop(), "a\n");
  EXPECT_EQ(waiting.get(), Push::Queued);
  EXPECT_EQ(q.pop(), "b\n");

  ASSERT_EQ(q.push("c\n"), Push::Queued);
  auto refused = std::async(std::launch::async, [&] { return q.push("d\n"); });
  q.close();
  EXPECT_EQ(refused.get(), Push::Closed);

  // A line larger than the byte bound still goes through an empty queue.
  LineQueue small({4, 4});
  EXPECT_EQ(small.push(std::string(10, 'x')), Push::Queued);
}

TEST(LineQueue, HalfFullAndWaitingForItToDrain) {
  LineQueue q({4, 100});
  q.try_push("a\n");
  q.try_push("b\n");
  EXPECT_FALSE(q.more_than_half_full());
  q.try_push("c\n");
  EXPECT_TRUE(q.more_than_half_full());
  EXPECT_FALSE(q.wait_until_half_free(std::chrono::steady_clock::now()));
  auto drained = std::async(std::launch::async, [&] {
    return q.wait_until_half_free(std::chrono::steady_clock::now() + 30s);
  });
  q.pop();
  EXPECT_TRUE(drained.get());
  q.try_push("d\n");
  ASSERT_TRUE(q.more_than_half_full());
  q.close();  // nobody waits for a queue that won't drain on their behalf
  EXPECT_TRUE(q.wait_until_half_free(std::chrono::steady_clock::now() + 30s));

  LineQueue bytes({100, 10});
  bytes.try_push(std::string(6, 'x'));
  EXPECT_TRUE(bytes.more_than_half_full());
}

// The reading end of a socket pair, read to its end on a thread.
struct Peer {
  UniqueFd mine, theirs;
  Peer() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    mine.reset(sv[0]);
    theirs.reset(sv[1]);
  }
};

TEST(LineQueue, DrainWritesEverythingQueuedBeforeClose) {
  Peer p;
  LineQueue q;
  for (int i = 0; i < 100; ++i) q.try_push("line " + std::to_string(i) + "\n");
  q.close();
  EXPECT_TRUE(drain_to(q, p.mine.get()));
  p.mine.reset();
  auto got = read_to_end(p.theirs.get());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->substr(0, 7), "line 0\n");
  EXPECT_EQ(std::count(got->begin(), got->end(), '\n'), 100);
}

TEST(LineQueue, FailedWriteAbandonsTheQueue) {
  Peer p;
  p.theirs.reset();  // nobody reads: the send fails without a signal
  LineQueue q;
  q.try_push("a\n");
  EXPECT_FALSE(drain_to(q, p.mine.get()));
  EXPECT_EQ(q.try_push("b\n"), Push::Closed);
}

TEST(LineQueue, PeerThatStopsReadingIsGivenUpOnAfterTheCloseGrace) {
  Peer p;  // `theirs` stays open and is never read
  LineQueue q;
  std::promise<bool> done;
  std::thread writer([&] { done.set_value(drain_to(q, p.mine.get(), 50ms)); });
  const std::string big(1 << 20, 'x');
  for (int i = 0; i < 8; ++i) q.try_push(big);  // far more than the socket holds
  auto result = done.get_future();
  // Still open: the writer waits for the peer as long as it takes.
  EXPECT_EQ(result.wait_for(300ms), std::future_status::timeout);
  q.close();
  EXPECT_FALSE(result.get());
  writer.join();
  EXPECT_EQ(q.try_push("late\n"), Push::Closed);
}

// Write-through onto the sending end of a socket pair whose buffers hold
// little, so that a test can fill them.
struct ThroughPeer {
  std::shared_ptr<UniqueFd> mine;
  UniqueFd theirs;
  ThroughPeer() {
    Peer p;
    int small = 4096;
    ::setsockopt(p.mine.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    ::setsockopt(p.theirs.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    timeval patience{10, 0};  // a line that never comes fails the test, not hangs it
    ::setsockopt(p.theirs.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
    mine = std::make_shared<UniqueFd>(std::move(p.mine));
    theirs = std::move(p.theirs);
  }
  // Exactly `n` bytes from the peer's end (fewer at its end).
  std::string read(size_t n) {
    std::string got;
    while (got.size() < n) {
      auto chunk = read_some(theirs.get(), n - got.size());
      if (!chunk || chunk->empty()) break;
      got += *chunk;
    }
    return got;
  }
};

bool eventually(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(LineQueueWriteThrough, IdleQueueLetsTheSenderWriteInQueueOrder) {
  ThroughPeer p;
  LineQueue q;
  q.write_through(p.mine);
  EXPECT_EQ(q.try_push("a\n"), Push::Claimed);
  EXPECT_EQ(q.try_push("b\n"), Push::Queued);  // claimed: it waits for the claimer
  EXPECT_EQ(q.lines(), 2u);
  q.write_claimed();
  EXPECT_EQ(q.lines(), 0u);
  EXPECT_EQ(p.read(4), "a\nb\n");
  EXPECT_EQ(q.try_push("c\n"), Push::Claimed);  // idle again
  q.write_claimed();
  EXPECT_EQ(p.read(2), "c\n");
}

TEST(LineQueueWriteThrough, WhatTheSocketWontTakeNowGoesToTheWriterWhole) {
  ThroughPeer p;
  LineQueue q;
  q.write_through(p.mine);
  std::string big(1 << 20, 'x');
  big.back() = '\n';
  ASSERT_EQ(q.try_push(big), Push::Claimed);
  q.write_claimed();  // returns without waiting for the peer
  EXPECT_EQ(q.lines(), 1u);
  const size_t left = q.bytes();
  EXPECT_GT(left, 0u);
  EXPECT_LT(left, big.size());
  EXPECT_EQ(q.try_push("mid\n"), Push::Queued);

  std::promise<bool> done;
  std::thread writer([&] { done.set_value(drain_to(q, p.mine->get())); });
  // The writer takes the rest and waits for the peer: an empty queue whose
  // writer is in the middle of a line hands out no claim.
  EXPECT_TRUE(eventually([&] { return q.bytes() == 4; }));
  EXPECT_EQ(q.try_push("tail\n"), Push::Queued);
  EXPECT_EQ(p.read(big.size() + 9), big + "mid\ntail\n");
  q.close();
  EXPECT_TRUE(done.get_future().get());
  writer.join();

  // pop() hands out only the part not yet written.
  ThroughPeer r;
  LineQueue half;
  half.write_through(r.mine);
  ASSERT_EQ(half.try_push(big), Push::Claimed);
  half.write_claimed();
  std::string head = r.read(big.size() - half.bytes());
  EXPECT_EQ(head + half.pop().value_or(""), big);
}

// Senders that take an outer lock in turn (as the daemon's senders do) get
// their lines to the peer in the order they took it, whether they wrote
// through or the writer did, and every line arrives whole.
TEST(LineQueueWriteThrough, RacingSendersKeepTheOrderOfTheirLock) {
  ThroughPeer p;
  LineQueue q({1u << 20, 1u << 30});
  q.write_through(p.mine);
  std::thread writer([&] { drain_to(q, p.mine->get()); });
  std::string got;
  std::thread reader([&] { got = read_to_end(p.theirs.get()).value_or(""); });
  constexpr int kThreads = 4, kEach = 400;
  std::mutex order;
  int next = 0;
  std::atomic<int> claims = 0;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        std::unique_lock l(order);
        int n = next++;
        std::string line = std::to_string(n) + ' ' + std::string(n % 7 == 0 ? 20000 : 10, 'x');
        Push pushed = q.try_push(line + "\n");
        l.unlock();
        if (pushed == Push::Claimed) {
          ++claims;
          q.write_claimed();
        }
      }
    });
  }
  for (auto& s : senders) s.join();
  q.close();
  writer.join();
  ::shutdown(p.mine->get(), SHUT_WR);
  reader.join();
  EXPECT_GT(claims.load(), 0);
  std::istringstream lines(got);
  std::string line;
  int n = 0;
  for (; std::getline(lines, line); ++n) {
    ASSERT_EQ(line, std::to_string(n) + ' ' + std::string(n % 7 == 0 ? 20000 : 10, 'x'));
  }
  EXPECT_EQ(n, kThreads * kEach);
}

TEST(LineQueueWriteThrough, FailedWriteThroughLeavesTheFailureToTheWriter) {
  ThroughPeer p;
  p.theirs.reset();
  LineQueue q;
  q.write_through(p.mine);
  ASSERT_EQ(q.try_push("a\n"), Push::Claimed);
  q.write_claimed();
  EXPECT_EQ(q.lines(), 1u);
  EXPECT_FALSE(drain_to(q, p.mine->get()));
  EXPECT_EQ(q.try_push("b\n"), Push::Closed);
}

// A sender's tally counts its own lines from their queueing until the
// writer takes them or the queue drops them, and only those.
TEST(LineTally, CountsTheSendersLinesWhileTheyWait) {
  using Seen = std::pair<size_t, size_t>;  // lines, bytes
  auto counted = [](const std::shared_ptr<LineTally>& t) {
    LineTally::Count c = t->count();
    return Seen(c.lines, c.bytes);
  };
  auto mine = std::make_shared<LineTally>();
  {
    LineQueue q;
    EXPECT_EQ(q.try_push("aa\n", mine), Push::Queued);
    EXPECT_EQ(q.try_push("other\n"), Push::Queued);
    EXPECT_EQ(q.try_push("bbbb\n", mine), Push::Queued);
    EXPECT_EQ(counted(mine), Seen(2, 8));
    EXPECT_EQ(q.pop(), "aa\n");
    EXPECT_EQ(counted(mine), Seen(1, 5));
    EXPECT_EQ(q.pop(), "other\n");
    EXPECT_EQ(counted(mine), Seen(1, 5));
    q.try_push("c\n", mine);
    q.close();  // closing keeps the lines for the writer: still counted
    EXPECT_EQ(counted(mine), Seen(2, 7));
  }  // a queue that goes away drops them
  EXPECT_EQ(counted(mine), Seen(0, 0));

  LineQueue abandoned({100, 8});
  abandoned.try_push("x\n", mine);
  EXPECT_EQ(abandoned.try_push(std::string(9, 'x'), mine), Push::Full);
  EXPECT_EQ(counted(mine), Seen(1, 2));  // a refused line isn't counted
  abandoned.abandon();
  EXPECT_EQ(counted(mine), Seen(0, 0));

  // A line a write-through left half written waits whole, counted once.
  ThroughPeer p;
  LineQueue half;
  half.write_through(p.mine);
  std::string big(1 << 20, 'x');
  ASSERT_EQ(half.try_push(big, mine), Push::Claimed);
  half.write_claimed();
  ASSERT_EQ(half.lines(), 1u);
  EXPECT_EQ(counted(mine), Seen(1, big.size()));
  half.pop();
  EXPECT_EQ(counted(mine), Seen(0, 0));
}

// Whether the thread whose id `tid` will hold goes to sleep within a few
// seconds: the kernel's state of the thread, as it shows in /proc.
bool sleeping_once_started(const std::atomic<pid_t>& tid) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (const pid_t t = tid.load()) {
      const auto stat = read_file("/proc/self/task/" + std::to_string(t) + "/stat");
      // The state follows the command's closing parenthesis.
      const size_t paren = stat ? stat->rfind(')') : std::string::npos;
      if (paren != std::string::npos && paren + 2 < stat->size() && (*stat)[paren + 2] == 'S') {
        return true;
      }
    }
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST(LineTally, SenderWaitsWhileOverUntilHalfIsGoneOrReleased) {
  const LineTally::Count limit{4, 1000};
  auto tally = std::make_shared<LineTally>();
  LineQueue q;
  for (int i = 0; i < 4; ++i) q.try_push("l\n", tally);
  tally->wait_while_over(limit);  // at the limit, not over it: no wait
  q.try_push("l\n", tally);
  std::atomic<bool> back{false};
  std::atomic<pid_t> tid{0};
  std::thread sender([&] {
    tid = ::gettid();
    tally->wait_while_over(limit);
    back = true;
  });
  // A sender that came only after the pops below would find nothing over and
  // go on: they wait until it sleeps in its wait.
  ASSERT_TRUE(sleeping_once_started(tid));
  for (int i = 0; i < 2; ++i) q.pop();
  EXPECT_FALSE(back);  // three wait: more than half of four
  q.pop();             // two left: half
  sender.join();
  EXPECT_TRUE(back);

  // Over in bytes; released, the sender goes on whatever waits.
  q.try_push(std::string(2000, 'x'), tally);
  std::thread released([&] { tally->wait_while_over(limit); });
  tally->release();
  released.join();
  tally->wait_while_over(limit);  // and every later wait returns at once
}

// Several senders wait on one tally at once; each wait ends once half is
// gone, on its own stop (set, then interrupt()), or at its deadline.
TEST(LineTally, SendersWaitTogetherUntilDrainedStoppedOrDeadline) {
  const LineTally::Count limit{2, 1000};
  auto tally = std::make_shared<LineTally>();
  LineQueue q;
  for (int i = 0; i < 4; ++i) q.try_push("l\n", tally);
  EXPECT_TRUE(tally->over(limit));
  EXPECT_FALSE(tally->wait_while_over(limit, std::chrono::steady_clock::now() + 50ms));

  std::atomic<bool> stop{false};
  auto stopped = std::async(std::launch::async, [&] { tally->wait_while_over(limit, stop); });
  std::atomic<int> drained{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < 3; ++i) {
    senders.emplace_back([&] {
      tally->wait_while_over(limit);
      ++drained;
    });
  }
  stop = true;
  tally->interrupt();
  stopped.get();  // ended by its stop alone
  EXPECT_EQ(drained, 0);
  for (int i = 0; i < 3; ++i) q.pop();  // one left: at most half of two
  for (auto& s : senders) s.join();
  EXPECT_EQ(drained, 3);
  EXPECT_FALSE(tally->over(limit));
}

// Lines counted in a tally and the others are bounded apart: senders that
// hold back on their tally never take the room of the others' lines, and
// only the others make the queue half full.
TEST(LineQueue, TalliedLinesAreBoundedApart) {
  auto tally = std::make_shared<LineTally>();
  LineQueue q({2, 100});
  EXPECT_EQ(q.try_push("t1\n", tally), Push::Queued);
  EXPECT_EQ(q.try_push("t2\n", tally), Push::Queued);
  EXPECT_EQ(q.try_push("t3\n", tally), Push::Full);
  EXPECT_FALSE(q.more_than_half_full());
  EXPECT_EQ(q.try_push("a\n"), Push::Queued);
  EXPECT_EQ(q.try_push("b\n"), Push::Queued);
  EXPECT_EQ(q.try_push("c\n"), Push::Full);
  EXPECT_TRUE(q.more_than_half_full());
  EXPECT_EQ(q.lines(), 4u);
  EXPECT_EQ(q.bytes(), 10u);
  // Their order is the order they came in.
  for (std::string want : {"t1\n", "t2\n", "a\n", "b\n"}) EXPECT_EQ(q.pop(), want);
  EXPECT_EQ(tally->count().lines, 0u);
}

TEST(QueueWriter, AddsLineFeedsAndFlushesOnClose) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd r(fds[0]), w(fds[1]);
  {
    QueueWriter out("test-writer", w.get());
    out.send("one");
    out.send("two");
  }
  w.reset();
  EXPECT_EQ(read_to_end(r.get()).value_or(""), "one\ntwo\n");
}

}  // namespace
}  // namespace korvat::sys
