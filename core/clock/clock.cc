/*
 * Reads the wall clock for timestamps and the steady clock for intervals, both as whole
 * milliseconds.
 */
#include "core/clock/clock.h"

#include <chrono>

namespace korvat::clock {

int64_t SystemClock::now_millis() const {
  using namespace std::chrono;
  // floor rounds down before the epoch too: -0.5 ms gives -1, where duration_cast would give 0.
  return floor<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t monotonic_millis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace korvat::clock
