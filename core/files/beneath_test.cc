/*
 * Checks that paths opened beneath a root reach what lies inside it and fail with the right error
 * otherwise. A fixture builds a folder "ws" with links that stay inside, leave for a sibling
 * "outside", loop or dangle. Helpers reduce the results of RootDir::open and detail::open_by_walk
 * to one comparable Outcome, so a single table of expectations serves both. The last test takes a
 * plain file as the root.
 */
#include "core/files/beneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "core/files/test_fixture.h"
#include "core/sys/io.h"

namespace korvat::files {
namespace {

using testing::Scratch;

// What opening a path beneath the root gives: the file's content, or the
// errno of the refusal (EXDEV for a step out of the root).
struct Outcome {
  std::string content;
  // 0 means the open succeeded; -1 stands for an error that carries no errno to compare.
  int err = 0;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << "{\"" << o.content << "\", errno " << o.err << "}";
}

Outcome read_through(sys::IoResult<sys::UniqueFd> fd) {
  if (!fd) return {"", fd.error().errnum};
  auto bytes = sys::read_to_end(fd->get());
  return {bytes.value_or("<unreadable>"), 0};
}

Outcome by_root(const RootDir& root, const std::string& rel) {
  auto fd = root.open(rel, O_RDONLY);
  if (fd) return read_through(std::move(*fd));
  const FilesError& e = fd.error();
  // The walk reports a step out of the root as EXDEV, while RootDir::open turns that into a path
  // error; mapping it back lets both meet the same expected value.
  if (e.kind == FilesError::Kind::Path && e.path == PathError::outside()) return {"", EXDEV};
  return {"", e.kind == FilesError::Kind::Io ? e.io.errnum : -1};
}

class Beneath : public ::testing::Test {
 protected:
  void SetUp() override {
    s.file("ws/d/f.txt", "inside");
    s.file("ws/d/sub/g.txt", "deeper");
    s.file("outside/f.txt", "OUTSIDE");
    s.link("ws/rel_in", "d");
    s.link("ws/abs_in", s / "ws/d");
    // For "d/up/g.txt" the walk replaces "up" with "..", "d", "sub": ".." steps back from d to ws,
    // and the rest leads down to the deeper file.
    s.link("ws/d/up", "../d/sub");
    s.link("ws/rel_out", "../outside");
    s.link("ws/abs_out", s / "outside");
    s.link("ws/d/sneaky", "../../outside/f.txt");
    // As written, the target starts with the root's own path, but the two ".." after d climb out
    // of ws, so comparing prefixes alone would not catch it.
    s.link("ws/abs_dotdot", s / "ws/d/../../outside");
    s.link("ws/loop", "loop");
    s.link("ws/dangling", "nowhere");
    auto r = RootDir::open(s / "ws");
    ASSERT_TRUE(r);
    root.emplace(std::move(*r));
  }

  Scratch s;
  std::optional<RootDir> root;
};

TEST_F(Beneath, LinksStayingInsideWorkAndEveryWayOutIsRefused) {
  const Outcome in{"inside", 0};
  const Outcome out{"", EXDEV};
  const struct {
    std::string rel;
    Outcome want;
  } cases[] = {
      {"d/f.txt", in},
      {"rel_in/f.txt", in},
      {"abs_in/f.txt", in},  // absolute, but naming a place under the root
      {"d/up/g.txt", {"deeper", 0}},
      {"d/sub/../f.txt", in},
      {"rel_in/../d/f.txt", in},
      {"rel_out/f.txt", out},
      {"abs_out/f.txt", out},
      {"d/sneaky", out},
      {"abs_dotdot/f.txt", out},
      {"../outside/f.txt", out},
      {"d/../../outside/f.txt", out},
      {"loop", {"", ELOOP}},
      {"dangling", {"", ENOENT}},
      {"d/missing", {"", ENOENT}},
      {"d/f.txt/x", {"", ENOTDIR}},
  };
  for (const auto& c : cases) {
    // RootDir::open turns to the walk just when openat2 is missing or gives EXDEV or EAGAIN, so
    // the walk is also called directly to cover every row.
    EXPECT_EQ(by_root(*root, c.rel), c.want) << c.rel;
    // The walk that stands in where the system lacks openat2 agrees.
    EXPECT_EQ(read_through(detail::open_by_walk(root->fd(), root->path(), c.rel, O_RDONLY)), c.want)
        << "walk: " << c.rel;
  }
}

TEST_F(Beneath, ALastLinkIsNotFollowedWhenAskedNotTo) {
  // rel_out points outside, yet it must behave like the other two: a link that is not followed
  // does not leave the root.
  for (const std::string rel : {"rel_in", "abs_in", "rel_out"}) {
    auto by_walk = [&](int flags) {
      auto fd = detail::open_by_walk(root->fd(), root->path(), rel, flags);
      return fd ? 0 : fd.error().errnum;
    };
    auto by_root = [&](int flags) {
      auto fd = root->open(rel, flags);
      return fd ? 0 : fd.error().io.errnum;
    };
    for (int flags : {O_RDONLY | O_NOFOLLOW, O_PATH | O_NOFOLLOW | O_DIRECTORY}) {
      // O_PATH could open the link itself, but a link is not the folder O_DIRECTORY asks for;
      // without O_PATH, a last link is refused with ELOOP.
      int want = flags & O_PATH ? ENOTDIR : ELOOP;
      EXPECT_EQ(by_walk(flags), want) << rel;
      EXPECT_EQ(by_root(flags), want) << rel;
    }
    EXPECT_EQ(by_walk(O_PATH | O_NOFOLLOW), 0) << rel;
    EXPECT_EQ(by_root(O_PATH | O_NOFOLLOW), 0) << rel;
  }
}

TEST_F(Beneath, TheRootItselfAndParents) {
  auto top = root->open("", O_PATH | O_DIRECTORY);
  ASSERT_TRUE(top);
  struct stat a, b;
  ASSERT_EQ(::fstat(top->get(), &a), 0);
  ASSERT_EQ(::stat(root->path().c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);

  auto e = root->parent("d/sub/g.txt");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->name, "g.txt");
  EXPECT_EQ(::fstatat(e->dir.get(), "g.txt", &a, 0), 0);
  // The last name is never followed: a link there stays a link.
  auto l = root->parent("rel_out");
  ASSERT_TRUE(l);
  EXPECT_EQ(::fstatat(l->dir.get(), "rel_out", &a, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_TRUE(S_ISLNK(a.st_mode));
  // The folder part "rel_out/" is followed, unlike a last name, and that link leaves the root.
  auto escape = root->parent("rel_out/f.txt");
  ASSERT_FALSE(escape);
  EXPECT_EQ(escape.error().display(), "that path is outside the folder");

  EXPECT_EQ(root->relative(s / "ws/d/f.txt"), "d/f.txt");
  EXPECT_EQ(root->relative(s / "ws"), "");
  EXPECT_EQ(root->absolute("d"), s / "ws/d");
}

TEST_F(Beneath, MakeFoldersCreatesTheChainButNeverOutside) {
  ASSERT_TRUE(root->make_folders("new/deeper/still"));
  EXPECT_TRUE(s.exists("ws/new/deeper/still"));
  ASSERT_TRUE(root->make_folders("new/deeper"));  // existing is fine
  // mkdirat finds "rel_out" already there and its EEXIST is accepted; opening it is then refused,
  // so "made" is never attempted.
  auto out = root->make_folders("rel_out/made");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, FilesError::Kind::Path);
  EXPECT_FALSE(s.exists("outside/made"));
}

}  // namespace
}  // namespace korvat::files

namespace korvat::files {
namespace {

TEST(BeneathAFileRoot, OpensAsItselfAndHoldsNothing) {
  Scratch s;
  s.file("notes.txt", "the root itself");
  auto folder_only = RootDir::open(s / "notes.txt");
  ASSERT_FALSE(folder_only);
  EXPECT_EQ(folder_only.error().io.errnum, ENOTDIR);

  auto r = RootDir::open(s / "notes.txt", RootKind::Any);
  ASSERT_TRUE(r);
  // A path of nothing but "." parts means the root itself, and other parts give ENOTDIR.
  // O_NOFOLLOW must be dropped on the way, because the file is reopened through its /proc/self/fd
  // entry, which is a link.
  const struct {
    std::string rel;
    int flags;
    Outcome want;
  } cases[] = {
      {"", O_RDONLY, {"the root itself", 0}},
      {".", O_RDONLY, {"the root itself", 0}},
      {"./.", O_RDONLY | O_NOFOLLOW, {"the root itself", 0}},
      {"", O_RDONLY | O_DIRECTORY, {"", ENOTDIR}},
      {"x", O_RDONLY, {"", ENOTDIR}},
      {"..", O_RDONLY, {"", ENOTDIR}},
      {"./x", O_PATH, {"", ENOTDIR}},
  };
  for (const auto& c : cases) {
    auto fd = r->open(c.rel, c.flags);
    const bool io = !fd && fd.error().kind == FilesError::Kind::Io;
    Outcome got = fd ? read_through(std::move(*fd)) : Outcome{"", io ? fd.error().io.errnum : -1};
    EXPECT_EQ(got, c.want) << "'" << c.rel << "'";
  }
  // A descriptor that only names the file, and one that writes to it.
  auto path_fd = r->open("", O_PATH);
  ASSERT_TRUE(path_fd);
  EXPECT_NE(path_fd->get(), r->fd());
  auto w = r->open("", O_WRONLY | O_APPEND);
  ASSERT_TRUE(w);
  ASSERT_EQ(::write(w->get(), "!", 1), 1);
  EXPECT_EQ(by_root(*r, ""), (Outcome{"the root itself!", 0}));
  // The parent of "x" would be the root opened with O_DIRECTORY, which a file root refuses.
  EXPECT_FALSE(r->parent("x"));

  // A folder opened either way is the same root.
  auto any_folder = RootDir::open(s.path(), RootKind::Any);
  ASSERT_TRUE(any_folder);
  EXPECT_EQ(by_root(*any_folder, "notes.txt"), (Outcome{"the root itself!", 0}));
}

}  // namespace
}  // namespace korvat::files
