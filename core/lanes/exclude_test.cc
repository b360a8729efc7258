/*
 * Runs ensure_excluded on git folders built in a Scratch tree and checks both its answer and the
 * bytes left on disk. The cases cover what counts as the line being there already, the creation of
 * a missing folder and file, and targets that must be refused with other files left untouched.
 */
#include "core/lanes/exclude.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core/files/test_fixture.h"

namespace korvat::lanes {
namespace {

using files::testing::Scratch;

constexpr std::string_view kLine = ".korvat/";

TEST(EnsureExcluded, ExistingContent) {
  // Where added is false, before and after are equal, since a line that is found means no write.
  // With content foo the appended text has to start with a newline, or the file would read
  // foo.korvat/ as one line.
  struct Case {
    const char* name;
    std::string before;
    bool added;
    std::string after;
  } cases[] = {
      {"line with CRLF counts", "a\r\n.korvat/\r\nb\n", false, "a\r\n.korvat/\r\nb\n"},
      {"last line without newline counts", "x\n.korvat/", false, "x\n.korvat/"},
      {"several trailing CRs count", ".korvat/\r\r\n", false, ".korvat/\r\r\n"},
      {"leading space doesn't", " .korvat/\n", true, " .korvat/\n.korvat/\n"},
      {"no final slash doesn't", ".korvat\n", true, ".korvat\n.korvat/\n"},
      {"other case doesn't", ".KORVAT/\n", true, ".KORVAT/\n.korvat/\n"},
      {"no final newline", "foo", true, "foo\n.korvat/\n"},
      {"empty file", "", true, ".korvat/\n"},
      {"invalid UTF-8 kept byte for byte", "\xff\xfe", true, "\xff\xfe\n.korvat/\n"},
  };
  for (const auto& c : cases) {
    Scratch s;
    s.file("git/info/exclude", c.before);
    auto r = ensure_excluded(s / "git", kLine);
    // Must stop the test on failure, because reading *r from a result that holds an error is
    // undefined.
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(*r, c.added) << c.name;
    EXPECT_EQ(s.read("git/info/exclude"), c.after) << c.name;
  }
}

TEST(EnsureExcluded, CreatesFolderAndFile) {
  Scratch s;
  s.dir("git");
  auto r = ensure_excluded(s / "git", kLine);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(*r);
  EXPECT_EQ(s.read("git/info/exclude"), ".korvat/\n");
  // The second call finds it.
  r = ensure_excluded(s / "git", kLine);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(s.read("git/info/exclude"), ".korvat/\n");
}

TEST(EnsureExcluded, Failures) {
  Scratch s;
  // A git folder that is a file: the path under it can be neither read nor made.
  s.file("plain", "x");
  auto r = ensure_excluded(s / "plain", kLine);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Not a directory (os error 20)");
  EXPECT_EQ(s.read("plain"), "x");

  // A pipe where the file belongs is refused at once instead of waiting on it.
  s.dir("fifo/info");
  // Nothing holds the other end of this pipe, so a blocking open would hang the test.
  ASSERT_EQ(::mkfifo((s / "fifo/info/exclude").c_str(), 0644), 0);
  r = ensure_excluded(s / "fifo", kLine);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "The exclude file isn't a regular file");

  // A link where the file belongs is not followed.
  s.file("elsewhere", "mine\n");
  s.dir("link/info");
  // The target lies outside the folder passed as the git folder; a link that stays inside it is
  // allowed.
  s.link("link/info/exclude", s / "elsewhere");
  r = ensure_excluded(s / "link", kLine);
  ASSERT_FALSE(r);
  EXPECT_EQ(s.read("elsewhere"), "mine\n");

  // Root bypasses permission bits, so mode 0555 would not stop the write.
  if (::geteuid() != 0) {
    s.dir("locked");
    ::chmod((s / "locked").c_str(), 0555);
    // The missing file reads as empty, so the error comes from the next step, creating info in a
    // folder without write permission.
    r = ensure_excluded(s / "locked", kLine);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Permission denied (os error 13)");
    EXPECT_FALSE(s.exists("locked/info"));
  }
}

}  // namespace
}  // namespace korvat::lanes
