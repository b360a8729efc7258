/*
 * Checks the program-name rules with tables, the capped read with a real pipe and a second thread,
 * and the clock against the system's own time.
 */
#include "engines/hook.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "core/sys/thread.h"

namespace korvat::hook {
namespace {

TEST(ProgramStem, Table) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"pelmora", "pelmora"},
      {"/usr/local/bin/pelmora", "pelmora"},
      {"bin/pelmora.sh", "pelmora"},
      {"pelmora.tar.gz", "pelmora.tar"},
      {".x", ".x"},
      {"/a/.pelmora", ".pelmora"},
      {"pelmora.", "pelmora"},
      {"dir/pelmora/", "pelmora"},
      {"dir/pelmora/.", "pelmora"},
      {"..", std::nullopt},
      {"a/..", std::nullopt},
      {"/", std::nullopt},
      {".", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [program, stem] : cases) EXPECT_EQ(program_stem(program), stem) << program;
}

// The whole stem has to match, ignoring ASCII case. "pelmora.sh/x" has the stem "x", and
// ".pelmora" keeps its dot, so neither counts.
TEST(PaneCommandName, Table) {
  const std::pair<std::string, bool> cases[] = {
      {"pelmora", true},
      {"PELMORA", true},
      {"/x/PelMora", true},
      {"pelmora.sh", true},
      {"./pelmora.exe", true},
      {"pelmora-hook", false},
      {"korvat-hook", false},
      {"pelmoraa", false},
      {"xpelmora", false},
      {"pelmora.sh/x", false},
      {"", false},
      {".pelmora", false},
  };
  for (const auto& [program, pane] : cases) EXPECT_EQ(is_pane_command(program), pane) << program;
}

TEST(ReadCapped, KeepsTheFirstBytesAndDrainsTheRest) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  // More than a Linux pipe holds by default (65536 bytes), so the writer can finish only if the
  // reader goes on past its 100 bytes.
  std::string data(300000, 'a');
  // Index 99 is the last byte kept under a cap of 100, so a cap off by one shows up in the
  // comparison.
  data[99] = 'b';
  std::thread writer = sys::start_thread("writer", [&] {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::write(p[1], data.data() + off, data.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(p[1]);
  });
  std::string kept = read_capped(p[0], 100);
  writer.join();  // the writer was never left blocked
  ::close(p[0]);
  EXPECT_EQ(kept, std::string(99, 'a') + "b");
}

TEST(NowMillis, IsWallClock) {
  // time() drops the fraction of the second, so `before` can't be later than `now`; the
  // five-second margin below covers that fraction and a slow machine.
  int64_t before = static_cast<int64_t>(::time(nullptr)) * 1000;
  int64_t now = now_millis();
  EXPECT_GE(now, before);
  EXPECT_LT(now, before + 5000);
}

}  // namespace
}  // namespace korvat::hook
