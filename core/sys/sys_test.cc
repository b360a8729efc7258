/*
 * Checks the error texts, thread starters and whole-buffer I/O that other code builds on, each
 * through real system calls. The thread test uses join to wait for one thread and polling for the
 * detached one.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>

#include "core/sys/error.h"
#include "core/sys/io.h"
#include "core/sys/thread.h"

namespace korvat::sys {
namespace {

TEST(Error, OsTextCarriesTheNumber) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
  EXPECT_EQ(IoError::from_errno(ENOENT).kind, IoKind::NotFound);
  auto custom = IoError::custom(IoKind::InvalidInput, "path has no file name");
  EXPECT_EQ(custom.text(), "path has no file name");
}

TEST(Thread, NamedAndExceptionsStayInside) {
  std::string seen;
  std::thread t = start_thread("a-long-thread-name-here", [&] {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    seen = name;
    // Were this to leave the thread's body, std::terminate would end the test binary.
    throw std::runtime_error("contained");
  });
  t.join();
  // The first 15 bytes of the name: Linux allows 16 with the final NUL.
  EXPECT_EQ(seen, "a-long-thread-n");
  std::atomic<bool> ran{false};
  ASSERT_TRUE(start_detached("detached", [&] { ran = true; }));
  // A detached thread can't be joined, so its flag is polled, for about two seconds at least
  // before giving up.
  for (int i = 0; i < 2000 && !ran; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(ran);
}

TEST(Io, WholeReadsAndWrites) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  ASSERT_TRUE(write_all(p[1], "hello"));
  ::close(p[1]);
  EXPECT_EQ(read_to_end(p[0]).value(), "hello");
  ::close(p[0]);
  auto missing = read_file("/nonexistent/file");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoKind::NotFound);
}

}  // namespace
}  // namespace korvat::sys
