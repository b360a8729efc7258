/*
 * Holds the real clocks to loose bounds, as their readings vary, and the hand-moved clock to exact
 * values.
 */
#include "core/clock/clock.h"

#include <gtest/gtest.h>

namespace korvat::clock {
namespace {

TEST(Clock, SystemClockIsAfter2020AndTestClockMovesByHand) {
  EXPECT_GT(SystemClock().now_millis(), 1577836800000);
  TestClock t(1000);
  t.advance(500);
  EXPECT_EQ(t.now_millis(), 1500);
  t.set(-5);
  EXPECT_EQ(t.now_millis(), -5);
  int64_t a = monotonic_millis();
  // Equal readings pass, since both calls can fall within one millisecond.
  EXPECT_GE(monotonic_millis(), a);
}

}  // namespace
}  // namespace korvat::clock
