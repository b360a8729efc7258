#include "host/terminals.h"

#include <gtest/gtest.h>

#include "host/terminals_record.h"

namespace korvat::terminals {
namespace {

TEST(ShellQuote, BareOrSingleQuoted) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/bin/zsh", "/bin/zsh"},
      {"a-Z_0.9+=:@,%/", "a-Z_0.9+=:@,%/"},
      {"", "''"},
      {"/opt/my shell", "'/opt/my shell'"},
      {"it's", "'it'\\''s'"},
      {"$HOME", "'$HOME'"},
      {"\xc3\xa4", "'\xc3\xa4'"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(shell_quote(in), want) << in;
}

TEST(ChooseShell, AbsoluteUtf8OrDefault) {
  EXPECT_EQ(choose_shell("/bin/zsh"), "/bin/zsh");
  EXPECT_EQ(choose_shell("zsh"), "/bin/sh");
  EXPECT_EQ(choose_shell(""), "/bin/sh");
  EXPECT_EQ(choose_shell(nullptr), "/bin/sh");
  EXPECT_EQ(choose_shell("/bin/\xff"), "/bin/sh");
}

TEST(SpawnArgv, ArgvThenCommandThenLoginShell) {
  using V = std::vector<std::string>;
  EXPECT_EQ(spawn_argv(V{"bash", "-i"}, "make test", "/bin/zsh"), (V{"bash", "-i"}));
  EXPECT_EQ(spawn_argv(V{}, "make test", "/bin/zsh"),
            (V{"/bin/zsh", "-lc", "make test\nexec /bin/zsh -l"}));
  EXPECT_EQ(spawn_argv(std::nullopt, "", "/my shell"), (V{"/my shell", "-lc", "\nexec '/my shell' -l"}));
  EXPECT_EQ(spawn_argv(V{}, std::nullopt, "/bin/sh"), (V{"/bin/sh", "-l"}));
}

TEST(Scrollback, KeepsTheNewestMegabyte) {
  Terminal t;
  EXPECT_EQ(append_output(t, "abc"), 0u);
  EXPECT_EQ(append_output(t, "de"), 3u);
  EXPECT_EQ(t.scrollback, "abcde");
  // 1,500,000 bytes in 64 KiB chunks leave base at 451,424.
  Terminal big;
  uint64_t total = 0;
  while (total < 1500000) {
    size_t n = std::min<uint64_t>(65536, 1500000 - total);
    EXPECT_EQ(append_output(big, std::string(n, static_cast<char>('a' + total % 26))), total);
    total += n;
  }
  EXPECT_EQ(big.base, 451424u);
  EXPECT_EQ(big.scrollback.size(), kScrollbackLimit);
  EXPECT_EQ(big.base + big.scrollback.size(), 1500000u);
}

}  // namespace
}  // namespace korvat::terminals
