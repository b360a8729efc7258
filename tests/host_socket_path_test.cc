// A home folder too deep for the daemon's socket paths: every subcommand that
// needs the socket says so at once, naming the limit.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/process.h"

namespace korvat::testing {
namespace {

using namespace std::chrono_literals;

TEST(HostSocketPath, TooLongHomeFailsAtOnceNamingTheLimit) {
  TempDir tmp;
  const std::string home = tmp / std::string(100, 'h');
  std::filesystem::create_directories(home);
  struct Case {
    std::vector<std::string> words;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {{"serve"}, "korvat-host: "},
      {{"daemon"}, "korvat-host: "},
      {{"mcp", "--channel", std::string(32, 'a')}, "korvat-host mcp: "},
  };
  for (const auto& c : cases) {
    RunOptions o;
    o.argv = {program("korvat-host")};
    o.argv.insert(o.argv.end(), c.words.begin(), c.words.end());
    o.env_set["HOME"] = home;
    Child child(o);
    // Well within the 10 seconds that `serve` would wait for a daemon to listen.
    auto status = child.wait(5s);
    ASSERT_TRUE(status) << c.words[0] << " did not end at once";
    EXPECT_EQ(*status, 1) << c.words[0];
    const std::string err = child.read_stderr_all(5s);
    EXPECT_EQ(
        err.rfind(c.prefix + "the home folder's path is too long for the daemon's socket: ", 0), 0u)
        << err;
    EXPECT_NE(err.find("a Unix socket path holds at most 107"), std::string::npos) << err;
    EXPECT_EQ(child.read_all(1s), "") << c.words[0];
  }
  // Nothing was created under the home folder: no run folder, no daemon.
  EXPECT_TRUE(std::filesystem::is_empty(home));
}

}  // namespace
}  // namespace korvat::testing
