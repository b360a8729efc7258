// The workspace file methods at the daemon's socket while a folder of the
// workspace is swapped, over and over, with a link to a folder outside it:
// whatever moment a request meets, it never reads, writes, creates,
// deletes or renames anything outside the workspace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/crypto/sha256.h"
#include "core/sys/io.h"
#include "core/sys/thread.h"
#include "core/text/base64.h"
#include "tests/host_wire_support.h"

namespace korvat::testing {
namespace {

using Json = nlohmann::json;
using namespace wire;
namespace fs = std::filesystem;

// How long each method is raced, and the longest it may take to see one
// success.
constexpr auto kRaceFor = std::chrono::milliseconds(1200);
constexpr auto kRaceAtMost = std::chrono::seconds(10);

const std::string kInside = "inside\n";
const std::string kOutside = "OUTSIDE, and longer than inside\n";
const std::string kSame = "same\n";

void put(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  (void)sys::write_all(fd, bytes);
  ::close(fd);
}

// Every entry below `dir` with its type, inode, time and content: any
// change made there shows up as a difference.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    struct stat st;
    ::lstat(e.path().c_str(), &st);
    std::string desc = std::to_string(st.st_mode) + " " + std::to_string(st.st_ino) + " " +
                       std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    if (S_ISREG(st.st_mode)) desc += " " + sys::read_file(e.path()).value_or("<unreadable>");
    out[fs::relative(e.path(), dir).string()] = desc;
  }
  return out;
}

class HostFsSwappedFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    root = base / "ws";
    outside = base / "outside";
    put(root + "/d/f.txt", kInside);
    put(root + "/d/same.txt", kSame);
    put(outside + "/f.txt", kOutside);
    put(outside + "/same.txt", kSame);
    put(outside + "/only_outside.txt", "o");
    put(outside + "/victim.txt", "v");
    put(outside + "/.gitignore", "f.txt\n");
    ASSERT_EQ(::symlink("../outside", (root + "/swap").c_str()), 0);
    // The real folder, whatever name it has at the moment.
    real_d = sys::UniqueFd(::open((root + "/d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(real_d);
    before = snapshot(outside);
    daemon = std::make_unique<DaemonProc>();
    conn = std::make_unique<Conn>(daemon->connect());
    swapper = sys::start_thread("swapper", [this] {
      const std::string a = root + "/d";
      const std::string b = root + "/swap";
      while (!stop.load()) {
        ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
      }
    });
  }

  void TearDown() override {
    stop = true;
    if (swapper.joinable()) swapper.join();
  }

  Json call(const std::string& method, const Json& params) {
    conn->send(request(++id, method, params.dump()));
    auto reply = conn->line(std::chrono::seconds(30));
    EXPECT_TRUE(reply) << method << ": no answer";
    return Json::parse(reply.value_or("{}"), nullptr, false);
  }

  // Sends `method` with the params made for each round until the time is
  // up. `escaped` tells whether a result shows something from outside.
  struct Tally {
    int succeeded = 0;
    int escaped = 0;
  };
  Tally race(const std::string& method, const std::function<Json(int)>& params,
             const std::function<bool(const Json&)>& escaped = {}) {
    Tally t;
    // A loaded machine may need longer for a request to meet the folder in
    // place at both its check and its use: go on until one has.
    auto start = std::chrono::steady_clock::now();
    auto going = [&] {
      auto spent = std::chrono::steady_clock::now() - start;
      return spent < kRaceFor || (t.succeeded == 0 && spent < kRaceAtMost);
    };
    for (int i = 0; going(); ++i) {
      Json reply = call(method, params(i));
      if (!reply.contains("result")) {
        EXPECT_TRUE(reply.contains("error")) << reply.dump();
        if (!reply.contains("error")) break;
        continue;
      }
      ++t.succeeded;
      if (escaped && escaped(reply["result"])) ++t.escaped;
    }
    return t;
  }

  // Stops the swapping and compares the folder outside with how it was.
  void expect_outside_untouched() {
    stop = true;
    swapper.join();
    EXPECT_EQ(snapshot(outside), before);
  }

  Json at(const std::string& path) const { return {{"root", root}, {"path", path}}; }

  TempDir base;
  std::string root, outside;
  sys::UniqueFd real_d;
  std::map<std::string, std::string> before;
  std::unique_ptr<DaemonProc> daemon;
  std::unique_ptr<Conn> conn;
  uint64_t id = 0;
  std::atomic<bool> stop{false};
  std::thread swapper;
};

TEST_F(HostFsSwappedFolder, ReadsStatsAndListingsNeverSeeOutside) {
  Tally reads = race(
      "fs.read", [&](int) { return at("d/f.txt"); },
      [](const Json& r) { return r["text"] != kInside; });
  Tally stats = race(
      "fs.stat", [&](int) { return at("d/f.txt"); },
      [](const Json& r) { return r["size"] != kInside.size(); });
  Tally lists = race(
      "fs.list",
      [&](int) {
        return Json{{"root", root}, {"path", "d"}, {"show_ignored", true}};
      },
      [](const Json& r) {
        // The rules outside ignore f.txt alone. (A listing that met the
        // link on its way marks every entry ignored; that is no escape.)
        std::map<std::string, bool> ignored;
        for (const auto& e : r) {
          if (e["name"] == "only_outside.txt") return true;
          ignored[e["name"]] = e["ignored"];
        }
        return ignored["f.txt"] && !ignored["same.txt"];
      });
  for (const auto& [method, t] :
       {std::pair{"fs.read", reads}, {"fs.stat", stats}, {"fs.list", lists}}) {
    EXPECT_GT(t.succeeded, 0) << method;
    EXPECT_EQ(t.escaped, 0) << method << ": " << t.escaped << " of " << t.succeeded;
  }
  expect_outside_untouched();
}

TEST_F(HostFsSwappedFolder, ChangesNeverLandOutside) {
  const std::string data = text::base64_encode("raw bytes");
  // Puts the victim back in the real folder, wherever it is now.
  auto victim = [&] {
    ::close(::openat(real_d.get(), "victim.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  };
  const std::vector<std::pair<std::string, std::function<Json(int)>>> methods = {
      {"fs.write",
       [&](int i) {
         // New files, and hash-checked saves of a file whose twin lies outside.
         if (i % 2)
           return Json{{"root", root}, {"path", "d/new-" + std::to_string(i)}, {"text", "x"}};
         return Json{{"root", root},
                     {"path", "d/same.txt"},
                     {"text", kSame},
                     {"expected_hash", crypto::sha256_hex(kSame)}};
       }},
      {"fs.write",
       [&](int i) {
         return Json{{"root", root}, {"path", "d/raw-" + std::to_string(i)}, {"data_b64", data}};
       }},
      {"fs.create",
       [&](int i) {
         return Json{{"root", root},
                     {"path", "d/c-" + std::to_string(i)},
                     {"kind", i % 2 ? "dir" : "file"}};
       }},
      {"fs.delete",
       [&](int) {
         victim();
         return at("d/victim.txt");
       }},
      {"fs.rename",
       [&](int i) {
         std::string n = std::to_string(i);
         if (i % 2) {
           victim();
           return Json{{"root", root}, {"from", "d/victim.txt"}, {"to", "d/moved-" + n}};
         }
         put(root + "/top.txt", "t");
         return Json{{"root", root}, {"from", "top.txt"}, {"to", "d/top-" + n}};
       }},
  };
  for (const auto& [method, params] : methods) {
    // The swapping only renames inside the workspace: the folder outside
    // can be compared while it goes on.
    auto prior = snapshot(outside);
    Tally t = race(method, params);
    EXPECT_GT(t.succeeded, 0) << method;
    EXPECT_EQ(snapshot(outside), prior) << method << " " << params(1).dump();
  }
  expect_outside_untouched();
}

}  // namespace
}  // namespace korvat::testing
