// Folder watches at the daemon's socket: fs.watch ids and caps, fs.unwatch,
// fs.changed batches (500 ms windows) and what stopping watches gives back.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "tests/host_wire_support.h"

namespace korvat::testing {
namespace {

using Json = nlohmann::json;
using namespace wire;
namespace fs = std::filesystem;

// Debounce plus a margin: long enough for a batch that should not come.
constexpr auto kQuiet = 900ms;

void put(const std::string& path, const std::string& bytes = "x") {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// One connection that tells answers from fs.changed notifications.
class WatchClient {
 public:
  explicit WatchClient(const DaemonProc& d) : conn_(d.connect()) {}

  Json call(const std::string& method, const Json& params) {
    uint64_t id = ++next_id_;
    conn_.send(request(id, method, params.dump()));
    for (;;) {
      auto l = conn_.line(30s);
      if (!l) return Json("<no answer>");
      Json m = Json::parse(*l, nullptr, false);
      if (m.contains("id") && m["id"] == id) return m;
      if (m.value("method", "") == "fs.changed") changes_.push_back(*l);
    }
  }
  std::string watch(const std::string& root) {
    Json r = call("fs.watch", {{"root", root}});
    EXPECT_TRUE(r.contains("result")) << r.dump();
    return r.contains("result") ? r["result"]["id"].get<std::string>() : "";
  }
  Json unwatch(const std::string& id) { return call("fs.unwatch", {{"id", id}}); }
  // A watch of each root, asked all at once; the ids in the roots' order,
  // "" for a refusal.
  std::vector<std::string> watch_all(const std::vector<std::string>& roots) {
    uint64_t first = next_id_ + 1;
    for (const auto& r : roots) {
      conn_.send(request(++next_id_, "fs.watch", Json{{"root", r}}.dump()));
    }
    std::vector<std::string> ids(roots.size());
    for (size_t answered = 0; answered < roots.size();) {
      auto l = conn_.line(30s);
      if (!l) break;
      Json m = Json::parse(*l, nullptr, false);
      if (m.value("method", "") == "fs.changed") {
        changes_.push_back(*l);
      } else if (m.contains("id") && m["id"].is_number()) {
        uint64_t id = m["id"];
        if (m.contains("result")) ids.at(id - first) = m["result"]["id"];
        ++answered;
      }
    }
    return ids;
  }

  // The next fs.changed line as sent.
  std::optional<std::string> change_line(std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (changes_.empty()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto l = conn_.line(left);
      if (!l) return std::nullopt;
      Json m = Json::parse(*l, nullptr, false);
      if (m.value("method", "") == "fs.changed") changes_.push_back(*l);
    }
    std::string l = changes_.front();
    changes_.pop_front();
    return l;
  }
  // The params of the next fs.changed, or null.
  Json change(std::chrono::milliseconds timeout = 10s) {
    auto l = change_line(timeout);
    return l ? Json::parse(*l)["params"] : Json();
  }
  bool quiet(std::chrono::milliseconds wait = kQuiet) { return !change_line(wait); }
  Conn& conn() { return conn_; }

 private:
  Conn conn_;
  uint64_t next_id_ = 0;
  std::deque<std::string> changes_;
};

void expect_refused(const Json& r, const std::string& kind, const std::string& message) {
  ASSERT_TRUE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["error"]["code"], -32000);
  EXPECT_EQ(r["error"]["kind"], kind);
  EXPECT_EQ(r["error"]["message"], message);
}

// Entries of a folder under /proc/<pid>.
size_t count_entries(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return n;
}

// A line of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"), or 0.
size_t status_kib(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string word;
  size_t kib = 0;
  while (status >> word) {
    if (word == key + ":" && status >> kib) return kib;
    status.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return 0;
}

// inotify instances a process holds.
size_t inotify_instances(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code lec;
    if (fs::read_symlink(it->path(), lec).string() == "anon_inode:inotify") ++n;
  }
  return n;
}

class HostWatch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::unsetenv("XDG_CONFIG_HOME"); }
  void SetUp() override {
    root = fs::canonical(ws.path()).string();
    daemon_ = std::make_unique<DaemonProc>();
  }

  std::string p(const std::string& rel) const { return root + "/" + rel; }
  void git(const std::vector<std::string>& args, const std::string& cwd) {
    RunOptions o;
    o.argv = {"/usr/bin/env", "git"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = cwd;
    o.env_set = {{"HOME", daemon_->home()},   {"GIT_CONFIG_NOSYSTEM", "1"},
                 {"GIT_AUTHOR_NAME", "t"},    {"GIT_AUTHOR_EMAIL", "t@example.com"},
                 {"GIT_COMMITTER_NAME", "t"}, {"GIT_COMMITTER_EMAIL", "t@example.com"}};
    auto r = run(o);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  TempDir ws;
  std::string root;
  std::unique_ptr<DaemonProc> daemon_;
};

TEST_F(HostWatch, IdsCapsAndOwnership) {
  put(p("file"));
  WatchClient a(*daemon_);
  WatchClient b(*daemon_);
  EXPECT_EQ(a.watch(root), "w1");
  EXPECT_EQ(b.watch(root), "w2");

  for (std::string bad : {p("missing"), p("file"), std::string()}) {
    expect_refused(a.call("fs.watch", {{"root", bad}}), "NOT_FOUND",
                   "The remote folder doesn't exist");
  }
  std::vector<std::string> ids{"w1"};
  for (int i = 0; i < 31; ++i) ids.push_back(a.watch(root));
  EXPECT_EQ(ids.back(), "w33");  // the refusals used no number
  expect_refused(a.call("fs.watch", {{"root", root}}), "UNSUPPORTED",
                 "Too many folders are being watched on this host");
  EXPECT_EQ(b.watch(root), "w34");  // the cap is per connection

  // Unknown, foreign and already removed ids all answer null.
  for (std::string id : {"nope", "w2", "w3", "w3"}) {
    Json r = a.unwatch(id);
    EXPECT_TRUE(r.contains("result") && r["result"].is_null()) << id << " " << r.dump();
  }
  EXPECT_EQ(a.watch(root), "w35");  // room again after one unwatch

  // b's watches still notify b, each on its own.
  put(p("changed.txt"));
  std::set<std::string> seen;
  for (int i = 0; i < 2; ++i) {
    Json c = b.change();
    ASSERT_FALSE(c.is_null());
    EXPECT_EQ(c["change"]["paths"], Json::array({"changed.txt"}));
    seen.insert(c["id"].get<std::string>());
  }
  EXPECT_EQ(seen, (std::set<std::string>{"w2", "w34"}));
}

TEST_F(HostWatch, AFailedStartUsesItsNumber) {
  WatchClient a(*daemon_);
  EXPECT_EQ(a.watch(root), "w1");
  // With no watch left the daemon holds no inotify instance; with every
  // descriptor number below the limit in use, it can't make one.
  pid_t pid = daemon_->child().pid();
  EXPECT_EQ(inotify_instances(pid), 1u);
  EXPECT_TRUE(a.unwatch("w1")["result"].is_null());
  ASSERT_TRUE(wait_until([&] { return inotify_instances(pid) == 0; }));
  std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd/";
  rlim_t lowest_free = 0;
  while (fs::exists(fd_dir + std::to_string(lowest_free))) ++lowest_free;
  rlimit old{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &old), 0);
  rlimit tight = old;
  tight.rlim_cur = lowest_free;
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &tight, nullptr), 0);
  Json r = a.call("fs.watch", {{"root", root}});
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &old, nullptr), 0);
  expect_refused(r, "IO", "Too many open files (os error 24)");
  EXPECT_EQ(a.watch(root), "w3");
}

TEST_F(HostWatch, BatchesOfAPlainFolderThroughALink) {
  fs::create_directories(p("real/build"));
  put(p("real/.gitignore"), "build/\n");
  put(p("real/a.txt"), "a");
  fs::create_directory_symlink(p("real"), p("link"));
  WatchClient c(*daemon_);
  ASSERT_EQ(c.watch(p("link")), "w1");

  // Ten writes within one window: one batch naming the file once.
  for (int i = 0; i < 10; ++i) put(p("real/a.txt"), std::to_string(i));
  auto line = c.change_line();
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, R"({"jsonrpc":"2.0","method":"fs.changed","params":{"change":{"git":false,)"
                   R"("overflow":false,"paths":["a.txt"]},"id":"w1"}})");
  EXPECT_TRUE(c.quiet());

  // A new folder, then a file in it.
  fs::create_directory(p("real/sub"));
  EXPECT_EQ(c.change()["change"]["paths"], Json::array({"sub"}));
  put(p("real/sub/f.txt"));
  EXPECT_EQ(c.change()["change"]["paths"], Json::array({"sub/f.txt"}));

  // An ignored folder has no watch; reading a file changes nothing.
  put(p("real/build/out.o"));
  for (int i = 0; i < 20; ++i) {
    Json r = c.call("fs.read", {{"root", p("link")}, {"path", "a.txt"}});
    ASSERT_TRUE(r.contains("result")) << r.dump();
  }
  EXPECT_TRUE(c.quiet());
}

TEST_F(HostWatch, PathsUpToTheCapThenOverflow) {
  std::vector<std::string> names;
  for (int i = 0; i < 499; ++i) {
    char n[16];
    std::snprintf(n, sizeof n, "f%03d", i);
    names.push_back(n);
  }
  names.push_back("B");  // byte order: capitals first
  for (const auto& n : names) put(p(n));
  put(p("extra"));
  std::sort(names.begin(), names.end());
  WatchClient c(*daemon_);
  ASSERT_EQ(c.watch(root), "w1");

  auto touch_all = [&](bool extra) {
    for (const auto& n : names) ::utimes(p(n).c_str(), nullptr);
    if (extra) ::utimes(p("extra").c_str(), nullptr);
  };
  touch_all(false);
  Json b = c.change();
  EXPECT_EQ(b["change"]["paths"], Json(names));
  EXPECT_EQ(b["change"]["overflow"], false);
  touch_all(true);
  b = c.change();
  EXPECT_EQ(b["change"]["paths"], Json::array());
  EXPECT_EQ(b["change"]["overflow"], true);
}

// A watch whose walk at the start stops at the folder cap (lowered here)
// says so without waiting for a change: right after its answer comes an
// fs.changed with overflow and no paths, and the watch goes on reporting the
// folders it watches. A tree that fills the cap exactly says nothing.
TEST_F(HostWatch, AStartPastTheFolderCapOverflowsAtOnce) {
  constexpr size_t kCap = 40;
  DaemonProc d("60", "", {{"KORVAT_HOST_WATCH_MAX_FOLDERS", std::to_string(kCap)}});
  struct {
    std::string name;
    size_t folders;  // the root's included
    bool overflow;
  } cases[] = {{"fits", kCap, false}, {"past", kCap + 1, true}};
  Conn c = d.connect();
  uint64_t n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    for (size_t i = 1; i < k.folders; ++i)
      fs::create_directories(p(k.name + "/d" + std::to_string(i)));
    const std::string id = "w" + std::to_string(++n);
    ASSERT_TRUE(c.send(request(n, "fs.watch", Json{{"root", p(k.name)}}.dump())));
    EXPECT_EQ(c.line(30s), R"({"jsonrpc":"2.0","id":)" + std::to_string(n) +
                               R"(,"result":{"id":")" + id + R"("}})");
    if (k.overflow) {
      EXPECT_EQ(c.line(5s), R"({"jsonrpc":"2.0","method":"fs.changed","params":{"change":)"
                            R"({"git":false,"overflow":true,"paths":[]},"id":")" +
                                id + R"("}})");
    } else {
      EXPECT_TRUE(c.silent(kQuiet));
    }
    put(p(k.name + "/f.txt"));
    EXPECT_EQ(c.line(5s), R"({"jsonrpc":"2.0","method":"fs.changed","params":{"change":)"
                          R"({"git":false,"overflow":false,"paths":["f.txt"]},"id":")" +
                              id + R"("}})");
  }
}

TEST_F(HostWatch, GitDataOfACheckoutAndOfALinkedWorktree) {
  std::string repo = p("repo");
  fs::create_directories(repo);
  git({"init", "-q", "-b", "main"}, repo);
  git({"commit", "-q", "--allow-empty", "-m", "one"}, repo);
  git({"worktree", "add", "-q", "-b", "lane", p("lane")}, repo);
  WatchClient c(*daemon_);
  ASSERT_EQ(c.watch(repo), "w1");
  ASSERT_EQ(c.watch(p("lane")), "w2");

  // Objects alone make no batch, and git's folder is no path.
  RunOptions o;
  o.argv = {"/usr/bin/env", "git", "hash-object", "-w", "--stdin"};
  o.cwd = repo;
  ASSERT_EQ(run(o, "loose object\n").status, 0);
  EXPECT_TRUE(c.quiet());

  // Both watches share the refs: a commit in either checkout may tell both.
  auto told_after_commit = [&](const std::string& cwd) {
    git({"commit", "-q", "--allow-empty", "-m", "next"}, cwd);
    std::set<std::string> told;
    for (Json n = c.change(); !n.is_null(); n = c.change(kQuiet)) {
      EXPECT_EQ(n["change"]["git"], true);
      EXPECT_EQ(n["change"]["paths"], Json::array());
      told.insert(n["id"].get<std::string>());
    }
    return told;
  };
  EXPECT_TRUE(told_after_commit(repo).count("w1"));
  EXPECT_TRUE(told_after_commit(p("lane")).count("w2"));
}

// A tree of folders moved into a watched repository's refs counts toward the
// watch's folder cap (lowered here so that a few thousand folders pass it):
// the daemon holds no more kernel watches than the cap and a few, the watch
// says what it can't see any more with overflow, and another connection's
// watch hears of its change within the window and 300 ms meanwhile.
TEST_F(HostWatch, FoldersMovedIntoRefsCountTowardTheCapAndStallNobody) {
  constexpr int kTrees = 4;
  constexpr int kTop = 30;
  constexpr int kPerTop = 50;  // kTrees * kTop * kPerTop folders in all
  constexpr size_t kCap = 300;
  DaemonProc d("60", "", {{"KORVAT_HOST_WATCH_MAX_FOLDERS", std::to_string(kCap)}});
  pid_t pid = d.child().pid();
  std::string repo = p("repo");
  fs::create_directories(repo);
  git({"init", "-q", "-b", "main"}, repo);
  git({"commit", "-q", "--allow-empty", "-m", "one"}, repo);
  fs::create_directories(p("other"));
  for (int t = 0; t < kTrees; ++t) {
    for (int i = 0; i < kTop; ++i) {
      for (int j = 0; j < kPerTop; ++j) {
        fs::create_directories(
            p("stage/t" + std::to_string(t) + "/a" + std::to_string(i) + "/b" + std::to_string(j)));
      }
    }
  }
  WatchClient a(d);
  WatchClient b(d);
  ASSERT_EQ(a.watch(repo), "w1");
  ASSERT_EQ(b.watch(p("other")), "w2");
  size_t before = kernel_watches(pid);
  EXPECT_LE(before, kCap);

  for (int t = 0; t < kTrees; ++t) {
    fs::rename(p("stage/t" + std::to_string(t)), repo + "/.git/refs/t" + std::to_string(t));
  }
  auto written = std::chrono::steady_clock::now();
  put(p("other/f.txt"));
  Json told = b.change();
  auto waited = std::chrono::steady_clock::now() - written;
  ASSERT_FALSE(told.is_null());
  EXPECT_EQ(told["change"]["paths"], Json::array({"f.txt"}));
  EXPECT_LT(waited, 800ms) << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()
                           << " ms";

  // The watch of the repository tells of git's change and of what it lost.
  Json moved = a.change();
  ASSERT_FALSE(moved.is_null());
  EXPECT_EQ(moved["change"]["git"], true);
  EXPECT_EQ(moved["change"]["overflow"], true);
  EXPECT_EQ(moved["change"]["paths"], Json::array());
  size_t after = kernel_watches(pid);
  EXPECT_GE(after, before);
  EXPECT_LE(after, kCap + 8) << "kernel watches with a cap of " << kCap;
}

// A watch that lets go of more folders at once than the kernel's queue of
// events holds (each kernel watch removed queues one event) costs the other
// watches nothing: whether it is stopped, or a tree it watched under git's
// refs is moved out, another watch's change still comes with its path and
// without overflow.
TEST_F(HostWatch, LettingGoOfManyFoldersLosesNoOtherWatchsChanges) {
  size_t queued = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
  size_t user_watches = 0;
  std::ifstream("/proc/sys/fs/inotify/max_user_watches") >> user_watches;
  // Past the kernel's queue, within the daemon's folder cap.
  const size_t folders = queued + 600;
  if (queued == 0 || folders + 100 > 20000 || folders * 2 > user_watches) {
    GTEST_SKIP() << "the kernel's queue holds " << queued << " events";
  }
  std::string repo = p("repo");
  fs::create_directories(repo);
  git({"init", "-q", "-b", "main"}, repo);
  fs::create_directories(p("other"));
  auto make_tree = [&](const std::string& at) {
    for (size_t i = 0; i < folders; ++i) {
      fs::create_directories(at + "/a" + std::to_string(i / 100) + "/b" + std::to_string(i % 100));
    }
  };
  WatchClient a(*daemon_);
  WatchClient b(*daemon_);
  ASSERT_EQ(b.watch(p("other")), "w1");
  pid_t pid = daemon_->child().pid();
  // Tens of thousands of kernel watches take a while on a slow machine.
  auto holds = [&](size_t n) { return wait_until([&] { return kernel_watches(pid) >= n; }, 60s); };
  auto told_cleanly = [&](const std::string& name) {
    put(p("other/" + name));
    Json told = b.change();
    EXPECT_EQ(told["change"]["paths"], Json::array({name})) << told.dump();
    EXPECT_EQ(told["change"]["overflow"], false) << told.dump();
  };

  // A watch of a big tree, stopped.
  make_tree(p("big"));
  std::string big = a.watch(p("big"));
  ASSERT_TRUE(holds(folders));
  EXPECT_TRUE(a.unwatch(big)["result"].is_null());
  told_cleanly("after-unwatch.txt");

  // A big tree moved into a watched repository's refs (which take their
  // share of the cap, a quarter), then out of them.
  ASSERT_FALSE(a.watch(repo).empty());
  fs::rename(p("big"), repo + "/.git/refs/big");
  ASSERT_TRUE(holds(20000 / 4));
  ASSERT_FALSE(a.change().is_null());
  fs::rename(repo + "/.git/refs/big", p("big"));
  told_cleanly("after-move.txt");
}

TEST_F(HostWatch, StoppedWatchesGiveBackDescriptorsAndThreads) {
  WatchClient a(*daemon_);
  ASSERT_EQ(a.call("host.hello", {{"protocol", 1}, {"client_version", "t"}}).count("result"), 1u);
  std::string proc = "/proc/" + std::to_string(daemon_->child().pid());
  // Thread names, leaving out the pool that runs requests: its idle threads
  // linger a while on purpose.
  auto threads = [&] {
    std::multiset<std::string> names;
    std::error_code ec;
    for (const auto& t : fs::directory_iterator(proc + "/task", ec)) {
      std::string comm;
      std::ifstream(t.path() / "comm") >> comm;
      if (comm != "call") names.insert(comm);
    }
    return names;
  };
  auto counts = [&] { return std::pair(count_entries(proc + "/fd"), threads().size()); };
  // The baseline is taken once only the daemon's own threads and this
  // connection's two are left (the probe connections of the daemon's start
  // may still be going).
  auto settled = [&] {
    auto names = threads();
    names.erase("status");
    return names ==
           std::multiset<std::string>{"korvat-host", "accept", "client-read", "client-write"};
  };
  ASSERT_TRUE(wait_until(settled));
  auto before = counts();
  // A probe still waiting to be accepted at the baseline can only make the
  // counts fall below it later.
  auto back = [&] {
    auto now = counts();
    return now.first <= before.first && now.second <= before.second;
  };
  for (int i = 0; i < 20; ++i) {
    std::string id = a.watch(root);
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(a.unwatch(id)["result"].is_null());
  }
  EXPECT_TRUE(wait_until(back)) << counts().first << " fds, " << counts().second
                                << " threads, were " << before.first << " and " << before.second;
  {
    WatchClient gone(*daemon_);
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(gone.watch(root).empty());
  }
  EXPECT_TRUE(wait_until(back)) << counts().first << " fds, " << counts().second
                                << " threads, were " << before.first << " and " << before.second;
}

// Every watch of the daemon, whatever its connection, shares one inotify
// instance: 6 connections of 32 watches each leave the user's other
// programs their instances, and every watch still hears of a change.
TEST_F(HostWatch, SixConnectionsOf32WatchesShareOneInstance) {
  fs::create_directories(p("a/b"));
  // Roots that overlap: the folders they share have one kernel watch.
  std::vector<std::string> roots;
  for (int i = 0; i < 32; ++i) roots.push_back(i % 2 ? root : p("a"));
  std::vector<std::unique_ptr<WatchClient>> clients;
  std::map<std::string, std::string> path_for;  // what each watch calls the change
  for (int c = 0; c < 6; ++c) {
    clients.push_back(std::make_unique<WatchClient>(*daemon_));
    auto ids = clients.back()->watch_all(roots);
    for (size_t i = 0; i < ids.size(); ++i) {
      ASSERT_FALSE(ids[i].empty()) << c << " " << i;
      path_for[ids[i]] = i % 2 ? "a/b/f.txt" : "b/f.txt";
    }
  }
  EXPECT_EQ(inotify_instances(daemon_->child().pid()), 1u);
  int fd = ::inotify_init1(IN_CLOEXEC);
  EXPECT_GE(fd, 0) << "another program can't have an instance: " << std::strerror(errno);
  if (fd >= 0) ::close(fd);

  // One change reaches all 192, each watch once, relative to its own root.
  put(p("a/b/f.txt"));
  for (auto& c : clients) {
    std::set<std::string> ids;
    for (int i = 0; i < 32; ++i) {
      Json n = c->change();
      ASSERT_FALSE(n.is_null()) << "only " << ids.size() << " watches told";
      std::string id = n["id"];
      EXPECT_EQ(n["change"]["paths"], Json::array({path_for[id]})) << id;
      ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 32u);
  }
  // A connection that goes takes its share only: the others still hear.
  clients.pop_back();
  put(p("a/g.txt"));
  for (auto& c : clients) {
    for (int i = 0; i < 32; ++i) ASSERT_FALSE(c->change().is_null()) << i;
  }
}

// Folders named long enough to make paths of about 3.5 KB, 500 files at the
// bottom, and writers that touch every file without pause.
class Churn {
 public:
  Churn(const std::string& root, int writers) {
    dir_ = root;
    for (int i = 0; i < 14; ++i) dir_ += "/" + std::string(248, static_cast<char>('a' + i));
    fs::create_directories(dir_);
    for (int i = 0; i < 500; ++i) put(dir_ + "/f" + std::to_string(i));
    for (int i = 0; i < writers; ++i) {
      RunOptions o;
      o.argv = {"/bin/sh", "-c", "cd \"$0\" && while :; do touch f*; done", dir_};
      o.pipe_stdin = false;
      writers_.push_back(std::make_unique<Child>(o));
    }
  }

 private:
  std::string dir_;
  std::vector<std::unique_ptr<Child>> writers_;
};

// A watch under changes that never stop still gets a batch every window,
// and the daemon's memory stays small while another connection holds 1 or
// 32 watches of the same tree and never reads a byte.
TEST_F(HostWatch, ChurnGetsABatchEveryWindowInBoundedMemory) {
  for (int silent_watches : {1, 32}) {
    SCOPED_TRACE(std::to_string(silent_watches) + " watches on the connection that never reads");
    DaemonProc d;
    pid_t pid = d.child().pid();
    WatchClient reader(d);
    ASSERT_FALSE(reader.watch(root).empty());
    Conn silent = d.connect();
    for (int i = 0; i < silent_watches; ++i) {
      silent.send(request(i + 1, "fs.watch", Json{{"root", root}}.dump()));
    }
    // Each watch has a thread of its own once it runs.
    auto watching = [&] {
      size_t n = 0;
      std::error_code ec;
      for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::string comm;
        std::ifstream(t.path() / "comm") >> comm;
        n += comm == "files-watch";
      }
      return n == size_t(silent_watches) + 1;
    };
    ASSERT_TRUE(wait_until(watching, 60s));
    size_t before = status_kib(pid, "VmHWM");
    {
      Churn churn(root, 4);
      // A sanitized daemon folds and writes several times slower.
      const auto longest = kKeepsFreedMemory ? 12s : 4s;
      auto start = std::chrono::steady_clock::now();
      std::vector<std::chrono::steady_clock::time_point> times;
      while (std::chrono::steady_clock::now() - start < 5s) {
        Json b = reader.change(longest);
        ASSERT_FALSE(b.is_null()) << "no batch for " << longest.count() << " s after "
                                  << times.size();
        EXPECT_TRUE(b["change"]["overflow"] == true || !b["change"]["paths"].empty());
        times.push_back(std::chrono::steady_clock::now());
      }
      // Windows of 500 ms, each closed on time: one batch about every
      // half second, never a long silence (with room for a machine so
      // loaded that the daemon's threads wait seconds for a core).
      if (kKeepsFreedMemory) continue;
      EXPECT_GE(times.size(), 4u);
      for (size_t i = 1; i < times.size(); ++i) {
        EXPECT_LT(times[i] - times[i - 1], 3s) << i;
      }
    }
    if (kKeepsFreedMemory) continue;
    size_t peak = status_kib(pid, "VmHWM");
    EXPECT_LT(peak, before + 96 * 1024) << "peak " << peak << " KiB, " << before << " before";
  }
}

}  // namespace
}  // namespace korvat::testing
