#pragma once

#include <atomic>
#include <cstdint>

namespace korvat::clock {

// Milliseconds since the Unix epoch, signed 64-bit.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t now_millis() const = 0;
};

class SystemClock final : public Clock {
 public:
  int64_t now_millis() const override;
};

// A clock that tests move by hand.
class TestClock final : public Clock {
 public:
  explicit TestClock(int64_t start = 0) : now_(start) {}
  int64_t now_millis() const override { return now_.load(); }
  void set(int64_t ms) { now_.store(ms); }
  void advance(int64_t ms) { now_.fetch_add(ms); }

 private:
  std::atomic<int64_t> now_;
};

// Monotonic milliseconds, for deadlines and intervals.
int64_t monotonic_millis();

}  // namespace korvat::clock
