/*
 * Exercises the socket helpers against real sockets, with socket files in temporary folders that
 * each test makes for itself. One test follows a connection from listening through a large
 * transfer to duplication; the others cover refused paths and a closed peer.
 */
#include "core/sys/socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "core/sys/io.h"

namespace korvat::sys {
namespace {

class TempFolder {
 public:
  TempFolder() {
    char tmpl[] = "/tmp/korvat-sock-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempFolder() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

bool close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST(UnixSocket, ListenConnectAndSendWhole) {
  TempFolder dir;
  const std::string path = dir.path() + "/s.sock";
  auto listener = listen_unix(path);
  ASSERT_TRUE(listener) << listener.error().text();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(close_on_exec(listener->get()));

  auto conn = connect_unix(path);
  ASSERT_TRUE(conn) << conn.error().text();
  EXPECT_TRUE(close_on_exec(conn->get()));
  // The connect above has already succeeded, since the listener's queue holds it until this
  // accept.
  UniqueFd server(::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(server);
  // Both ends are in this process, so the peer's user is its own; a failed lookup becomes ~0u and
  // doesn't match.
  EXPECT_EQ(peer_uid(server.get()).value_or(~0u), ::geteuid());

  // More than a socket buffer holds, read on the other side meanwhile.
  const std::string big(4 << 20, 'k');
  std::string got;
  // Without a reader running alongside, sending 4 MiB would block once the buffers filled.
  std::thread reader([&] { got = read_to_end(server.get()).value_or(""); });
  EXPECT_TRUE(send_all(conn->get(), big));
  // Closing the sending end gives the reader its end of input; without it the join would hang.
  conn->reset();
  reader.join();
  EXPECT_EQ(got.size(), big.size());

  auto copy = dup_fd(server.get());
  ASSERT_TRUE(copy);
  EXPECT_TRUE(close_on_exec(copy->get()));
}

TEST(UnixSocket, Refusals) {
  TempFolder dir;
  auto missing = connect_unix(dir.path() + "/none.sock");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");
  // The slash and 107 letters make 108 bytes, one past the limit.
  auto long_path = connect_unix("/" + std::string(kMaxSocketPath, 'a'));
  ASSERT_FALSE(long_path);
  EXPECT_EQ(long_path.error().text(), kSocketPathTooLong);
  EXPECT_FALSE(listen_unix("/" + std::string(kMaxSocketPath, 'a')));
  // The longest path that fits is taken.
  std::string longest = dir.path() + "/";
  // Pads to exactly 107 bytes: a 25-byte prefix, say, gets 82 letters.
  longest += std::string(kMaxSocketPath - longest.size(), 'b');
  EXPECT_TRUE(listen_unix(longest)) << longest.size();
}

TEST(UnixSocket, SendToAClosedPeerFailsWithoutASignal) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  UniqueFd a(sv[0]);
  ::close(sv[1]);
  // If SIGPIPE were raised here, its default action would end the test binary.
  auto sent = send_all(a.get(), "x");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind, IoKind::BrokenPipe);
}

}  // namespace
}  // namespace korvat::sys
