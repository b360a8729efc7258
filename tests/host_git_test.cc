// The git methods at the daemon's socket.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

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
    daemon_ = std::make_unique<DaemonProc>("60", home.path());
    conn_ = std::make_unique<Conn>(daemon_->connect());
  }

  void git(std::vector<std::string> args) {
    sys::RunOptions o;
    o.argv = {"git"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = repo;
    o.env = sys::current_environment();
    std::erase_if(*o.env, [](const auto& kv) { return kv.first == "HOME"; });
    o.env->emplace_back("HOME", home.path());
    o.env->emplace_back("GIT_CONFIG_NOSYSTEM", "1");
    o.deadline = std::chrono::seconds(30);
    auto r = sys::run(o);
    ASSERT_TRUE(r && r->status.code == 0 && !r->status.signaled) << args[0];
  }

  Json call(const std::string& method, const Json& params) {
    conn_->send(request(++id_, method, params.dump()));
    auto line = conn_->line(std::chrono::seconds(30)).value_or("<no answer>");
    return Json::parse(line, nullptr, false);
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

}  // namespace
}  // namespace korvat::testing
