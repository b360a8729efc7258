#include "core/sys/memory.h"

#include <malloc.h>

#include <mutex>
#include <thread>

#include "core/sys/thread.h"

namespace korvat::sys {
namespace {

struct Releaser {
  std::mutex mu;
  bool pending = false;  // something large was freed since the last trim began
  bool running = false;  // the releasing thread is alive
  std::chrono::milliseconds delay = kReleaseDelay;
  size_t trims = 0;
};

Releaser& releaser() {
  static auto* r = new Releaser;  // the releasing thread may outlive main's statics
  return *r;
}

// Waits out the delay, trims, and goes on while more was freed meanwhile; a
// free during the wait is covered by the trim that ends it.
void release_loop() {
  Releaser& r = releaser();
  std::unique_lock l(r.mu);
  do {
    const auto delay = r.delay;
    l.unlock();
    std::this_thread::sleep_for(delay);
    l.lock();
    r.pending = false;
    l.unlock();
    ::malloc_trim(0);
    l.lock();
    ++r.trims;
  } while (r.pending);
  r.running = false;
}

}  // namespace

void keep_freed_memory_for_reuse() {
  ::mallopt(M_ARENA_MAX, 1);
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kReusedUpTo));
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * kReusedUpTo));
}

void return_freed_memory_promptly() {
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnMappingFrom));
}

void release_freed_memory_soon() {
  Releaser& r = releaser();
  std::lock_guard l(r.mu);
  r.pending = true;
  // Without a thread the memory waits for the next large free.
  if (!r.running) r.running = start_detached("mem-release", release_loop);
}

void drop_long_line(std::string& line) {
  if (line.capacity() < kLongLine) return;
  std::string().swap(line);
  release_freed_memory_soon();
}

void set_release_delay(std::chrono::milliseconds delay) {
  Releaser& r = releaser();
  std::lock_guard l(r.mu);
  r.delay = delay;
}

ReleaseState release_state() {
  Releaser& r = releaser();
  std::lock_guard l(r.mu);
  return {r.trims, r.running};
}

}  // namespace korvat::sys
