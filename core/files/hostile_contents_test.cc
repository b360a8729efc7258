// Listing and path checks against hostile workspace contents: pipes where
// ignore files belong, and paths the system can't take.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include "core/files/list.h"
#include "core/files/paths.h"
#include "core/files/test_fixture.h"
#include "core/files/walk.h"

namespace korvat::files {
namespace {

using testing::Scratch;

// HOME and XDG_CONFIG_HOME pointed at a scratch folder for one test.
class EnvGuard {
 public:
  explicit EnvGuard(const std::string& home) {
    for (const char* k : {"HOME", "XDG_CONFIG_HOME"}) {
      const char* v = std::getenv(k);
      saved_.emplace_back(k, v ? std::optional<std::string>(v) : std::nullopt);
    }
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
  }
  ~EnvGuard() {
    for (const auto& [k, v] : saved_) {
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A named pipe with no writer where the walk reads an ignore or git
// configuration file must be passed over, not waited on.
TEST(IgnoreFilePipes, PipesInPlaceOfIgnoreFilesNeverHoldAListing) {
  const std::vector<std::string> pipes = {
      "ws/.gitignore",           "ws/sub/.gitignore", "ws/.git/info/exclude",
      "home/.config/git/ignore", "home/.gitconfig",   "ws/.git/config",
  };
  for (const std::string& rel : pipes) {
    Scratch s;
    EnvGuard env(s / "home");
    s.dir("home");
    s.dir("ws/.git/info");
    s.file("ws/sub/a.txt");
    s.file("ws/b.txt");
    s.dir(std::filesystem::path(rel).parent_path().string());
    ASSERT_EQ(::mkfifo((s / rel).c_str(), 0644), 0) << rel;

    std::promise<size_t> done;
    auto result = done.get_future();
    std::thread t([&] {
      size_t n = 0;
      walk(s / "ws", {}, [&n](const WalkEntry&) {
        ++n;
        return true;
      });
      auto l = list_folder(s / "ws", "sub", false);
      done.set_value(n + (l ? l->size() : 0));
    });
    bool finished = result.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (!finished) {
      // Let the stuck reader go: a writer that closes at once gives it end of file.
      for (int i = 0;
           i < 8 && result.wait_for(std::chrono::seconds(1)) != std::future_status::ready; ++i) {
        int fd = ::open((s / rel).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
      }
    }
    t.join();
    EXPECT_TRUE(finished) << "the walk waited on the pipe at " << rel;
    EXPECT_GT(result.get(), 0u) << rel;
  }
}

// The system takes a path only up to its first NUL byte: a root or folder
// holding one names no folder at all, rather than a shorter one.
TEST(PathLimits, NulBytesNameNoFolder) {
  Scratch s;
  s.file("ws/a.txt", "a");
  const std::string with_nul = s / std::string("ws\0/elsewhere", 13);
  EXPECT_FALSE(canonicalize(with_nul));
  EXPECT_FALSE(canonicalize(std::string("/\0", 2)));
  auto r = check_path(with_nul, "a.txt");
  ASSERT_FALSE(r) << *r;
  EXPECT_EQ(r.error(), PathError::missing_folder());
  EXPECT_EQ(check_path(s / "ws", std::string("a.txt\0x", 7)).error(), PathError::look_alike());
}

// A path too long for the system to open is refused at once, whatever it
// would resolve to; a long one within the limit still resolves.
TEST(PathLimits, OverlongPathsAreRefusedQuickly) {
  Scratch s;
  s.file("ws/a/x", "x");
  const std::string root = s / "ws";
  std::string up_and_down;
  while (up_and_down.size() < 50000) up_and_down += "a/../";
  std::string deep;
  while (deep.size() < 1000000) deep += "n/";
  for (const std::string& p : {up_and_down + "x", deep, root + "/" + deep}) {
    auto r = check_path(root, p);
    ASSERT_FALSE(r) << p.size();
    EXPECT_EQ(r.error(), PathError::io("invalid filename")) << p.size();
  }
  std::string within;
  while (within.size() + 6 < PATH_MAX) within += "a/../";
  EXPECT_EQ(check_path(root, within + "a/x").value(), root + "/a/x");
  // A missing root still wins over the length.
  EXPECT_EQ(check_path(s / "nope", deep).error(), PathError::missing_folder());
}

}  // namespace
}  // namespace korvat::files
