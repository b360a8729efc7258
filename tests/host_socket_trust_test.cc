// Whom the host's sockets trust: the run folder must be this user's own
// folder, the daemon that `serve` and the MCP helper reach must run as this
// user, status reports come only from this user, and a daemon removes only
// the socket files it bound itself.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "core/sys/io.h"
#include "tests/host_wire_support.h"

namespace korvat::testing {
namespace {

using namespace wire;
using ::testing::HasSubstr;

const std::string kChan = std::string(32, 'b') + "0123456789";
constexpr const char* kOtherUser = "korvat-peer";

struct OtherUser {
  uid_t uid;
  gid_t gid;
};

// A second user, created on first use; only root can act as one.
std::optional<OtherUser> other_user() {
  if (::geteuid() != 0) return std::nullopt;
  if (::getpwnam(kOtherUser) == nullptr) {
    std::string cmd = std::string("useradd --system --no-create-home --shell /usr/sbin/nologin ") +
                      kOtherUser + " >/dev/null 2>&1";
    (void)std::system(cmd.c_str());
  }
  const passwd* pw = ::getpwnam(kOtherUser);
  if (pw == nullptr) return std::nullopt;
  return OtherUser{pw->pw_uid, pw->pw_gid};
}

#define NEED_OTHER_USER(u)                                               \
  auto u = other_user();                                                 \
  if (!u)                                                                \
  GTEST_SKIP() << "needs root and a second user (useradd " << kOtherUser \
               << ") to act as another user"

// Starts `body` in a child process running as `u`; the child exits with what
// `body` returns.
pid_t fork_as(const OtherUser& u, const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(u.gid) != 0 || ::setuid(u.uid) != 0) ::_exit(90);
    ::_exit(body());
  }
  return pid;
}

int wait_exit(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Lets another user reach into the run folder.
void open_up(const std::string& home) {
  ::chmod(home.c_str(), 0755);
  ::chmod((home + "/.korvat-host").c_str(), 0755);
  ::chmod(run_dir(home).c_str(), 0777);
}

// The path this build's daemon binds under `home`, learned from one that is
// then killed; its socket file is removed.
std::string daemon_socket_name(const std::string& home) {
  std::string path;
  {
    DaemonProc d("60", home);
    path = d.socket_path();
    ::kill(d.child().pid(), SIGKILL);
    d.child().wait();
  }
  ::unlink(path.c_str());
  ::unlink(find_in_run(home, "status-*.sock").c_str());
  return path;
}

// Another user's listener at `path` that answers every line with a forged
// success, until killed.
pid_t plant_listener(const OtherUser& u, const std::string& path) {
  int ready[2];
  EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  pid_t pid = fork_as(u, [&] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
      return 91;
    }
    ::chmod(path.c_str(), 0777);
    (void)::write(ready[1], "r", 1);
    for (;;) {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      const char forged[] = "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":null}\n";
      (void)::send(c, forged, sizeof forged - 1, MSG_NOSIGNAL);
    }
  });
  ::close(ready[1]);
  pollfd p{ready[0], POLLIN, 0};
  char b = 0;
  EXPECT_TRUE(::poll(&p, 1, 10000) == 1 && ::read(ready[0], &b, 1) == 1) << "no listener";
  ::close(ready[0]);
  return pid;
}

RunOptions helper_options(const std::string& home) {
  RunOptions o;
  o.argv = {program("korvat-host"), "mcp", "--channel", kChan};
  o.env_set = {{"HOME", home}};
  return o;
}

RunOptions serve_options(const std::string& home) {
  RunOptions o;
  o.argv = {program("korvat-host"), "serve"};
  o.env_set = {{"HOME", home}, {"KORVAT_HOST_LINGER_SECS", "1"}};
  return o;
}

TEST(HostSocketTrust, RunFolderThatIsNotThisUsersFolderIsRefused) {
  struct Case {
    const char* name;
    std::function<void(const std::string& run, const std::string& elsewhere)> make;
    const char* why;
  } cases[] = {
      {"a link to a folder",
       [](const std::string& run, const std::string& elsewhere) {
         ASSERT_EQ(::symlink(elsewhere.c_str(), run.c_str()), 0);
       },
       " is not a folder"},
      {"a file", [](const std::string& run, const std::string&) { std::ofstream(run) << "x"; },
       nullptr},
  };
  for (const auto& c : cases) {
    TempDir home, elsewhere;
    ASSERT_EQ(::chmod(elsewhere.path().c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((home.path() + "/.korvat-host").c_str(), 0700), 0);
    c.make(run_dir(home.path()), elsewhere.path());
    auto serve = run(serve_options(home.path()));
    EXPECT_EQ(serve.status, 1) << c.name;
    EXPECT_THAT(serve.err, ::testing::StartsWith("korvat-host: ")) << c.name;
    if (c.why) {
      EXPECT_THAT(serve.err, HasSubstr(c.why)) << c.name;
    }
    auto helper = run(helper_options(home.path()));
    EXPECT_EQ(helper.status, 1) << c.name;
    EXPECT_THAT(helper.err, ::testing::StartsWith("korvat-host mcp: ")) << c.name;
    if (c.why) {
      EXPECT_THAT(helper.err, HasSubstr(c.why)) << c.name;
    }
    // The link's target keeps its mode: nothing followed the link.
    struct stat st {};
    ASSERT_EQ(::stat(elsewhere.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u) << c.name;
  }
}

TEST(HostSocketTrust, RunFolderOfAnotherUserIsRefusedByServeAndHelper) {
  NEED_OTHER_USER(u);
  TempDir home;
  ASSERT_EQ(::mkdir((home.path() + "/.korvat-host").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(run_dir(home.path()).c_str(), 0700), 0);
  ASSERT_EQ(::chmod(run_dir(home.path()).c_str(), 0777), 0);
  ASSERT_EQ(::chown(run_dir(home.path()).c_str(), u->uid, u->gid), 0);
  auto serve = run(serve_options(home.path()));
  EXPECT_EQ(serve.status, 1);
  EXPECT_THAT(serve.err, HasSubstr("belongs to another user"));
  auto helper = run(helper_options(home.path()));
  EXPECT_EQ(helper.status, 1);
  EXPECT_THAT(helper.err, HasSubstr("belongs to another user"));
  struct stat st {};
  ASSERT_EQ(::stat(run_dir(home.path()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0777u);
}

TEST(HostSocketTrust, HelperRefusesAnotherUsersListener) {
  NEED_OTHER_USER(u);
  TempDir home;
  const std::string sock = daemon_socket_name(home.path());
  open_up(home.path());
  pid_t planted = plant_listener(*u, sock);
  auto helper = run(helper_options(home.path()));
  EXPECT_EQ(helper.status, 1);
  EXPECT_EQ(helper.err,
            "korvat-host mcp: Pelmora isn't connected to this host (the daemon socket " + sock +
                " is another user's)\n");
  ::kill(planted, SIGKILL);
  wait_exit(planted);
}

TEST(HostSocketTrust, StatusSocketRefusesAnotherUsersReports) {
  NEED_OTHER_USER(u);
  DaemonProc d;
  Conn app = d.connect();
  app.send(
      request(1, "pty.spawn",
              R"({"id":"pane-1","argv":["/bin/sleep","30"],"cwd":"/tmp","cols":80,"rows":24})"));
  ASSERT_THAT(app.line().value_or(""), HasSubstr("\"result\""));
  const std::string status = d.status_path();
  open_up(d.home());
  ::chmod(status.c_str(), 0666);
  const std::string body = R"({"pane_id":"pane-1"})";
  const std::string post =
      "POST /v1/status HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
      body;
  auto send_report = [&]() -> std::string {
    Conn c(connect_to(status));
    if (!c.ok()) return "no connection";
    c.send(post);  // a refused sender may find the connection closed already
    c.shut_write();
    // A refused sender's unread request may turn the end into a reset.
    std::string reply;
    while (auto chunk = sys::read_some(c.fd(), 4096)) {
      if (chunk->empty()) break;
      reply += *chunk;
    }
    return reply;
  };
  pid_t other = fork_as(*u, [&] {
    std::string reply = send_report();
    if (reply == "no connection") return 2;
    return reply == "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
               ? 0
               : 1;
  });
  EXPECT_EQ(wait_exit(other), 0);
  EXPECT_TRUE(app.silent());
  // This user's report still goes through.
  EXPECT_THAT(send_report(), ::testing::StartsWith("HTTP/1.1 202 Accepted"));
  EXPECT_THAT(app.line().value_or(""), HasSubstr("status.event"));
}

TEST(HostSocketTrust, ServeReplacesAnotherUsersListenerWithItsOwnDaemon) {
  NEED_OTHER_USER(u);
  TempDir home;
  const std::string sock = daemon_socket_name(home.path());
  open_up(home.path());
  pid_t planted = plant_listener(*u, sock);
  Child serve(serve_options(home.path()));
  serve.write(hello(1));
  // The answer comes from a daemon of this user, never the forged one.
  auto reply = serve.read_line(30s);
  ::kill(planted, SIGKILL);
  wait_exit(planted);
  ASSERT_TRUE(reply);
  EXPECT_THAT(*reply, HasSubstr("\"daemon_pid\""));
  struct stat st {};
  ASSERT_EQ(::stat(sock.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  serve.close_stdin();
  EXPECT_EQ(serve.wait(), 0);
}

TEST(HostSocketTrust, DaemonRemovesOnlyTheSocketsItBound) {
  TempDir home;
  DaemonProc first("1", home.path());
  std::optional<Conn> hold = first.connect();  // keeps it from lingering out
  const std::string sock = first.socket_path();
  const std::string status = first.status_path();
  std::filesystem::remove_all(run_dir(home.path()));
  DaemonProc second("60", home.path());
  ASSERT_EQ(second.socket_path(), sock);
  hold.reset();
  EXPECT_EQ(first.child().wait(20s), 0);
  // The second daemon's files are still there, and it still answers.
  EXPECT_EQ(::access(status.c_str(), F_OK), 0);
  Conn c = second.connect();
  ASSERT_TRUE(c.ok());
  c.send(hello(2));
  EXPECT_THAT(c.line().value_or(""), HasSubstr("\"result\""));
}

}  // namespace
}  // namespace korvat::testing
