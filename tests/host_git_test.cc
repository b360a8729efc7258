// The git methods at the daemon's socket.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "core/sys/io.h"
#include "core/sys/run.h"
#include "tests/host_wire_support.h"

namespace korvat::testing {
namespace {

using Json = nlohmann::json;
using namespace wire;

void put(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class HostGit : public ::testing::Test {
 protected:
  void SetUp() override {
    put(home / ".gitconfig",
        "[user]\n\tname = Test\n\temail = test@example.com\n[init]\n\tdefaultBranch = main\n");
    repo = std::filesystem::canonical(ws.path()).string();
    git({"init", "-q"});
    put(repo + "/old.txt", "a\nb\n");
    git({"add", "-A"});
    git({"commit", "-q", "-m", "init"});
    git({"mv", "old.txt", "new.txt"});
    put(repo + "/u.txt", "u\n");
    daemon_ = std::make_unique<DaemonProc>("60", home.path(), daemon_env());
    conn_ = std::make_unique<Conn>(daemon_->connect());
  }

  virtual std::map<std::string, std::string> daemon_env() const { return {}; }

  // A test-side git run in the repository (or `dir`); its standard output.
  std::string git(std::vector<std::string> args, const std::string& dir = "") {
    sys::RunOptions o;
    o.argv = {"git", "-c", "protocol.file.allow=always"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = dir.empty() ? repo : dir;
    o.env = sys::current_environment();
    std::erase_if(*o.env, [](const auto& kv) { return kv.first == "HOME"; });
    o.env->emplace_back("HOME", home.path());
    o.env->emplace_back("GIT_CONFIG_NOSYSTEM", "1");
    o.deadline = std::chrono::seconds(30);
    auto r = sys::run(o);
    EXPECT_TRUE(r && r->status.code == 0 && !r->status.signaled) << args[0] << (r ? r->err : "");
    return r ? r->out : "";
  }

  static std::string content(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string read(const std::string& rel) { return content(repo + "/" + rel); }

  // A repository of its own in `dir` with `file` committed as `committed`,
  // then changed to `changed`.
  void changed_repo(const std::string& dir, const std::string& file, const std::string& committed,
                    const std::string& changed) {
    std::filesystem::create_directories(dir);
    git({"init", "-q"}, dir);
    put(dir + "/" + file, committed);
    git({"add", "-A"}, dir);
    git({"commit", "-q", "-m", "init"}, dir);
    put(dir + "/" + file, changed);
  }
  bool exists(const std::string& rel) { return std::filesystem::exists(repo + "/" + rel); }

  // The NUL-separated names git prints for `args`, as one text with "|"
  // between them.
  std::string names(std::vector<std::string> args) {
    std::string out = git(std::move(args));
    std::replace(out.begin(), out.end(), '\0', '|');
    return out;
  }

  Json call(const std::string& method, const Json& params) {
    conn_->send(request(++id_, method, params.dump()));
    auto line = conn_->line(std::chrono::seconds(30)).value_or("<no answer>");
    return Json::parse(line, nullptr, false);
  }

  // One call in a repository of its own, which `plant` prepares.
  struct OwnRepoCall {
    std::string what, method;
    Json params;  // its "root" is the repository
    std::function<void(const std::string&)> plant;
    std::string message = {};  // the error it answers, if it is to fail
  };
  // Each call's repository (a.txt committed, b.txt new) in the home folder,
  // planted; their folders in call order.
  std::vector<std::string> plant_each(std::vector<OwnRepoCall>& calls) {
    const std::string base = std::filesystem::canonical(home.path()).string();
    std::vector<std::string> dirs;
    for (auto& c : calls) {
      const std::string dir = base + "/case-" + std::to_string(dirs.size());
      git({"init", "-q", dir}, base);
      put(dir + "/a.txt", "a\n");
      git({"add", "-A"}, dir);
      git({"commit", "-q", "-m", "init"}, dir);
      put(dir + "/b.txt", "b\n");
      std::filesystem::create_directories(dir + "/.git/info");
      c.plant(dir);
      c.params["root"] = dir;
      dirs.push_back(dir);
    }
    return dirs;
  }
  // The calls sent at once, each on a connection of its own; their answers
  // in call order.
  std::vector<Json> call_at_once(const std::vector<OwnRepoCall>& calls,
                                 std::chrono::seconds within) {
    std::vector<Conn> conns;
    for (size_t i = 0; i < calls.size(); ++i) conns.push_back(daemon_->connect());
    for (size_t i = 0; i < calls.size(); ++i) {
      conns[i].send(request(1, calls[i].method, calls[i].params.dump()));
    }
    std::vector<Json> answers;
    for (auto& conn : conns) answers.push_back(Json::parse(conn.line(within).value_or("{}")));
    return answers;
  }

  TempDir home, ws;
  std::string repo;
  std::unique_ptr<DaemonProc> daemon_;
  std::unique_ptr<Conn> conn_;
  uint64_t id_ = 0;
};

TEST_F(HostGit, ReadMethodsAnswerWithTheirRecords) {
  Json status = call("git.status", {{"root", repo}});
  EXPECT_EQ(status["result"],
            Json::parse(R"({"status":{"ahead":0,"behind":0,"branch":"main","noCommits":false,)"
                        R"("staged":[{"change":"renamed","oldPath":"old.txt","path":"new.txt"}],)"
                        R"("unstaged":[{"change":"untracked","path":"u.txt"}],"upstream":null},)"
                        R"("top":")" +
                        repo + R"("})"))
      << status.dump();

  Json outside = call("git.status", {{"root", home.path()}});
  ASSERT_TRUE(outside.contains("result")) << outside.dump();
  EXPECT_TRUE(outside["result"].is_null());

  Json branches = call("git.branches", {{"root", repo}});
  EXPECT_EQ(branches["result"], Json::parse(R"([{"ahead":0,"behind":0,"current":true,)"
                                            R"("name":"main","remote":false,"upstream":null}])"))
      << branches.dump();

  Json diff = call("git.diff", {{"root", repo}, {"path", "new.txt"}, {"staged", true}});
  auto& d = diff["result"];
  EXPECT_EQ(d["change"], "renamed") << diff.dump();
  EXPECT_EQ(d["oldPath"], "old.txt");
  EXPECT_EQ(d["binary"], false);
  EXPECT_EQ(d["truncated"], false);

  Json refused = call("git.diff", {{"root", repo}, {"path", "../x"}});
  EXPECT_EQ(refused["error"]["kind"], "PATH_ESCAPE") << refused.dump();
  EXPECT_EQ(refused["error"]["message"], "That file isn't in this repository");
}

TEST_F(HostGit, OperationsAnswerNullOrTheCommitId) {
  Json staged = call("git.op", {{"root", repo}, {"op", "stage"}, {"paths", {"u.txt"}}});
  ASSERT_TRUE(staged.contains("result")) << staged.dump();
  EXPECT_TRUE(staged["result"].is_null());
  Json commit = call("git.op", {{"root", repo}, {"op", "commit"}, {"message", "two"}});
  ASSERT_TRUE(commit["result"].is_string()) << commit.dump();
  EXPECT_EQ(commit["result"].get<std::string>().size(), 40u);
  Json none = call("git.op", {{"root", repo}, {"op", "commit"}, {"message", "  "}});
  EXPECT_EQ(none["error"]["message"], "Write a commit message first") << none.dump();
  EXPECT_EQ(none["error"]["kind"], "INVALID");
}

// Repositories beside others whose names differ only in how they end, or
// that aren't UTF-8 (reached through a link, beside one named as their
// lossy decoding): each method acts on the very folder git names, and the
// neighbour's uncommitted work stays. An answer that would have to carry a
// path that isn't UTF-8 says so instead of naming a near one.
TEST_F(HostGit, EveryRunActsOnTheExactFolder) {
  TempDir spot;
  const std::string at = std::filesystem::canonical(spot.path()).string() + "/";
  auto changed = [&](const std::string& dir) { changed_repo(dir, "f.txt", "base\n", "mine\n"); };
  auto diff_and_discard = [&](const std::string& root, const std::string& dir) {
    Json diff = call("git.diff", {{"root", root}, {"path", "f.txt"}});
    EXPECT_EQ(diff["result"]["additions"], 1) << diff.dump();
    Json discarded = call("git.op", {{"root", root}, {"op", "discard"}, {"paths", {"f.txt"}}});
    EXPECT_TRUE(discarded.contains("result")) << discarded.dump();
    EXPECT_EQ(content(dir + "/f.txt"), "base\n");
  };

  const std::string plain = at + "r";
  changed(plain);
  for (const std::string end : {" ", "\t", "\r", "\n"}) {
    const std::string near = plain + end;
    SCOPED_TRACE(Json(near).dump());
    changed(near);
    Json status = call("git.status", {{"root", near}});
    EXPECT_EQ(status["result"]["top"], near) << status.dump();
    diff_and_discard(near, near);
    EXPECT_EQ(content(plain + "/f.txt"), "mine\n");
  }

  const std::string odd = at + "n\xff";
  const std::string lossy = at + "n\xef\xbf\xbd";
  changed(odd);
  changed(lossy);
  std::filesystem::create_directory_symlink(odd, at + "link");
  std::filesystem::create_directories(odd + "/sub");
  for (const std::string& root : {at + "link", at + "link/sub"}) {
    SCOPED_TRACE(root);
    Json status = call("git.status", {{"root", root}});
    EXPECT_EQ(status["error"],
              Json({{"code", -32000},
                    {"kind", "INVALID"},
                    {"message",
                     "This repository's folder path isn't valid UTF-8, so it can't be sent. "
                     "Rename the folder on the host, then try again."}}))
        << status.dump();
    put(odd + "/f.txt", "mine\n");
    diff_and_discard(root, odd);
    EXPECT_EQ(content(lossy + "/f.txt"), "mine\n");
  }
}

// Names that git would read as patterns: each must name one file only.
TEST_F(HostGit, PathsAreNamesNeverPatterns) {
  const std::vector<std::string> hostile = {":(glob)**", "*",     ":!x",          ":(top)",
                                            "[ab].txt",  "?.txt", ":(icase)A.TXT"};
  for (const auto& name : hostile) put(repo + "/" + name, "base\n");
  put(repo + "/a.txt", "base\n");
  put(repo + "/b.txt", "base\n");
  git({"add", "-A"});
  git({"commit", "-q", "-m", "hostile names"});

  for (const auto& name : hostile) {
    SCOPED_TRACE(name);
    for (const auto& f : {name, std::string("a.txt"), std::string("b.txt")}) {
      put(repo + "/" + f, "edit\n");
    }
    put(repo + "/secret.env", "token\n");

    Json diff = call("git.diff", {{"root", repo}, {"path", name}});
    EXPECT_EQ(diff["result"]["additions"], 1) << diff.dump();
    EXPECT_EQ(diff["result"]["patch"].get<std::string>().find("a.txt"), std::string::npos);

    Json staged = call("git.op", {{"root", repo}, {"op", "stage"}, {"paths", {name}}});
    ASSERT_TRUE(staged.contains("result")) << staged.dump();
    EXPECT_EQ(names({"diff", "--cached", "--name-only", "-z"}), name + "|");
    EXPECT_EQ(names({"ls-files", "-z", "--others"}), "secret.env|");

    git({"add", "-A"});
    Json unstaged = call("git.op", {{"root", repo}, {"op", "unstage"}, {"paths", {name}}});
    ASSERT_TRUE(unstaged.contains("result")) << unstaged.dump();
    std::string rest = "a.txt|b.txt|secret.env|";
    EXPECT_EQ(
        names({"diff", "--cached", "--name-only", "-z", "--", "a.txt", "b.txt", "secret.env"}),
        rest);
    EXPECT_EQ(names({"diff", "--name-only", "-z"}), name + "|");

    Json discarded = call("git.op", {{"root", repo}, {"op", "discard"}, {"paths", {name}}});
    ASSERT_TRUE(discarded.contains("result")) << discarded.dump();
    EXPECT_EQ(read(name), "base\n");
    EXPECT_EQ(read("a.txt"), "edit\n");
    EXPECT_EQ(read("b.txt"), "edit\n");

    git({"reset", "-q"});
    git({"checkout", "-q", "--", "."});
    std::filesystem::remove(repo + "/secret.env");
  }
}

// Whatever the user's configuration says of colour and prefixes, every
// patch comes in one form, its lines counted: no escape codes, git's a/ and
// b/. A refused commit's message, which is what git printed, has no colour
// either.
TEST_F(HostGit, DiffsComeInOneFormWhateverTheUsersSettings) {
  put(repo + "/new.txt", "a\nb\nc\n");
  const std::string identity = "[user]\n\tname = Test\n\temail = test@example.com\n";
  struct Diff {
    std::string path;
    bool staged;
    std::string header;
    int additions;
  } const diffs[] = {
      {"new.txt", false, "diff --git a/new.txt b/new.txt\n", 1},
      {"new.txt", true, "diff --git a/old.txt b/new.txt\n", 0},
      {"u.txt", false, "diff --git a/u.txt b/u.txt\n", 1},
  };
  for (const std::string setting :
       {"[color]\n\tui = always\n", "[color]\n\tdiff = always\n", "[diff]\n\tnoprefix = true\n",
        "[diff]\n\tmnemonicPrefix = true\n"}) {
    SCOPED_TRACE(setting);
    put(home / ".gitconfig", identity + setting);
    for (const auto& d : diffs) {
      SCOPED_TRACE(d.header);
      Json diff = call("git.diff", {{"root", repo}, {"path", d.path}, {"staged", d.staged}});
      const std::string patch = diff["result"]["patch"].get<std::string>();
      EXPECT_EQ(patch.rfind(d.header, 0), 0u) << patch;
      EXPECT_EQ(patch.find('\x1b'), std::string::npos) << patch;
      EXPECT_EQ(diff["result"]["additions"], d.additions) << patch;
    }
  }
  git({"commit", "-q", "-m", "renamed"});
  put(home / ".gitconfig", identity + "[color]\n\tui = always\n");
  Json refused = call("git.op", {{"root", repo}, {"op", "commit"}, {"message", "nothing staged"}});
  const std::string message = refused["error"]["message"].get<std::string>();
  EXPECT_NE(message.find("no changes added to commit"), std::string::npos) << message;
  EXPECT_EQ(message.find('\x1b'), std::string::npos) << message;
}

// An untracked folder holding a repository of its own keeps its history:
// discard refuses it, and nothing else the request names is deleted either.
TEST_F(HostGit, DiscardKeepsANestedRepository) {
  git({"commit", "-q", "-m", "renamed"});
  const std::string nested = repo + "/nested";
  std::filesystem::create_directories(nested);
  put(nested + "/work.txt", "unpushed\n");
  for (std::vector<std::string> args :
       {std::vector<std::string>{"init", "-q"}, {"add", "-A"}, {"commit", "-q", "-m", "mine"}}) {
    args.insert(args.begin(), {"-C", nested});
    git(args);
  }
  // A checkout linked to that repository: its .git is a file.
  git({"-C", nested, "worktree", "add", "-q", "-b", "side", repo + "/linked"});
  put(repo + "/deep/er/inner/.git/HEAD", "ref: refs/heads/main\n");
  std::filesystem::create_directories(repo + "/deep/er/inner/.git/objects");
  std::filesystem::create_directories(repo + "/deep/er/inner/.git/refs");

  Json status = call("git.status", {{"root", repo}});
  std::vector<std::string> untracked;
  for (const auto& e : status["result"]["status"]["unstaged"]) untracked.push_back(e["path"]);
  ASSERT_EQ(untracked, (std::vector<std::string>{"deep/er/inner/", "linked/", "nested/", "u.txt"}))
      << status.dump();

  struct Case {
    std::vector<std::string> paths;
    std::string refused;
  } cases[] = {
      {{"nested/"}, "nested/"},
      {{"u.txt", "linked/"}, "linked/"},
      {{"u.txt", "deep/er/inner/", "nested/"}, "deep/er/inner/"},
  };
  for (const auto& c : cases) {
    Json r = call("git.op", {{"root", repo}, {"op", "discard"}, {"paths", c.paths}});
    EXPECT_EQ(r["error"],
              Json({{"code", -32000},
                    {"kind", "INVALID"},
                    {"message", c.refused + " holds a git repository of its own. Delete it "
                                            "from a terminal on the host if you mean to."}}))
        << r.dump();
    EXPECT_TRUE(exists("u.txt"));
    EXPECT_EQ(read("nested/work.txt"), "unpushed\n");
    EXPECT_TRUE(exists("nested/.git/HEAD"));
    EXPECT_TRUE(exists("linked/.git"));
    EXPECT_TRUE(exists("deep/er/inner/.git/HEAD"));
  }
  Json plain = call("git.op", {{"root", repo}, {"op", "discard"}, {"paths", {"u.txt"}}});
  ASSERT_TRUE(plain.contains("result")) << plain.dump();
  EXPECT_FALSE(exists("u.txt"));
}

// A tracked path that git would restore over work it doesn't track: a
// folder standing where a file was (a repository, plain files, a repository
// deeper in, files git ignores), or a file or a link standing where a folder
// was. Discard refuses, names what would go and leaves everything in place;
// asked to discard that work as well, it does both.
TEST_F(HostGit, DiscardKeepsUntrackedWorkInTheWay) {
  namespace fs = std::filesystem;
  for (auto name : {"repo", "plain", "outer", "cache", "file/a", "file/b", "link/a"}) {
    put(repo + "/" + name, "tracked\n");
  }
  put(repo + "/.gitignore", "*.o\n");
  git({"add", "-A"});
  git({"commit", "-q", "-m", "layouts"});
  for (auto name : {"repo", "plain", "outer", "cache", "file", "link"}) {
    fs::remove_all(repo + "/" + name);
  }
  for (const std::string& nested : {repo + "/repo", repo + "/outer/inner"}) {
    put(nested + "/w.txt", "mine\n");
    git({"init", "-q"}, nested);
    git({"add", "-A"}, nested);
    git({"commit", "-q", "-m", "mine"}, nested);
  }
  put(repo + "/plain/work.txt", "mine\n");
  put(repo + "/cache/build.o", "built\n");
  put(repo + "/file", "mine\n");
  fs::create_directory_symlink(".", repo + "/link");
  put(repo + "/loose.txt", "loose\n");

  Json status = call("git.status", {{"root", repo}});
  EXPECT_EQ(status["result"]["status"]["unstaged"],
            Json::parse(R"([{"change":"deleted","path":"cache"},)"
                        R"({"change":"deleted","path":"file/a"},)"
                        R"({"change":"deleted","path":"file/b"},)"
                        R"({"change":"deleted","path":"link/a"},)"
                        R"({"change":"deleted","path":"outer"},)"
                        R"({"change":"deleted","path":"plain"},)"
                        R"({"change":"type_changed","path":"repo"},)"
                        R"({"change":"untracked","path":"file"},)"
                        R"({"change":"untracked","path":"link"},)"
                        R"({"change":"untracked","path":"loose.txt"},)"
                        R"({"change":"untracked","path":"outer/inner/"},)"
                        R"({"change":"untracked","path":"plain/work.txt"}])"))
      << status.dump();

  auto in_the_way = [](const std::string& entry, const std::string& path) {
    return entry + " isn't tracked, and discarding " + path +
           " would delete it. Delete it from a terminal on the host if you mean to.";
  };
  struct Case {
    std::vector<std::string> paths;
    std::string message;
  } cases[] = {
      {{"repo"}, in_the_way("repo/", "repo")},
      {{"plain"}, in_the_way("plain/", "plain")},
      {{"outer/inner/"},
       "outer/inner/ holds a git repository of its own. Delete it from a terminal on the host if "
       "you mean to."},
      {{"outer"}, in_the_way("outer/", "outer")},
      {{"outer", "outer/inner/"},
       "outer/inner/ holds a git repository of its own. Delete it from a terminal on the host if "
       "you mean to."},
      {{"cache"}, in_the_way("cache/", "cache")},
      {{"file/a"}, in_the_way("file", "file/a")},
      {{"loose.txt", "file/b", "file/a"}, in_the_way("file", "file/b")},
      {{"loose.txt", "link/a"}, in_the_way("link", "link/a")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.paths.front());
    Json r = call("git.op", {{"root", repo}, {"op", "discard"}, {"paths", c.paths}});
    EXPECT_EQ(r["error"], Json({{"code", -32000}, {"kind", "INVALID"}, {"message", c.message}}))
        << r.dump();
    EXPECT_EQ(read("repo/w.txt"), "mine\n");
    EXPECT_EQ(git({"log", "--format=%s"}, repo + "/repo"), "mine\n");
    EXPECT_EQ(read("plain/work.txt"), "mine\n");
    EXPECT_EQ(read("outer/inner/w.txt"), "mine\n");
    EXPECT_EQ(git({"log", "--format=%s"}, repo + "/outer/inner"), "mine\n");
    EXPECT_EQ(read("cache/build.o"), "built\n");
    EXPECT_EQ(read("file"), "mine\n");
    EXPECT_TRUE(fs::is_symlink(repo + "/link"));
    EXPECT_EQ(read("loose.txt"), "loose\n");
  }

  // The work in the way named for discarding too: it goes, and the tracked
  // paths come back.
  for (const auto& paths : {std::vector<std::string>{"plain", "plain/work.txt"},
                            {"file/a", "file", "file/b"},
                            {"link/a", "link"}}) {
    SCOPED_TRACE(paths.front());
    Json r = call("git.op", {{"root", repo}, {"op", "discard"}, {"paths", paths}});
    ASSERT_TRUE(r.contains("result")) << r.dump();
  }
  EXPECT_EQ(read("plain"), "tracked\n");
  EXPECT_EQ(read("file/a"), "tracked\n");
  EXPECT_EQ(read("file/b"), "tracked\n");
  EXPECT_EQ(read("link/a"), "tracked\n");
  EXPECT_TRUE(fs::is_directory(repo + "/link") && !fs::is_symlink(repo + "/link"));
}

// Discards that lose nothing git doesn't track go on as they always did:
// a change to a file, a deleted file, a file turned into a link or an
// empty folder, an untracked file; a file only staged, or a submodule's own
// changes, stay as they are.
TEST_F(HostGit, DiscardOfOrdinaryChanges) {
  namespace fs = std::filesystem;
  const std::string base = fs::canonical(home.path()).string();
  for (auto name : {"edited", "gone", "to-link", "to-folder", "deep/er/file"}) {
    put(repo + "/" + name, "tracked\n");
  }
  put(base + "/sub/w.txt", "sub\n");
  git({"init", "-q"}, base + "/sub");
  git({"add", "-A"}, base + "/sub");
  git({"commit", "-q", "-m", "sub"}, base + "/sub");
  git({"submodule", "add", "-q", base + "/sub", "sub"});
  git({"add", "-A"});
  git({"commit", "-q", "-m", "ordinary"});

  put(repo + "/edited", "changed\n");
  fs::remove(repo + "/gone");
  fs::remove(repo + "/deep/er/file");
  fs::remove(repo + "/to-link");
  fs::create_symlink("edited", repo + "/to-link");
  fs::remove(repo + "/to-folder");
  fs::create_directories(repo + "/to-folder/empty");
  put(repo + "/staged", "staged\n");
  git({"add", "staged"});
  put(repo + "/sub/w.txt", "sub changed\n");
  put(repo + "/loose.txt", "loose\n");

  const std::vector<std::string> paths = {"edited",    "gone",   "deep/er/file", "to-link",
                                          "to-folder", "staged", "sub",          "loose.txt"};
  Json r = call("git.op", {{"root", repo}, {"op", "discard"}, {"paths", paths}});
  ASSERT_TRUE(r.contains("result")) << r.dump();
  EXPECT_TRUE(r["result"].is_null());
  for (auto name : {"edited", "gone", "deep/er/file", "to-link", "to-folder"}) {
    EXPECT_EQ(read(name), "tracked\n") << name;
    EXPECT_FALSE(fs::is_symlink(repo + "/" + name)) << name;
  }
  EXPECT_EQ(read("staged"), "staged\n");
  EXPECT_EQ(read("sub/w.txt"), "sub changed\n");
  EXPECT_FALSE(exists("loose.txt"));
  Json status = call("git.status", {{"root", repo}});
  EXPECT_EQ(status["result"]["status"]["unstaged"],
            Json::parse(R"([{"change":"modified","path":"sub"}])"))
      << status.dump();
}

// A diff of a file far larger than the cut costs the daemon no more than
// the cut: git is ended once the patch has passed it.
TEST_F(HostGit, DiffOfAHugeFileKeepsOnlyTheCut) {
  constexpr size_t kFileBytes = 64u << 20;
  const std::string line(99, 'x');
  {
    std::ofstream big(repo + "/big.txt", std::ios::binary);
    for (size_t n = 0; n < kFileBytes; n += line.size() + 1) big << line << '\n';
  }
  const pid_t pid = daemon_->child().pid();
  // A first diff brings the daemon's threads and buffers to their size.
  ASSERT_TRUE(call("git.diff", {{"root", repo}, {"path", "u.txt"}}).contains("result"));
  const size_t before = peak_resident_kib(pid);

  Json diff = call("git.diff", {{"root", repo}, {"path", "big.txt"}});
  auto& d = diff["result"];
  ASSERT_TRUE(d.is_object()) << diff.dump().substr(0, 300);
  EXPECT_EQ(d["change"], "untracked");
  EXPECT_EQ(d["truncated"], true);
  EXPECT_EQ(d["patch"].get<std::string>().size(), 524288u);
  EXPECT_GT(d["additions"].get<uint32_t>(), 5000u);
  const size_t grown = peak_resident_kib(pid) - before;
  EXPECT_LT(grown, (kFileBytes >> 10) / 4) << "peak grew by " << grown << " KiB";
}

// A program that leaves a marker file named `name` in `marks` and passes
// its input through.
std::string marker(const std::string& bin, const std::string& marks, const std::string& name) {
  put(bin + "/" + name, "#!/bin/sh\ntouch '" + marks + "/" + name + "'\nexec cat\n");
  ::chmod((bin + "/" + name).c_str(), 0755);
  return bin + "/" + name;
}

std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A submodule, and one inside it, whose own configuration names a clean
// filter, an external diff and a text conversion; the parent shows
// submodule diffs in full. Reading the parent starts none of them, and the
// submodule still shows as git shows it.
TEST_F(HostGit, ASubmodulesProgramsNeverRunWhileTheParentIsRead) {
  const std::string base = std::filesystem::canonical(home.path()).string();
  const std::string bin = base + "/bin", marks = base + "/marks";
  std::filesystem::create_directories(marks);
  git({"add", "-A"});
  git({"commit", "-q", "-m", "files"});
  for (auto name : {"deep", "sub"}) {
    const std::string dir = base + "/" + name;
    std::filesystem::create_directories(dir);
    git({"init", "-q"}, dir);
    put(dir + "/f.txt", "one\n");
    put(dir + "/.gitattributes", "*.txt filter=evil diff=conv\n");
    if (std::string(name) == "sub") git({"submodule", "add", "-q", base + "/deep", "deep"}, dir);
    git({"add", "-A"}, dir);
    git({"commit", "-q", "-m", "init"}, dir);
  }
  git({"submodule", "add", "-q", base + "/sub", "sub"});
  git({"submodule", "update", "-q", "--init", "--recursive"});
  git({"commit", "-q", "-m", "sub"});
  git({"config", "diff.submodule", "diff"});
  for (auto dir : {repo + "/sub", repo + "/sub/deep"}) {
    const std::string who = dir == repo + "/sub" ? "sub" : "deep";
    git({"config", "filter.evil.clean", marker(bin, marks, "clean-" + who)}, dir);
    git({"config", "diff.conv.textconv", marker(bin, marks, "textconv-" + who)}, dir);
    git({"config", "diff.external", marker(bin, marks, "external-" + who)}, dir);
    // Same size, new time: git must read the file through its filter.
    put(dir + "/f.txt", "two\n");
  }
  auto clear = [&] {
    std::filesystem::remove_all(marks);
    std::filesystem::create_directories(marks);
  };
  // Plain git does start them: the fixture is hostile.
  clear();
  git({"status", "--porcelain=v2"});
  git({"diff", "--", "sub"});
  auto plain = listing(marks);
  for (auto m : {"clean-deep", "clean-sub", "external-sub"}) {
    EXPECT_NE(std::find(plain.begin(), plain.end(), m), plain.end()) << m;
  }

  clear();
  Json status = call("git.status", {{"root", repo}});
  EXPECT_EQ(status["result"]["status"]["unstaged"],
            Json::parse(R"([{"change":"modified","path":"sub"}])"))
      << status.dump();
  Json diff = call("git.diff", {{"root", repo}, {"path", "sub"}});
  EXPECT_NE(diff["result"]["patch"].get<std::string>().find("-dirty"), std::string::npos)
      << diff.dump();
  EXPECT_EQ(listing(marks), std::vector<std::string>{});
}

// The ways a repository's configuration can have git start a program to
// reach a remote. With the remote marked as a partial clone's promisor, one
// missing object makes git fetch it, through that program, while it reads.
struct RemoteWay {
  std::string name;
  std::string transport;  // the one git names when it refuses
  std::vector<std::pair<std::string, std::string>> config;
};

std::vector<RemoteWay> remote_ways(const std::string& bin, const std::string& mark) {
  put(bin + "/proxy", "#!/bin/sh\ntouch '" + mark + "'\n");
  ::chmod((bin + "/proxy").c_str(), 0755);
  return {
      {"upload-pack command",
       "file",
       {{"remote.origin.url", bin + "/nowhere"},
        {"remote.origin.uploadpack", "touch '" + mark + "'; false"}}},
      {"proxy for git://",
       "git",
       {{"remote.origin.url", "git://example.invalid/r"}, {"core.gitProxy", bin + "/proxy"}}},
      {"ext:: command",
       "ext",
       {{"protocol.allow", "always"}, {"remote.origin.url", "ext::sh -c touch% " + mark}}},
  };
}

std::string trimmed(std::string s) {
  s.erase(s.find_last_not_of('\n') + 1);
  return s;
}

class HostGitPartialClone : public HostGit {
 protected:
  // Removes the loose object `id` of the repository at `dir`.
  void remove_object(const std::string& dir, const std::string& id) {
    const std::string git_dir = trimmed(git({"rev-parse", "--absolute-git-dir"}, dir));
    ASSERT_TRUE(
        std::filesystem::remove(git_dir + "/objects/" + id.substr(0, 2) + "/" + id.substr(2)))
        << id;
  }

  // Makes the repository at `dir` a partial clone whose promisor remote is
  // reached the way `way` says; the repository allows the file transport
  // itself, above any "-c protocol.allow=never".
  void make_partial(const std::string& dir, const RemoteWay& way) {
    std::vector<std::pair<std::string, std::string>> config = {
        {"core.repositoryformatversion", "1"},
        {"extensions.partialClone", "origin"},
        {"remote.origin.promisor", "true"},
        {"remote.origin.fetch", "+refs/heads/*:refs/remotes/origin/*"},
        {"protocol.file.allow", "always"}};
    config.insert(config.end(), way.config.begin(), way.config.end());
    for (const auto& [key, value] : config) git({"config", key, value}, dir);
  }

  // A repository at `dir` with one commit of "a.txt".
  void one_commit(const std::string& dir) {
    git({"init", "-q", dir}, home.path());
    put(dir + "/a.txt", "a\n");
    git({"add", "-A"}, dir);
    git({"commit", "-q", "-m", "one"}, dir);
  }
};

// A partial clone's missing object is an error while the repository is
// read, never a fetch: neither directly, nor in a submodule the parent's
// status reads, does the program the configuration names start.
TEST_F(HostGitPartialClone, ItsRemoteNeverRunsWhileRead) {
  const std::string base = std::filesystem::canonical(home.path()).string();
  const std::string mark = base + "/fetched";
  int n = 0;
  for (const auto& way : remote_ways(base + "/bin", mark)) {
    const std::string dir = base + "/way-" + std::to_string(++n);
    // A commit the upstream names is missing: the ahead and behind counts
    // need it.
    const std::string behind = dir + "/behind";
    one_commit(behind);
    const std::string upstream =
        trimmed(git({"commit-tree", "HEAD^{tree}", "-p", "HEAD", "-m", "theirs"}, behind));
    git({"update-ref", "refs/remotes/origin/main", upstream}, behind);
    git({"config", "branch.main.remote", "origin"}, behind);
    git({"config", "branch.main.merge", "refs/heads/main"}, behind);
    make_partial(behind, way);
    remove_object(behind, upstream);

    // The blob of a changed file is missing: its diff needs it.
    const std::string blob = dir + "/blob";
    one_commit(blob);
    const std::string head = trimmed(git({"rev-parse", "HEAD"}, blob));
    make_partial(blob, way);
    remove_object(blob, trimmed(git({"rev-parse", "HEAD:a.txt"}, blob)));
    put(blob + "/a.txt", "changed\n");

    // A submodule whose checked-out commit's tree is missing: the parent's
    // status runs one in it.
    const std::string parent = dir + "/parent";
    one_commit(parent);
    git({"submodule", "add", "-q", behind, "sub"}, parent);
    git({"commit", "-q", "-m", "sub"}, parent);
    const std::string sub = parent + "/sub";
    make_partial(sub, way);
    remove_object(sub, trimmed(git({"rev-parse", "HEAD^{tree}"}, sub)));

    // An object the answer needs is git's error, the fetch's refusal first.
    // An upstream that can't be read counts as gone, so the status may
    // answer; unless git, writing the missing names to a fetch that was
    // refused at once, met the closed pipe first.
    struct Call {
      std::string method;
      Json params;
      bool may_answer;
    } calls[] = {
        {"git.status", {{"root", behind}}, true},
        {"git.branches", {{"root", behind}}, true},
        {"git.diff", {{"root", blob}, {"path", "a.txt"}}, false},
        {"lane.diff", {{"root", blob}, {"base", head}}, false},
        {"git.status", {{"root", parent}}, false},
        {"git.diff", {{"root", parent}, {"path", "sub"}}, false},
    };
    for (const auto& c : calls) {
      const std::string what = way.name + " " + c.method + " " + c.params.dump();
      Json answer = call(c.method, c.params);
      if (!c.may_answer || !answer.contains("result")) {
        EXPECT_EQ(answer["error"]["kind"], "IO") << what << answer.dump();
        EXPECT_NE(
            answer["error"]["message"].dump().find("transport '" + way.transport + "' not allowed"),
            std::string::npos)
            << what << answer.dump();
      }
      EXPECT_FALSE(std::filesystem::exists(mark)) << what;
      std::filesystem::remove(mark);
    }
  }
}

// Processes whose working folder lies in `dir`.
std::vector<pid_t> processes_in(const std::string& dir) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    auto cwd = std::filesystem::read_symlink(it->path() / "cwd", link_ec).string();
    if (!link_ec && cwd.rfind(dir, 0) == 0) found.push_back(std::stoi(name));
  }
  return found;
}

class HostGitLimit : public HostGit {
 protected:
  std::map<std::string, std::string> daemon_env() const override {
    return {{"KORVAT_HOST_GIT_READ_LIMIT_MS", "1000"}};
  }
};

// A named pipe where git opens a file holds git for ever; the read limit
// (a second here) stops it with all it started, the call answers, and the
// other connections are served meanwhile.
TEST_F(HostGitLimit, APipeWhereGitReadsCostsTheLimitAndLeavesNoGit) {
  struct Case {
    std::string what, pipe, include, message;
  } cases[] = {
      {"ignore file", "sub/.gitignore", "", "Git status took over 1 s and was stopped."},
      {"attributes", ".gitattributes", "", "Git status took over 1 s and was stopped."},
      {"included config", ".git/pipe.config", "pipe.config",
       "Git rev-parse took over 1 s and was stopped."},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string hostile =
        std::filesystem::canonical(home.path()).string() + "/hostile-" + std::to_string(++n);
    // Same size, new content: git reads the file, and its attributes.
    changed_repo(hostile, "a.txt", "a\n", "b\n");
    std::filesystem::create_directories(
        std::filesystem::path(hostile + "/" + c.pipe).parent_path());
    ASSERT_EQ(::mkfifo((hostile + "/" + c.pipe).c_str(), 0600), 0) << c.what;
    if (!c.include.empty()) git({"config", "include.path", c.include}, hostile);

    Conn stuck = daemon_->connect(), other = daemon_->connect();
    const auto start = std::chrono::steady_clock::now();
    stuck.send(request(1, "git.status", Json{{"root", hostile}}.dump()));
    other.send(request(2, "git.status", Json{{"root", repo}}.dump()));
    Json healthy = Json::parse(other.line(std::chrono::seconds(10)).value_or("{}"));
    EXPECT_EQ(healthy["result"]["top"], repo) << c.what << healthy.dump();
    EXPECT_TRUE(stuck.silent(std::chrono::milliseconds(0))) << c.what;  // still at its pipe

    Json answer = Json::parse(stuck.line(std::chrono::seconds(20)).value_or("{}"));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << c.what;
    EXPECT_EQ(answer["error"]["kind"], "IO") << c.what << answer.dump();
    EXPECT_EQ(answer["error"]["message"], c.message) << c.what;
    EXPECT_TRUE(wait_until([&] { return processes_in(hostile).empty(); }))
        << c.what << ": " << processes_in(hostile).size() << " left";
  }
}

// An executable script at `path`.
void script(const std::string& path, const std::string& body) {
  put(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

// A job a hook leaves behind keeps git's output open long after git has
// ended: the call answers all the same, the commit made.
TEST_F(HostGit, AHooksBackgroundJobHoldsNoAnswer) {
  const std::string base = std::filesystem::canonical(home.path()).string();
  // A lane's branch, made before the hooks are there.
  git({"stash", "-q"});
  git({"switch", "-q", "-c", "korvat/side"});
  put(repo + "/side.txt", "side\n");
  git({"add", "side.txt"});
  git({"commit", "-q", "-m", "side"});
  git({"switch", "-q", "main"});
  git({"stash", "pop", "--index", "-q"});
  for (auto hook : {"post-commit", "post-merge"}) {
    script(repo + "/.git/hooks/" + hook,
           "sleep 60 &\necho $! > '" + base + "/" + hook + ".pid'\necho ran\n");
  }
  auto answered = [&](const std::string& method, const Json& params) {
    conn_->send(request(++id_, method, params.dump()));
    const auto start = std::chrono::steady_clock::now();
    Json answer = Json::parse(conn_->line(std::chrono::seconds(20)).value_or("{}"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << method;
    return answer;
  };
  Json commit = answered("git.op", {{"root", repo}, {"op", "commit"}, {"message", "two"}});
  ASSERT_TRUE(commit["result"].is_string()) << commit.dump();
  EXPECT_EQ(commit["result"].get<std::string>() + "\n", git({"rev-parse", "HEAD"}));

  Json merge = answered("lane.merge", {{"root", repo}, {"branch", "korvat/side"}});
  EXPECT_EQ(merge["result"]["merged"], true) << merge.dump();
  ASSERT_TRUE(merge["result"]["commit"].is_string()) << merge.dump();
  EXPECT_EQ(merge["result"]["commit"].get<std::string>() + "\n", git({"rev-parse", "HEAD"}));

  for (auto hook : {"post-commit", "post-merge"}) {
    std::ifstream pid_file(base + "/" + hook + ".pid");
    pid_t job = 0;
    pid_file >> job;
    EXPECT_GT(job, 0) << hook;
    if (job > 0) ::kill(job, SIGKILL);
  }
}

// What a hook prints costs the daemon a bounded memory, whether git waits
// for it or a job the hook left behind keeps writing once git has ended; a
// failed run's answer still ends with the hook's last words.
TEST_F(HostGit, AHooksOutputCostsTheDaemonABoundedMemory) {
  const pid_t pid = daemon_->child().pid();
  const size_t before = peak_resident_kib(pid);
  script(repo + "/.git/hooks/pre-commit",
         "yes 'what the hook printed' | head -n 12000000\necho 'the last words' >&2\nexit 1\n");
  Json refused = call("git.op", {{"root", repo}, {"op", "commit"}, {"message", "two"}});
  EXPECT_EQ(refused["error"]["kind"], "IO") << refused.dump().substr(0, 200);
  const std::string message = refused["error"].value("message", "");
  EXPECT_NE(message.find("the last words"), std::string::npos) << message.substr(0, 200);

  std::filesystem::remove(repo + "/.git/hooks/pre-commit");
  script(repo + "/.git/hooks/post-commit", "(exec yes 'a job left writing') &\n");
  Json commit = call("git.op", {{"root", repo}, {"op", "commit"}, {"message", "two"}});
  EXPECT_TRUE(commit["result"].is_string()) << commit.dump().substr(0, 200);
  if (!kKeepsFreedMemory) {
    const size_t grown = peak_resident_kib(pid) - before;
    EXPECT_LT(grown, 32u << 10) << "peak grew by " << grown << " KiB";
  }
}

class HostGitLimits : public HostGit {
 protected:
  std::map<std::string, std::string> daemon_env() const override {
    return {{"KORVAT_HOST_GIT_READ_LIMIT_MS", "1000"}, {"KORVAT_HOST_GIT_CHANGE_LIMIT_MS", "2000"}};
  }
};

// Runs that would never end are stopped, with all they started: at the read
// limit (a second here) for one that starts no program of the repository,
// at the change limit (two here) for a change the user asked for, stage
// included. The calls go at once, each on a connection of its own.
TEST_F(HostGitLimits, EveryRunEndsWithinItsLimit) {
  std::vector<OwnRepoCall> cases = {
      {"stage, ignore file",
       "git.op",
       {{"op", "stage"}},
       [](const std::string& d) { ::mkfifo((d + "/.gitignore").c_str(), 0600); },
       "Git add took over 2 s and was stopped."},
      {"stage, exclude file",
       "git.op",
       {{"op", "stage"}},
       [](const std::string& d) {
         std::filesystem::remove(d + "/.git/info/exclude");
         ::mkfifo((d + "/.git/info/exclude").c_str(), 0600);
       },
       "Git add took over 2 s and was stopped."},
      {"commit, index",
       "git.op",
       {{"op", "commit"}, {"message", "m"}},
       [](const std::string& d) {
         std::filesystem::remove(d + "/.git/index");
         ::mkfifo((d + "/.git/index").c_str(), 0600);
       },
       "Git commit took over 2 s and was stopped."},
      {"commit, pre-commit hook",
       "git.op",
       {{"op", "commit"}, {"message", "m"}},
       [this](const std::string& d) {
         script(d + "/.git/hooks/pre-commit", "sleep 60\n");
         git({"add", "-A"}, d);
       },
       "Git commit took over 2 s and was stopped."},
      {"discard, smudge filter",
       "git.op",
       {{"op", "discard"}, {"paths", {"a.txt"}}},
       [this](const std::string& d) {
         put(d + "/.gitattributes", "a.txt filter=slow\n");
         git({"config", "filter.slow.clean", "cat"}, d);
         git({"config", "filter.slow.smudge", "sleep 60; cat"}, d);
         git({"add", "-A"}, d);
         git({"commit", "-q", "-m", "filtered"}, d);
         put(d + "/a.txt", "changed\n");
       },
       "Git restore took over 2 s and was stopped."},
      {"lane.create, attributes",
       "lane.create",
       {{"slug_source", "x"}},
       [](const std::string& d) { ::mkfifo((d + "/.git/info/attributes").c_str(), 0600); },
       "Git worktree took over 2 s and was stopped."},
  };
  const std::vector<std::string> dirs = plant_each(cases);
  const auto start = std::chrono::steady_clock::now();
  const std::vector<Json> answers = call_at_once(cases, std::chrono::seconds(15));
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(answers[i]["error"]["kind"], "IO") << cases[i].what << answers[i].dump();
    EXPECT_EQ(answers[i]["error"]["message"], cases[i].message) << cases[i].what;
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::seconds(2));
  EXPECT_LT(took, std::chrono::seconds(15));
  for (size_t i = 0; i < dirs.size(); ++i) {
    EXPECT_TRUE(wait_until([&] { return processes_in(dirs[i]).empty(); }))
        << cases[i].what << ": " << processes_in(dirs[i]).size() << " left";
  }
}

// A "git" first on the daemon's PATH: `body`, a shell script that knows the
// run's subcommand as $sub and the word after it as $next, then the real git.
std::map<std::string, std::string> wrapped_git(const std::string& bin, const std::string& body) {
  auto real = sys::resolve_program("git", sys::current_environment(), "");
  EXPECT_TRUE(real.has_value());
  script(bin + "/git",
         "sub=; next=; skip=\n"
         "for a in \"$@\"; do\n"
         "  if [ -n \"$skip\" ]; then skip=; continue; fi\n"
         "  if [ -z \"$sub\" ] && [ \"$a\" = -c ]; then skip=1; continue; fi\n"
         "  if [ -z \"$sub\" ]; then sub=$a; else next=$a; break; fi\n"
         "done\n" +
             body + "\nexec '" + real.value_or("git") + "' \"$@\"\n");
  return {{"PATH", bin + ":" + std::getenv("PATH")}};
}

// A git that notes its private memory limit (in KiB, as "ulimit -d" says
// it) and its subcommand in `log`.
class HostGitMemory : public HostGit {
 protected:
  std::map<std::string, std::string> daemon_env() const override {
    auto env =
        wrapped_git(home.path() + "/wrapped", "echo \"$(ulimit -d) $sub\" >> '" + log() + "'");
    env["KORVAT_HOST_GIT_MEMORY_LIMIT_MB"] = "256";
    return env;
  }
  std::string log() const { return home.path() + "/limits.log"; }
  // The logged runs: their subcommands by the limit they had.
  std::map<std::string, std::set<std::string>> logged() const {
    std::map<std::string, std::set<std::string>> runs;
    std::ifstream in(log());
    for (std::string limit, sub; in >> limit >> sub;) runs[limit].insert(sub);
    return runs;
  }
};

// Attributes that never end: git reads one endless line and grows until
// the memory bound (256 MiB here) ends it with its own error. Every git the
// daemon started was bound, and the daemon's own memory stayed where it was.
TEST_F(HostGitMemory, AnEndlessLineEndsAtTheMemoryBound) {
  git({"commit", "-q", "-m", "renamed"});
  put(repo + "/new.txt", "staged\n");
  git({"add", "new.txt"});
  put(repo + "/new.txt", "changed\n");
  ASSERT_TRUE(std::filesystem::remove(repo + "/.git/info/exclude"));
  std::filesystem::create_symlink("/dev/zero", repo + "/.git/info/attributes");
  const pid_t pid = daemon_->child().pid();
  const size_t before = peak_resident_kib(pid);
  std::filesystem::remove(log());

  struct Case {
    std::string method;
    Json params;
  } cases[] = {
      {"git.diff", {{"root", repo}, {"path", "new.txt"}}},
      {"git.diff", {{"root", repo}, {"path", "new.txt"}, {"staged", true}}},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    Json answer = call(c.method, c.params);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << c.method;
    EXPECT_EQ(answer["error"]["kind"], "IO") << c.method << answer.dump();
    EXPECT_NE(answer["error"]["message"].dump().find("fatal: Out of memory"), std::string::npos)
        << c.method << answer.dump();
  }
  auto runs = logged();
  EXPECT_EQ(runs.size(), 1u);
  EXPECT_TRUE(runs["262144"].count("diff"));
  if (!kKeepsFreedMemory) {
    const size_t grown = peak_resident_kib(pid) - before;
    EXPECT_LT(grown, 32u << 10) << "peak grew by " << grown << " KiB";
  }
}

// The changes the user asks for run as a terminal's git would: their hooks
// and filters take more memory than the bound the reads are held to (300
// MiB against 256), and only the reads are bound.
TEST_F(HostGitMemory, ChangesTakeTheMemoryTheyNeed) {
  // A 300 MiB buffer, mapped whole, one byte read into it.
  const std::string big = "head -c 1 /dev/zero | dd of=/dev/null bs=300M 2>/dev/null";
  auto filter = [this, big](const std::string& d, const std::string& which) {
    put(d + "/.gitattributes", "a.txt filter=big\n");
    git({"config", "filter.big.clean", which == "clean" ? big + " && cat" : "cat"}, d);
    git({"config", "filter.big.smudge", which == "smudge" ? big + " && cat" : "cat"}, d);
    git({"config", "filter.big.required", "true"}, d);  // a failure fails the change
    git({"add", ".gitattributes"}, d);
    git({"commit", "-q", "-m", "filtered"}, d);
    put(d + "/a.txt", "changed\n");
  };
  auto hook = [big](const std::string& d, const std::string& name) {
    script(d + "/.git/hooks/" + name, big + " || exit 1\n");
  };
  std::vector<OwnRepoCall> cases = {
      {"stage, clean filter",
       "git.op",
       {{"op", "stage"}, {"paths", {"a.txt"}}},
       [&](const std::string& d) { filter(d, "clean"); }},
      {"discard, smudge filter",
       "git.op",
       {{"op", "discard"}, {"paths", {"a.txt"}}},
       [&](const std::string& d) { filter(d, "smudge"); }},
      {"commit, pre-commit hook",
       "git.op",
       {{"op", "commit"}, {"message", "m"}},
       [&](const std::string& d) {
         git({"add", "b.txt"}, d);
         hook(d, "pre-commit");
       }},
      {"lane.merge, pre-merge-commit hook",
       "lane.merge",
       {{"branch", "korvat/side"}},
       [&](const std::string& d) {
         git({"switch", "-q", "-c", "korvat/side"}, d);
         put(d + "/side.txt", "side\n");
         git({"add", "side.txt"}, d);
         git({"commit", "-q", "-m", "side"}, d);
         git({"switch", "-q", "-"}, d);
         hook(d, "pre-merge-commit");
       }},
  };
  const std::vector<std::string> dirs = plant_each(cases);
  std::filesystem::remove(log());
  const std::vector<Json> answers = call_at_once(cases, std::chrono::seconds(60));
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_TRUE(answers[i].contains("result")) << cases[i].what << answers[i].dump();
  }
  EXPECT_EQ(answers[2]["result"], Json(git({"rev-parse", "HEAD"}, dirs[2]).substr(0, 40)));
  EXPECT_EQ(answers[3].value(Json::json_pointer("/result/merged"), Json()), true);
  EXPECT_EQ(sys::read_file(dirs[1] + "/a.txt").value_or(""), "a\n");
  auto runs = logged();
  EXPECT_EQ(runs["unlimited"], (std::set<std::string>{"add", "commit", "merge", "restore"}));
  EXPECT_FALSE(runs["262144"].empty());
  EXPECT_EQ(runs.size(), 2u);
}

// A git whose stage, unstage and lane removal take two seconds.
class HostGitSlowChanges : public HostGit {
 protected:
  std::map<std::string, std::string> daemon_env() const override {
    auto env = wrapped_git(home.path() + "/wrapped",
                           "case \"$sub $next\" in\n"
                           "  add\\ *|restore\\ *|rm\\ *|'worktree remove') sleep 2 ;;\n"
                           "esac");
    env["KORVAT_HOST_GIT_READ_LIMIT_MS"] = "1000";
    return env;
  }
};

// Staging, unstaging and removing a lane take as long as the files do (a
// clean filter over large files, a huge add, a lane's node_modules): they
// are changes, and a limit meant for reads doesn't stop them.
TEST_F(HostGitSlowChanges, ChangesOutlastTheReadLimit) {
  std::vector<OwnRepoCall> cases = {
      {"stage", "git.op", {{"op", "stage"}}, [](const std::string&) {}},
      {"unstage",
       "git.op",
       {{"op", "unstage"}, {"paths", {"b.txt"}}},
       [this](const std::string& d) {
         git({"add", "b.txt"}, d);
       }},
      {"unstage before the first commit",
       "git.op",
       {{"op", "unstage"}, {"paths", {"a.txt"}}},
       [this](const std::string& d) {
         git({"update-ref", "-d", "HEAD"}, d);
       }},
      {"lane.remove",
       "lane.remove",
       {{"force", true}},
       [this](const std::string& d) {
         put(d + "/.git/info/exclude", ".korvat/\n");
         git({"worktree", "add", "-q", "-b", "korvat/l", ".korvat/worktrees/l"}, d);
         put(d + "/.korvat/worktrees/l/untracked.txt", "u\n");
       }},
  };
  const std::vector<std::string> dirs = plant_each(cases);
  cases[3].params["path"] = dirs[3] + "/.korvat/worktrees/l";
  const std::vector<Json> answers = call_at_once(cases, std::chrono::seconds(30));
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_TRUE(answers[i].contains("result")) << cases[i].what << answers[i].dump();
  }
  EXPECT_EQ(git({"diff", "--cached", "--name-only"}, dirs[0]), "b.txt\n");
  EXPECT_EQ(git({"diff", "--cached", "--name-only"}, dirs[1]), "");
  EXPECT_EQ(git({"ls-files"}, dirs[2]), "");
  EXPECT_FALSE(std::filesystem::exists(dirs[3] + "/.korvat/worktrees/l"));
}

// A stage stopped at its limit (a clean filter that never ends, the change
// limit two seconds here) leaves no index lock behind: git is asked to end
// before it is killed, and removes its lock. The next changes go through.
TEST_F(HostGitLimits, AStoppedStageLeavesNoLockBehind) {
  put(repo + "/.gitattributes", "u.txt filter=slow\n");
  git({"config", "filter.slow.clean", "sleep 20; cat"});
  Json stopped = call("git.op", {{"root", repo}, {"op", "stage"}, {"paths", {"u.txt"}}});
  EXPECT_EQ(stopped["error"]["message"], "Git add took over 2 s and was stopped.")
      << stopped.dump();
  EXPECT_FALSE(exists(".git/index.lock"));
  EXPECT_TRUE(wait_until([&] { return processes_in(repo).empty(); }));

  git({"config", "--unset", "filter.slow.clean"});
  Json staged = call("git.op", {{"root", repo}, {"op", "stage"}, {"paths", {"u.txt"}}});
  EXPECT_TRUE(staged.contains("result")) << staged.dump();
  Json commit = call("git.op", {{"root", repo}, {"op", "commit"}, {"message", "two"}});
  EXPECT_TRUE(commit["result"].is_string()) << commit.dump();
}

// A lock file that something else left behind refuses every change until
// it is deleted: the answer names it, however far above git's last lines
// git said so.
TEST_F(HostGit, ALockFileLeftBehindIsNamed) {
  put(repo + "/.git/index.lock", "");
  const std::string lock = repo + "/.git/index.lock";
  const Json ops[] = {
      {{"op", "stage"}},
      {{"op", "unstage"}, {"paths", {"new.txt"}}},
      {{"op", "commit"}, {"message", "two"}},
  };
  for (Json op : ops) {
    op["root"] = repo;
    Json refused = call("git.op", op);
    EXPECT_EQ(refused["error"]["kind"], "IO") << refused.dump();
    const std::string message = refused["error"].value("message", "");
    EXPECT_NE(message.find("Unable to create '" + lock + "': File exists."), std::string::npos)
        << op.dump() << message;
    EXPECT_LE(message.size(), 600u) << message;
  }
  std::filesystem::remove(lock);
  Json staged = call("git.op", {{"root", repo}, {"op", "stage"}});
  EXPECT_TRUE(staged.contains("result")) << staged.dump();
}

// A failing hook's reason is its last line, whatever came before it: a
// progress bar of 40 MB redrawn on one line, or a reason too long itself.
TEST_F(HostGit, AFailingHooksLastLineIsShown) {
  const std::string reason(1000, 'r');
  struct Case {
    std::string what, hook, message;
  } cases[] = {
      {"a progress bar, then the reason",
       "yes 'progress 50%' | head -c 40000000 | tr '\\n' '\\r' >&2\necho >&2\n"
       "echo 'hook says no' >&2\nexit 1\n",
       ""},
      {"a reason too long", "echo '" + reason + " the end' >&2\nexit 1\n",
       std::string(600 - 8, 'r') + " the end"},
  };
  for (const auto& c : cases) {
    script(repo + "/.git/hooks/pre-commit", c.hook);
    Json refused = call("git.op", {{"root", repo}, {"op", "commit"}, {"message", "two"}});
    EXPECT_EQ(refused["error"]["kind"], "IO") << c.what << refused.dump().substr(0, 300);
    const std::string message = refused["error"].value("message", "");
    if (c.message.empty()) {
      EXPECT_EQ(message.size(), 600u) << c.what;
      const std::string end = "\nhook says no";
      EXPECT_EQ(message.substr(message.size() - std::min(message.size(), end.size())), end)
          << c.what << message.substr(0, 300);
    } else {
      EXPECT_EQ(message, c.message) << c.what;
    }
  }
}

}  // namespace
}  // namespace korvat::testing
