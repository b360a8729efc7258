/*
 * Tests saving and entry handling against real files in a Scratch folder. Most cases go through
 * the overloads taking plain paths, which cover the RootDir ones beneath them, while create_file
 * is called on an open root. The checks look at bytes, permission bits and error texts, and at
 * what must stay untouched after a refusal. Two tests change the process-wide file-creation mask
 * and put it back, and one forks a child that dies during a write.
 */
#include "core/files/write.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "core/crypto/sha256.h"
#include "core/files/beneath.h"
#include "core/files/read.h"
#include "core/files/test_fixture.h"

namespace korvat::files {
namespace {

using testing::Scratch;

// Follows links and drops the file type bits, leaving only the permission bits to compare.
uint32_t mode_of(const std::string& p) {
  struct stat st;
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// The mask belongs to the whole process, so the destructor puts it back even when an ASSERT leaves
// the test early.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t m) : old_(::umask(m)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

mode_t current_umask() {
  // umask can only be read by setting it, so it is zero for a moment and then set back.
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

TEST(CountCrlf, HalfOrMoreCounts) {
  EXPECT_FALSE(count_crlf("a\nb\n"));
  EXPECT_FALSE(count_crlf("a\r\nb\r\nc\nd\ne\n"));  // 2 pairs, 5 feeds
  // 3 pairs in 6 feeds is exactly half, the smallest share that counts.
  EXPECT_TRUE(count_crlf("a\r\nb\r\nc\r\nd\ne\nf\n"));
  EXPECT_TRUE(count_crlf("only\r\n"));
  // There is no line feed here, so a lone CR must not make the text CRLF.
  EXPECT_FALSE(count_crlf("lone\rcr"));
}

TEST(WriteText, SavesKeepBomLineEndsAndMode) {
  Scratch s;
  // Each case saves `text` over a file holding `old_bytes` and expects `want` on disk.
  struct Case {
    std::string old_bytes, text, want;
  };
  std::vector<Case> cases = {
      {"a\r\nb\r\n", "x\ny\n", "x\r\ny\r\n"},
      {"a\r\nb\r\n", "x\r\ny\n", "x\r\ny\r\n"},  // CRLF from the client isn't doubled
      {"a\r\nb\r\n", "lone\rcr\n", "lone\rcr\r\n"},
      {"a\r\nb\r\nc\nd\ne\n", "x\ny\n", "x\ny\n"},  // mostly LF: unchanged
      {"\xEF\xBB\xBFold\n", "new\n", "\xEF\xBB\xBFnew\n"},
      {"\xEF\xBB\xBF"
       "a\r\n",
       "b\n",
       "\xEF\xBB\xBF"
       "b\r\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string name = "f" + std::to_string(n++) + ".txt";
    s.file(name, c.old_bytes);
    // The expected hash is taken over the old bytes as they lie on disk, mark and CRLF included.
    auto r = write_text(s / name, c.text, crypto::sha256_hex(c.old_bytes));
    ASSERT_TRUE(r) << name << ": " << r.error().display();
    EXPECT_EQ(s.read(name), c.want) << name;
    EXPECT_EQ(r->hash, crypto::sha256_hex(c.want));
    EXPECT_EQ(r->hash, read_file(s / name).value().hash);  // what a later read reports
  }
}

TEST(WriteText, PermissionBitsSurviveAnyUmask) {
  Scratch s;
  // With this mask a newly created temporary file would lose its group and other bits, turning
  // 0755 into 0700, unless the save puts them back.
  UmaskGuard guard(077);
  for (uint32_t mode : {0755u, 0644u, 0666u, 0600u}) {
    // Every round starts from "x" again, so that the expected hash below fits.
    s.file("m.sh", "x");
    ::chmod((s / "m.sh").c_str(), mode);
    ASSERT_TRUE(write_text(s / "m.sh", "y", crypto::sha256_hex("x")));
    EXPECT_EQ(mode_of(s / "m.sh"), mode);
  }
}

TEST(WriteText, NewFilesGetTheDefaultMode) {
  Scratch s;
  UmaskGuard guard(022);
  auto r = write_text(s / "new.txt", "a\n", std::nullopt);
  ASSERT_TRUE(r);
  // 0666 without the mask's 022 gives 0644.
  EXPECT_EQ(mode_of(s / "new.txt"), 0644u);
  EXPECT_EQ(s.read("new.txt"), "a\n");  // never a BOM or CRLF
  EXPECT_EQ(r->path, s / "new.txt");
}

TEST(WriteText, RefusalsAndConflicts) {
  Scratch s;
  s.file("notes.md", "v1");
  s.dir("d");
  auto exists = write_text(s / "notes.md", "v2", std::nullopt).error();
  EXPECT_EQ(exists.display(), "notes.md already exists");
  EXPECT_EQ(write_text(s / "notes.md", "v2", "stale").error().kind, FilesError::Kind::Changed);
  // The hash of "V1" is well formed but belongs to other content, unlike the plain word used
  // above.
  EXPECT_EQ(write_text(s / "notes.md", "v2", crypto::sha256_hex("V1")).error().display(),
            "File changed on disk");
  // None of the refused saves may have touched the file.
  EXPECT_EQ(s.read("notes.md"), "v1");
  // A hash for a file that is gone is a conflict, not a request for a new file.
  EXPECT_EQ(write_text(s / "gone.md", "v2", crypto::sha256_hex("v1")).error().kind,
            FilesError::Kind::Changed);
  auto no_parent = write_text(s / "nope/x.md", "v", std::nullopt).error();
  EXPECT_EQ(no_parent.kind, FilesError::Kind::Io);
  EXPECT_EQ(io_kind_text(no_parent.io), "entity not found");
  EXPECT_EQ(write_text(s / "d", "x", std::nullopt).error().display(), "That's a folder");

  // 6 << 20 is 6291456 bytes, over the limit. The size is tested before the hash, so the made-up
  // hash plays no part.
  s.file("big.txt", std::string(6 << 20, 'a'));
  EXPECT_EQ(write_text(s / "big.txt", "x", "whatever").error().display(),
            "This file is larger than 5 MB, so it's read-only");

  s.link("dangling", "nowhere");
  EXPECT_EQ(write_text(s / "dangling", "x", std::nullopt).error().kind, FilesError::Kind::NotFound);

  // Opening a FIFO for reading normally waits for a writer; the save has to refuse it by its type.
  ASSERT_EQ(::mkfifo((s / "pipe").c_str(), 0644), 0);  // must not hang
  EXPECT_EQ(write_text(s / "pipe", "x", "h").error().display(), "That isn't a regular file");
}

TEST(WriteText, ThroughALinkReplacesTheTarget) {
  Scratch s;
  s.file("real.txt", "old");
  s.link("alias.txt", "real.txt");
  // The hash is that of the file behind the link, since the link is resolved before anything is
  // compared.
  auto r = write_text(s / "alias.txt", "new", crypto::sha256_hex("old"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->path, s / "real.txt");
  EXPECT_EQ(s.read("real.txt"), "new");
  struct stat st;
  // lstat looks at the alias itself, which must still be a link and not a copy of the new text.
  ASSERT_EQ(::lstat((s / "alias.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST(Entries, CreateDeleteRename) {
  Scratch s;
  ASSERT_TRUE(create_entry(s / "dir", EntryKind::Dir));
  ASSERT_TRUE(create_entry(s / "dir/f.txt", EntryKind::File));
  EXPECT_EQ(s.read("dir/f.txt"), "");
  EXPECT_EQ(create_entry(s / "dir", EntryKind::Dir).error().display(), "dir already exists");
  s.link("dangling", "nowhere");
  // The link's target is missing, but its name is taken all the same.
  EXPECT_EQ(create_entry(s / "dangling", EntryKind::File).error().kind, FilesError::Kind::Exists);
  // Missing parents are not created on the way, unlike in create_file.
  auto deep = create_entry(s / "a/b", EntryKind::Dir).error();
  EXPECT_EQ(io_kind_text(deep.io), "entity not found");

  s.file("x", "1");
  s.file("y", "2");
  EXPECT_EQ(rename_entry(s / "x", s / "y").error().display(), "y already exists");
  // The refused rename must leave the source in place.
  EXPECT_EQ(s.read("x"), "1");
  EXPECT_EQ(rename_entry(s / "missing", s / "z").error().kind, FilesError::Kind::NotFound);
  ASSERT_TRUE(rename_entry(s / "x", s / "z"));
  EXPECT_EQ(s.read("z"), "1");
  ASSERT_TRUE(rename_entry(s / "dangling", s / "dangling2"));  // links move as links
  EXPECT_TRUE(s.exists("dangling2"));

  EXPECT_EQ(delete_entry(s / "missing").error().kind, FilesError::Kind::NotFound);
  ASSERT_TRUE(delete_entry(s / "dangling2"));
  EXPECT_FALSE(s.exists("dangling2"));
  ASSERT_TRUE(delete_entry(s / "dir"));
  EXPECT_FALSE(s.exists("dir"));
}

TEST(Entries, DeleteNeverFollowsLinks) {
  Scratch s;
  s.file("keep/precious.txt", "p");
  s.file("keep/sub/deeper.txt", "d");
  s.link("to_keep", "keep");
  s.file("tree/a/b/c.txt", "c");
  // The target is relative to tree/a, so it leads out of the tree to the `keep` folder; following
  // it would delete the files checked at the end.
  s.link("tree/a/escape", "../../keep");
  s.link("tree/file_link", "../keep/precious.txt");

  ASSERT_TRUE(delete_entry(s / "to_keep"));  // the link alone
  EXPECT_FALSE(s.exists("to_keep"));
  ASSERT_TRUE(delete_entry(s / "tree"));  // links inside removed as links
  EXPECT_FALSE(s.exists("tree"));
  EXPECT_EQ(s.read("keep/precious.txt"), "p");
  EXPECT_EQ(s.read("keep/sub/deeper.txt"), "d");
}

TEST(CreateFile, AWriteKilledHalfWayLeavesNothingAtTheName) {
  Scratch s;
  auto root = RootDir::open(s.path());
  ASSERT_TRUE(root);
  const std::string bytes(4 << 20, 'x');
  // The signal ends the process that writes, so the write happens in a child and the test itself
  // goes on.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A file-size limit that the write crosses half way, with its signal at
    // the default action: the writer dies in the middle of the write.
    rlimit size{1 << 20, 1 << 20};
    rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::setrlimit(RLIMIT_FSIZE, &size);
    ::signal(SIGXFSZ, SIG_DFL);
    (void)create_file(*root, "notes/big.bin", bytes);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child that got through the write would exit with 0, so this also proves that the limit
  // struck.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
  EXPECT_FALSE(s.exists("notes/big.bin"));

  // The folder "notes" and whatever the dead child left in it must not stand in the way of a
  // second try.
  auto retry = create_file(*root, "notes/big.bin", bytes);
  ASSERT_TRUE(retry) << retry.error().display();
  EXPECT_EQ(s.read("notes/big.bin"), bytes);
  struct stat st;
  ASSERT_EQ(::stat((s / "notes/big.bin").c_str(), &st), 0);
  EXPECT_EQ(*retry, mtime_millis(st));
  // With a mask of 022, for instance, this expects 0644.
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~current_umask());

  // A taken name must be refused with the first content left whole.
  auto again = create_file(*root, "notes/big.bin", "other");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().io.errnum, EEXIST);
  EXPECT_EQ(s.read("notes/big.bin"), bytes);
}

}  // namespace
}  // namespace korvat::files
