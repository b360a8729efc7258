// `pelmora run`, run as a program against a test endpoint.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <regex>

#include "core/crypto/sha256.h"
#include "core/json/reader.h"
#include "engines/testing/endpoint.h"
#include "tests/support/process.h"

extern char** environ;

namespace korvat {
namespace {

using hook::testing::answer;
using hook::testing::Endpoint;
using hook::testing::http_reply;
using testing::RunOptions;
using testing::TempDir;

constexpr char kSecret[] = "pane-secret";
constexpr char kUsage[] = "usage: pelmora run [--] <command>\n";
constexpr char kNotUtf8[] = "pelmora: arguments must be UTF-8 text\n";
constexpr char kNotInPane[] = "pelmora: pelmora run works in agent panes in Pelmora\n";
constexpr char kUnreachable[] = "pelmora: Pelmora isn't running, or this pane can't reach it\n";
constexpr char kExpired[] = "pelmora: this pane's link to Pelmora has expired. Restart the agent\n";

// Wall-clock time in whole milliseconds since the epoch, rounded down: 5 s and 7,900,000 ns give
// 5007. It reads the realtime clock because the result is compared with the `ts` field of requests
// made by another process.
int64_t wall_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

class PelmoraTest : public ::testing::Test {
 protected:
  // The child inherits the test's environment with these three variables replaced, so values from
  // a real pane around the test run can't leak in. Tests adjust the returned options before
  // running them.
  RunOptions options(std::vector<std::string> args, const std::string& url) {
    RunOptions o;
    o.argv = {testing::program("pelmora")};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env_set = {{"KORVAT_PANE_ID", "pane-2"},
                 {"KORVAT_STATUS_SECRET", kSecret},
                 {"KORVAT_STATUS_URL", url}};
    return o;
  }
  std::string socket_path() { return dir_ / "run.sock"; }
  TempDir dir_;
};

// A bad command line must fail before the program contacts anyone. Arguments that are all blank
// count as no command, including U+2003, the three-byte space in the fifth row. The UTF-8 check
// comes before the command is recognised: "\xff" in place of "run" gives the text error, while
// "build" gives the usage line.
TEST_F(PelmoraTest, CommandLineErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
    int status;
  };
  const Case cases[] = {
      {{}, kUsage, 2},
      {{"run"}, kUsage, 2},
      {{"run", "--"}, kUsage, 2},
      {{"run", " ", "\t"}, kUsage, 2},
      {{"run", "--", "", "\xe2\x80\x83"}, kUsage, 2},
      {{"build", "x"}, kUsage, 2},
      {{"Run", "x"}, kUsage, 2},
      {{"run", "ls", "\xff"}, kNotUtf8, 2},
      {{"\xff", "run"}, kNotUtf8, 2},
  };
  auto ep = Endpoint::on_unix(socket_path(), answer(http_reply(200, "")));
  for (const auto& c : cases) {
    auto r = testing::run(options(c.args, ep->url()));
    EXPECT_EQ(r.status, c.status) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // Checked once after the loop, so a connection made by an earlier row fails the test too.
  EXPECT_FALSE(ep->saw_connection());
}

// Each variable is tried missing and then as a lone 0xff byte, which is not valid UTF-8. Both must
// read as being outside a pane, without a connection.
TEST_F(PelmoraTest, OutsideAPaneEnvironment) {
  const char* vars[] = {"KORVAT_PANE_ID", "KORVAT_STATUS_SECRET", "KORVAT_STATUS_URL"};
  auto ep = Endpoint::on_unix(socket_path(), answer(http_reply(200, "")));
  for (const char* var : vars) {
    auto o = options({"run", "ls"}, ep->url());
    o.env_set.erase(var);
    // Erasing the entry from `env_set` just stops the override; the variable could still be
    // inherited from the test's own environment, so it is unset as well.
    o.env_unset = {var};
    auto r = testing::run(o);
    EXPECT_EQ(r.status, 1) << var;
    EXPECT_EQ(r.err, kNotInPane) << var;
    auto bad = options({"run", "ls"}, ep->url());
    bad.env_set[var] = "\xff";
    r = testing::run(bad);
    EXPECT_EQ(r.status, 1) << var;
    EXPECT_EQ(r.err, kNotInPane) << var;
  }
  EXPECT_FALSE(ep->saw_connection());
}

// Splits a recorded request into head and body.
std::pair<std::string, std::string> split(const std::string& req) {
  // The blank line stays with the head, so the head can be compared whole, down to its last CRLF.
  // Without a blank line everything counts as head.
  size_t at = req.find("\r\n\r\n");
  if (at == std::string::npos) return {req, ""};
  return {req.substr(0, at + 4), req.substr(at + 4)};
}

TEST_F(PelmoraTest, SendsTheSignedRunRequest) {
  auto ep = Endpoint::on_unix(
      socket_path(), answer(http_reply(200, R"({"cut":false,"output":"","exit_code":0})")));
  // The program reports its working folder as the system resolves it, so symbolic links in the
  // temporary path are resolved before comparing.
  std::string cwd = std::filesystem::canonical(dir_.path());
  // Taken before the first run and matched by a reading after the last, so both timestamps must
  // fall between the two.
  int64_t before = wall_ms();
  for (int i = 0; i < 2; ++i) {
    // Just the first "--" is the program's own separator. The second belongs to the command, as do
    // the empty argument and the embedded quote, and all must arrive in `argv`.
    auto o = options({"run", "--", "--", "ls", "-la", "", "a\"b"}, ep->url());
    o.cwd = cwd;
    auto r = testing::run(o);
    EXPECT_EQ(r.status, 0) << r.err;
  }
  int64_t after = wall_ms();
  auto reqs = ep->requests();
  ASSERT_EQ(reqs.size(), 2u);
  std::string nonces[2];
  for (int i = 0; i < 2; ++i) {
    auto [head, body] = split(reqs[i]);
    std::smatch m;
    // The pattern fixes the key order and allows no spaces between tokens. Its groups are the
    // folder, the timestamp and a nonce of 32 lowercase hex digits.
    std::regex shape(
        R"re(\{"pane_id":"pane-2","cwd":"([^"]*)","argv":\["--","ls","-la","","a\\"b"\],"ts":(\d+),"nonce":"([0-9a-f]{32})"\})re");
    ASSERT_TRUE(std::regex_match(body, m, shape)) << body;
    EXPECT_EQ(m[1].str(), cwd);
    EXPECT_GE(std::stoll(m[2].str()), before);
    EXPECT_LE(std::stoll(m[2].str()), after);
    nonces[i] = m[3].str();
    // The signature is recomputed over the exact body bytes received, so any change to the body
    // after signing shows here. Comparing the whole head also pins the header order and rules out
    // extra headers.
    EXPECT_EQ(head,
              "POST /v1/run HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
              "x-korvat-signature: sha256=" +
                  crypto::hmac_sha256_hex(kSecret, body) + "\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n");
  }
  // The two runs are otherwise alike, so the nonce has to come out fresh in each process.
  EXPECT_NE(nonces[0], nonces[1]);
}

TEST_F(PelmoraTest, RemovedCurrentFolderIsSentEmpty) {
  auto ep = Endpoint::on_unix(
      socket_path(), answer(http_reply(200, R"({"cut":false,"output":"","exit_code":0})")));
  std::string gone = dir_ / "gone";
  std::filesystem::create_directory(gone);
  // The shell removes its own folder and then becomes pelmora inside it.
  RunOptions o = options({}, ep->url());
  // The word "sh" fills `$0`, so `gone` is `$1` and the program is `$2`. `exec` keeps the same
  // process, and with it the removed folder as its working directory.
  o.argv = {"/bin/sh", "-c", "cd \"$1\" && rmdir \"$1\" && exec \"$2\" run ls",
            "sh",      gone, testing::program("pelmora")};
  auto r = testing::run(o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(split(ep->request()).second.find(R"("cwd":"",)"), std::string::npos) << ep->request();
}

// One server answer and what the program must print and exit with because of it.
struct ReplyCase {
  std::string name;
  std::optional<std::string> reply;  // nullopt: closed without an answer
  std::string out;
  std::string err;
  int status;
};

TEST_F(PelmoraTest, ReplyRows) {
  const std::string big(200000, 'x');
  // A decodable body counts even with HTTP 500, but 401 overrides one. Exit codes pass through the
  // low eight bits of a process status: -1 shows as 255, while 256 would wrap to 0 and look like
  // success, so 1 is expected. A missing exit code or an `error` also gives 1, with the output
  // still printed.
  const ReplyCase cases[] = {
      {"ok", http_reply(200, R"({"cut":false,"output":"hello\n","exit_code":0})"), "hello\n", "",
       0},
      {"exit 3", http_reply(200, R"({"cut":false,"output":"a","exit_code":3})"), "a", "", 3},
      {"500 with a reply", http_reply(500, R"({"cut":false,"output":"b","exit_code":4})"), "b", "",
       4},
      {"cut", http_reply(200, R"({"cut":true,"output":"tail","exit_code":0})"),
       "[\xe2\x80\xa6 earlier output cut]\ntail", "", 0},
      {"error",
       http_reply(200, R"({"cut":false,"output":"o","exit_code":0,"error":"no such lane"})"), "o",
       "pelmora: no such lane\n", 1},
      {"no exit code", http_reply(200, R"({"cut":false,"output":"o"})"), "o", "", 1},
      {"exit 256", http_reply(200, R"({"cut":false,"output":"","exit_code":256})"), "", "", 1},
      {"exit -1", http_reply(200, R"({"cut":false,"output":"","exit_code":-1})"), "", "", 255},
      {"401", http_reply(401, R"({"cut":false,"output":"o","exit_code":0})"), "", kExpired, 1},
      {"undecodable", http_reply(200, "<html>"), "",
       "pelmora: Pelmora refused the request (HTTP 200)\n", 1},
      {"400 empty", http_reply(400, ""), "", "pelmora: Pelmora refused the request (HTTP 400)\n",
       1},
      {"over the cap", http_reply(200, R"({"cut":false,"output":")" + big + R"(","exit_code":0})"),
       "", "pelmora: Pelmora refused the request (HTTP 200)\n", 1},
      {"no status line", std::string("garbage"), "", kUnreachable, 1},
      {"no answer", std::nullopt, "", kUnreachable, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler captures its own copy, so it doesn't refer back to the table row.
    auto reply = c.reply;
    auto ep = Endpoint::on_unix(socket_path(), [reply](const std::string&) { return reply; });
    auto r = testing::run(options({"run", "make"}, ep->url()));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    // One request per run, even when the connection closes unanswered: the command might already
    // have run, and a retry would run it twice.
    EXPECT_EQ(ep->requests().size(), 1u);
    // The endpoint goes before its socket file is unlinked, leaving the path free for the next
    // row, which uses the same one.
    ep.reset();
    ::unlink(socket_path().c_str());
  }
}

// A loopback TCP address works, also with a path after it. A missing socket, a non-loopback
// address, a host name, https and an empty URL must all end in the same message.
TEST_F(PelmoraTest, LoopbackTcpAndUnreachableEndpoints) {
  auto ep =
      Endpoint::on_tcp(answer(http_reply(200, R"({"cut":false,"output":"t","exit_code":7})")));
  auto r = testing::run(options({"run", "x"}, ep->url() + "/base"));
  EXPECT_EQ(r.status, 7);
  EXPECT_EQ(r.out, "t");
  const std::string urls[] = {"unix://" + (dir_ / "none.sock"), "http://10.0.0.1:80",
                              "http://localhost:80", "https://127.0.0.1:1", ""};
  for (const auto& url : urls) {
    auto bad = testing::run(options({"run", "x"}, url));
    EXPECT_EQ(bad.status, 1) << url;
    EXPECT_EQ(bad.err, kUnreachable) << url;
  }
}

// One binary serves several names and chooses by `argv[0]`. Case, leading folders and an extension
// don't matter, but "pelmora-hook" is a different name. With no arguments, the pane command shows
// its usage and exits 2, while the other role exits 0 silently.
TEST_F(PelmoraTest, ChosenByProgramName) {
  const std::pair<std::string, bool> names[] = {
      {"PELMORA", true}, {"/x/pelmora.sh", true}, {"pelmora-hook", false}, {"korvat-hook", false}};
  for (const auto& [name, pane] : names) {
    RunOptions o = options({}, "unix:///nonexistent");
    // `argv[0]` still selects the file to start; `arg0` changes just the name the child sees.
    o.argv[0] = testing::program("korvat-hook");
    o.arg0 = name;
    auto r = testing::run(o);
    EXPECT_EQ(r.status, pane ? 2 : 0) << name;
    EXPECT_EQ(r.err, pane ? kUsage : "") << name;
  }
}

// Spawns pelmora with its standard output on a pipe nobody reads.
int run_with_broken_stdout(const std::vector<std::string>& args,
                           const std::vector<std::string>& env) {
  int p[2];
  // Close-on-exec keeps the original descriptors out of the child. With the read end closed next,
  // no reader remains and a write to the pipe fails.
  if (::pipe2(p, O_CLOEXEC) != 0) return -1;
  ::close(p[0]);
  std::vector<char*> argv, envp;
  // Copies supply the mutable `char*` that `posix_spawn` takes. The pointers lead into these
  // strings, so both vectors must stay unchanged until the spawn.
  std::vector<std::string> a = args, e = env;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : e) envp.push_back(s.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  // An ignored signal stays ignored across exec, and the test process ignores SIGPIPE. Restoring
  // the default means a child that does nothing about the signal would be killed by it, as under a
  // normal shell.
  posix_spawnattr_setsigdefault(&attr, &pipe_only);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(p[1]);
  if (rc != 0) return -1;
  int st = 0;
  ::waitpid(pid, &st, 0);
  // Death by a signal maps to 128 plus its number, so SIGPIPE (13) would show as 141 and can't
  // pass for the reply's 5.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// The reply is marked cut, so both the notice and the output are due on the broken pipe. The
// command's own exit code must still come through.
TEST_F(PelmoraTest, BrokenStandardOutputKeepsTheReplyStatus) {
  auto ep = Endpoint::on_unix(
      socket_path(), answer(http_reply(200, R"({"cut":true,"output":"lots","exit_code":5})")));
  int status =
      run_with_broken_stdout({testing::program("pelmora"), "run", "x"},
                             {"KORVAT_PANE_ID=p", std::string("KORVAT_STATUS_SECRET=") + kSecret,
                              "KORVAT_STATUS_URL=" + ep->url()});
  EXPECT_EQ(status, 5);
}

}  // namespace
}  // namespace korvat
