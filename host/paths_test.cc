// The daemon's id, run folder and socket paths, and the home folder they hang from.
#include "host/paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace korvat {
namespace {

TEST(DaemonPaths, RunFolderAndSockets) {
  EXPECT_EQ(paths::run_dir("/home/u"), "/home/u/.korvat-host/run");
  EXPECT_EQ(paths::run_dir("/home/u/"), "/home/u/.korvat-host/run");
  EXPECT_EQ(paths::run_dir("/"), "/.korvat-host/run");
  EXPECT_EQ(paths::run_dir(""), ".korvat-host/run");
  const std::string& id = paths::daemon_id();
  // Searching backwards from position 0 can only match at the start, so this is a prefix test. It
  // holds only in a build whose KORVAT_VERSION is 0.13.0, and it stops the test because the checks
  // below count from that prefix.
  ASSERT_EQ(id.rfind("0.13.0-", 0), 0u) << id;
  EXPECT_EQ(id.size(), std::string("0.13.0-").size() + 12) << id;
  // Position 7 is just past 0.13.0-. The unknown fallback already fails the size check, having 7
  // letters instead of 12.
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 7), std::string::npos) << id;
  EXPECT_EQ(paths::daemon_socket_path("/r"), "/r/daemon-" + id + ".sock");
  EXPECT_EQ(paths::status_socket_path("/r"), "/r/status-" + id + ".sock");
}

TEST(DaemonPaths, SocketPathLimit) {
  // A run folder that makes the socket path exactly the limit fits; one byte more doesn't.
  const size_t name = paths::daemon_socket_path("").size();
  // An empty run folder leaves just the fixed part of the path, so the fill brings the total to
  // exactly 107. The folder needn't exist, as the check only measures text.
  const std::string fits(paths::kMaxSocketPath - name, 'a');
  EXPECT_TRUE(paths::check_socket_paths(fits));
  auto refused = paths::check_socket_paths(fits + "a");
  ASSERT_FALSE(refused);
  const std::string text = refused.error().text();
  EXPECT_NE(text.find(paths::daemon_socket_path(fits + "a")), std::string::npos) << text;
  EXPECT_NE(text.find("at most 107"), std::string::npos) << text;
  EXPECT_NE(text.find("108 bytes"), std::string::npos) << text;
}

TEST(DaemonPaths, HomeFolderFromTheEnvironment) {
  const char* saved = std::getenv("HOME");
  // Copied because setenv and unsetenv may invalidate the pointer from getenv; afterwards saved is
  // only tested for null.
  std::string keep = saved ? saved : "";
  ::unsetenv("HOME");
  EXPECT_EQ(paths::home_dir(), "/");
  ::setenv("HOME", "", 1);
  EXPECT_EQ(paths::home_dir(), "");
  ::setenv("HOME", "/x/y", 1);
  EXPECT_EQ(paths::home_dir(), "/x/y");
  if (saved) {
    ::setenv("HOME", keep.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

}  // namespace
}  // namespace korvat
