#include "core/sys/memory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace korvat::sys {
namespace {

using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kKeepsFreedMemory = true;
#elif defined(__has_feature)
constexpr bool kKeepsFreedMemory = __has_feature(address_sanitizer);
#else
constexpr bool kKeepsFreedMemory = false;
#endif

constexpr size_t kMiB = size_t{1} << 20;

size_t resident_mib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  size_t kib = 0;
  while (status >> key) {
    if (key == "VmRSS:" && status >> kib) return kib / 1024;
    status.ignore(1 << 20, '\n');
  }
  return 0;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Blocks the compiler can't leave out.
void* volatile g_kept;

void* touched(size_t bytes) {
  void* p = std::malloc(bytes);
  if (p) std::memset(p, 1, bytes);
  g_kept = p;
  return p;
}

size_t trims_run() { return release_state().trims; }

// Runs `body` in a process of its own (this test program run again for this
// test alone), so that no other test's threads free memory or trim meanwhile;
// what `body` returns is the failure, empty when there is none.
void alone(const std::function<std::string()>& body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string failure = body();
        std::fputs(failure.c_str(), stderr);
        std::_Exit(failure.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

std::string figures(const char* what, size_t before, size_t now) {
  return std::string(what) + ": " + std::to_string(before) + " MiB before, " + std::to_string(now) +
         " MiB now";
}

// Kept for reuse, what a thread frees stays in the heap, the blocks of some
// MiB as much as the small ones, whatever came before; told so, the releaser
// gives it all back once the delay is over (the thread's heap too), and the
// call that told it gives nothing back itself.
TEST(Memory, FreedMemoryGoesBackAfterTheDelayNotInTheCall) {
  if (kKeepsFreedMemory) GTEST_SKIP() << "the address sanitizer holds freed memory back";
  alone([]() -> std::string {
    keep_freed_memory_for_reuse();
    set_release_delay(2s);
    const size_t before = resident_mib();
    std::thread([] {
      std::vector<void*> blocks;
      for (int i = 0; i < 10; ++i) blocks.push_back(touched(2 * kMiB));
      for (int i = 0; i < 20 * 1024; ++i) blocks.push_back(touched(1000));
      for (void* p : blocks) std::free(p);
    }).join();
    if (resident_mib() < before + 32) {
      return figures("the blocks went back as they were freed", before, resident_mib());
    }
    release_freed_memory_soon();
    if (resident_mib() < before + 32) return figures("the call trimmed", before, resident_mib());
    if (trims_run() != 0) return "a trim ran before the delay";
    if (!wait_until([] { return !release_state().running; }, 10s)) return "no trim";
    if (resident_mib() > before + 8) return figures("not given back", before, resident_mib());
    return trims_run() == 1 ? "" : std::to_string(trims_run()) + " trims";
  });
}

// However many large frees come while a trim waits, it is one trim; a free
// after it brings one more.
TEST(Memory, FreesWhileATrimWaitsAreGivenBackByIt) {
  alone([]() -> std::string {
    set_release_delay(1s);
    for (int i = 0; i < 100; ++i) release_freed_memory_soon();
    if (!wait_until([] { return !release_state().running; }, 10s)) return "no end";
    if (trims_run() != 1) return std::to_string(trims_run()) + " trims for the first frees";
    release_freed_memory_soon();
    if (!wait_until([] { return !release_state().running; }, 10s)) return "no end";
    return trims_run() == 2 ? "" : std::to_string(trims_run()) + " trims in all";
  });
}

TEST(Memory, OnlyALongLineGivesItsRoomUp) {
  const struct {
    size_t length;
    bool dropped;
  } cases[] = {{0, false}, {kLongLine - 1, false}, {kLongLine, true}, {32 * kMiB, true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.length);
    std::string line(k.length, 'x');
    drop_long_line(line);
    if (k.dropped) {
      EXPECT_TRUE(line.empty());
      EXPECT_LT(line.capacity(), kLongLine);
    } else {
      EXPECT_EQ(line.size(), k.length);
    }
  }
}

}  // namespace
}  // namespace korvat::sys
