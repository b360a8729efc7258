/*
 * Pins how parse_run_args separates options from the command, and the exact text of each refusal
 * tested, without starting a process.
 */
#include "host/run.h"

#include <gtest/gtest.h>

namespace korvat::run {
namespace {

using Words = std::vector<std::string>;

TEST(RunArgs, Refusals) {
  struct Case {
    Words words;
    std::string error;
  };
  // The order of the checks shows here: a lone "--" lacks both folder and command and is refused
  // for the command, while "--cwd /tmp echo" names the stray word instead of the missing "--".
  const std::vector<Case> cases = {
      {{}, "missing -- before the command"},
      {{"--cwd"}, "missing -- before the command"},
      {{"--cwd", "/tmp"}, "missing -- before the command"},
      {{"--cwd", "/tmp", "echo"}, "unknown argument echo"},
      {{"--", "echo"}, "--cwd is required"},
      {{"--cwd", "/tmp", "--"}, "nothing to run"},
      {{"--"}, "nothing to run"},
      {{"--cwd", "/tmp", "--env"}, "--env needs K=V"},
      {{"--cwd", "/tmp", "--env", "NOEQUALS", "--", "x"}, "--env needs K=V"},
      {{"--CWD", "/tmp", "--", "x"}, "unknown argument --CWD"},
  };
  for (const auto& c : cases) {
    auto r = parse_run_args(c.words);
    ASSERT_FALSE(r.has_value()) << testing::PrintToString(c.words);
    EXPECT_EQ(r.error(), c.error) << testing::PrintToString(c.words);
  }
}

TEST(RunArgs, ReadsFolderPairsAndCommand) {
  // A later --cwd or K replaces the earlier one. K=v=w must split at its first "=", or a key "K=v"
  // would be left in the map. After "--", even "--cwd" belongs to the command.
  auto r = parse_run_args({"--cwd", "/a", "--env", "K=v=w", "--env", "=empty", "--env",
                           "K2=", "--cwd", "/b", "--env", "K=last", "--", "cmd", "--cwd", "x"});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->cwd, "/b");
  EXPECT_EQ(r->command, (Words{"cmd", "--cwd", "x"}));
  EXPECT_EQ(r->env, (std::map<std::string, std::string>{{"", "empty"}, {"K", "last"}, {"K2", ""}}));
  // "--cwd" takes the next word whatever it is.
  r = parse_run_args({"--cwd", "--", "--", "x"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->cwd, "--");
}

}  // namespace
}  // namespace korvat::run
