// Start-up of the serving layer when the system won't give it threads: the
// failure must come back as an error the program can report, not end it.
#include "core/sys/work_pool.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <system_error>

namespace korvat::sys {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// The process's address-space size in bytes, from /proc.
size_t address_space_bytes() {
  std::ifstream status("/proc/self/status");
  std::string key;
  size_t kib = 0;
  while (status >> key) {
    if (key == "VmSize:") {
      status >> kib;
      break;
    }
  }
  return kib * 1024;
}

// Runs in the death test's child: caps the address space so that only a few
// thread stacks fit, then builds a pool of many threads.
[[noreturn]] void build_a_pool_without_room() {
  rlim_t cap = address_space_bytes() + (24u << 20);
  struct rlimit limit {};
  limit.rlim_cur = cap;
  limit.rlim_max = cap;
  if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(5);
  try {
    WorkPool pool("start-pool", 64);
  } catch (const std::system_error&) {
    ::_exit(3);
  }
  ::_exit(4);
}

TEST(WorkPoolDeathTest, APoolWhoseThreadsCantAllStartThrowsInsteadOfAborting) {
  if (kSanitized) GTEST_SKIP() << "the sanitizer's own mappings need the address space";
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(build_a_pool_without_room(), ::testing::ExitedWithCode(3), "");
}

}  // namespace
}  // namespace korvat::sys
