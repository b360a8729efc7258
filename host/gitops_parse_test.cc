/*
 * Checks the readers of git's output against captured fixtures and against hand-written bytes. The
 * fixtures tie the expectations to what git really prints, while the inline texts cover short,
 * malformed and oversized records. Tables of cases hold the input next to the expected result, and
 * expect_entries compares status lists in order. Failure messages carry the file name or the
 * input, which tells the cases of a table apart.
 */
#include "host/gitops_parse.h"

#include <gtest/gtest.h>

#include "core/sys/io.h"
#include "tests/support/process.h"

namespace korvat::gitops {
namespace {

using rpc::BranchEntry;
using rpc::ChangeKind;
using rpc::StatusEntry;

// git's own output, captured by tests/fixtures/git/capture.sh.
std::string fixture(const std::string& name) {
  auto bytes = sys::read_file(korvat::testing::source_path("tests/fixtures/git/" + name));
  // A missing fixture is reported by name and then read as empty, so the test goes on and its
  // comparisons may fail as well.
  EXPECT_TRUE(bytes.has_value()) << name;
  return bytes.value_or("");
}

// The old path comes last here, unlike in StatusEntry, so that entries without one can leave it
// out.
StatusEntry entry(ChangeKind k, std::string path, std::optional<std::string> old = {}) {
  return StatusEntry{k, std::move(old), std::move(path)};
}

void expect_entries(const std::vector<StatusEntry>& got, const std::vector<StatusEntry>& want,
                    const std::string& what) {
  // The loop indexes both lists, so the sizes must agree first. A mismatch ends this helper only,
  // and the calling test goes on with its next check.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].path, want[i].path) << what << " #" << i;
    EXPECT_EQ(got[i].change, want[i].change) << what << " " << want[i].path;
    EXPECT_EQ(got[i].old_path, want[i].old_path) << what << " " << want[i].path;
  }
}

// Written as UTF-8 bytes, so the comparison doesn't depend on how this source is encoded. The
// status output is NUL-separated, and git doesn't quote such names there.
const std::string kCafe = "caf\xC3\xA9.txt";

// The expected lists keep git's order, with tracked changes ahead of untracked files.
// "\xEF\xBF\xBD" in an expected path is the replacement character, standing where the file name
// had a byte that isn't UTF-8.
TEST(GitStatusParse, RealRepositories) {
  struct Case {
    std::string file;
    // No branch means a detached HEAD. An unborn branch still has its name and is told apart by
    // no_commits.
    std::optional<std::string> branch, upstream;
    uint32_t ahead, behind;
    bool no_commits;
    // A path can be in both lists: staged.txt was added to the index and then changed again, so it
    // is Added in one and Modified in the other.
    std::vector<StatusEntry> staged, unstaged;
  } cases[] = {
      {"status_unborn.bin",
       "main",
       std::nullopt,
       0,
       0,
       true,
       {entry(ChangeKind::Added, "staged.txt")},
       {entry(ChangeKind::Modified, "staged.txt"), entry(ChangeKind::Untracked, "untracked.txt")}},
      {"status_mixed.bin",
       "main",
       std::nullopt,
       0,
       0,
       false,
       {entry(ChangeKind::Modified, kCafe), entry(ChangeKind::Deleted, "gone.txt"),
        entry(ChangeKind::Renamed, "new.txt", "old.txt")},
       {entry(ChangeKind::TypeChanged, "link"), entry(ChangeKind::Modified, "with space.txt"),
        entry(ChangeKind::Untracked, "bad\xEF\xBF\xBD.txt"),
        entry(ChangeKind::Untracked, "new dir/deep/n 1.txt"),
        entry(ChangeKind::Untracked, "new dir/m.txt")}},
      {"status_detached.bin",
       std::nullopt,
       std::nullopt,
       0,
       0,
       false,
       {entry(ChangeKind::Added, "blob.bin"), entry(ChangeKind::Modified, kCafe),
        entry(ChangeKind::Deleted, "gone.txt"), entry(ChangeKind::Renamed, "new.txt", "old.txt")},
       {entry(ChangeKind::TypeChanged, "link"), entry(ChangeKind::Modified, "with space.txt"),
        entry(ChangeKind::Untracked, "bad\xEF\xBF\xBD.txt"),
        entry(ChangeKind::Untracked, "new dir/deep/n 1.txt"),
        entry(ChangeKind::Untracked, "new dir/m.txt")}},
      {"status_tracking.bin", "main", "origin/main", 2, 1, false, {}, {}},
      {"status_conflict.bin",
       "main",
       "origin/main",
       2,
       1,
       false,
       {},
       {entry(ChangeKind::Conflicted, "c.txt")}},
  };
  for (const auto& c : cases) {
    auto s = parse_status(fixture(c.file));
    EXPECT_EQ(s.branch, c.branch) << c.file;
    EXPECT_EQ(s.upstream, c.upstream) << c.file;
    EXPECT_EQ(s.ahead, c.ahead) << c.file;
    EXPECT_EQ(s.behind, c.behind) << c.file;
    EXPECT_EQ(s.no_commits, c.no_commits) << c.file;
    expect_entries(s.staged, c.staged, c.file + " staged");
    expect_entries(s.unstaged, c.unstaged, c.file + " unstaged");
  }
}

TEST(GitStatusParse, OddRecordsNeverFail) {
  using namespace std::string_literals;
  struct Case {
    // The inputs need the s suffix: a plain literal would end at its first NUL and lose the
    // records after it.
    std::string bytes;
    // "+x" has no digits and 4294967296 is one over the 32-bit range, so both read as 0, while
    // 4294967295 still fits. In "++7" the first plus is the sign and the second is allowed before
    // the number; "junk" has no sign and is skipped.
    uint32_t ahead, behind;
    // In the case of short records, "1 M." gives an entry with an empty path and the bare "1"
    // gives none. "u UU", "?" and "?\xFFname" give the three unstaged entries with empty paths, in
    // that order, and the ignored file and "#nospace" leave no trace.
    std::vector<StatusEntry> staged, unstaged;
  } cases[] = {
      {"# branch.ab +x -4294967296\0"s, 0, 0, {}, {}},
      {"# branch.ab ++7 -+3 junk\0"s, 7, 3, {}, {}},
      {"# branch.ab +4294967295 -0\0"s, 4294967295u, 0, {}, {}},
      // Short records: missing fields read as empty, XY ".." when absent.
      {"1 M.\0"
       "1\0"
       "u UU\0"
       "?\0"
       "! ignored.txt\0"
       "#nospace\0"
       // Without its space the path is missing too, and no character is
       // split (the invalid byte reads as a three-byte replacement).
       "?\xFFname\0"
       "? with space\0"s,
       0,
       0,
       {entry(ChangeKind::Modified, "")},
       {entry(ChangeKind::Conflicted, ""), entry(ChangeKind::Untracked, ""),
        entry(ChangeKind::Untracked, ""), entry(ChangeKind::Untracked, "with space")}},
      // A rename at the very end has no path before it; a copy is an addition.
      {"2 C. N... 1 1 1 h h C50 copy\0"
       "src\0"
       "2 R. N... 1 1 1 h h R90 last\0"s,
       0,
       0,
       {entry(ChangeKind::Added, "copy"), entry(ChangeKind::Renamed, "last")},
       {}},
      // An unstaged rename never carries the old path.
      {"2 .R N... 1 1 1 h h R90 to\0"
       "from\0"s,
       0,
       0,
       {},
       {entry(ChangeKind::Renamed, "to")}},
  };
  for (const auto& c : cases) {
    auto s = parse_status(c.bytes);
    EXPECT_EQ(s.ahead, c.ahead) << c.bytes;
    EXPECT_EQ(s.behind, c.behind) << c.bytes;
    // For the rename that ends its input, this also checks that the old path is unset and not an
    // empty text.
    expect_entries(s.staged, c.staged, c.bytes);
    expect_entries(s.unstaged, c.unstaged, c.bytes);
  }
}

TEST(GitBranchParse, LocalsThenRemoteOnlyBranches) {
  auto b = parse_branches(fixture("branches.txt"));
  // Fatal, because the lines below index up to b[3].
  ASSERT_EQ(b.size(), 4u);
  // main tracks origin/main; topic has no upstream; origin/main, origin/HEAD
  // are covered, origin/feature and origin/other are listed.
  EXPECT_EQ(b[0].name, "main");
  EXPECT_TRUE(b[0].current);
  EXPECT_FALSE(b[0].remote);
  EXPECT_EQ(b[0].upstream, "origin/main");
  EXPECT_EQ(b[0].ahead, 2u);
  EXPECT_EQ(b[0].behind, 1u);
  EXPECT_EQ(b[1].name, "topic");
  EXPECT_FALSE(b[1].current);
  // An upstream field that is empty in the listing must read as no upstream, not as an empty name.
  EXPECT_EQ(b[1].upstream, std::nullopt);
  EXPECT_EQ(b[2].name, "origin/feature");
  EXPECT_EQ(b[3].name, "origin/other");
  // Branches known only from a remote carry no current mark and no upstream.
  for (size_t i = 2; i < 4; ++i) {
    EXPECT_TRUE(b[i].remote);
    EXPECT_FALSE(b[i].current);
    EXPECT_EQ(b[i].upstream, std::nullopt);
  }
  // A remote branch named like a local branch without upstream is covered too.
  using namespace std::string_literals;
  // Traced through: the "\r" goes with the line end, leaving the tracking text empty; "up/feature"
  // is compared as "feature" and matches the local branch; "bad" has a single field and is
  // skipped. One entry is left.
  auto c = parse_branches("refs/heads/feature\0 \0\0\r\nrefs/remotes/up/feature\0 \0\0\nbad\n"s);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].name, "feature");
}

TEST(GitBranchParse, TrackCounts) {
  struct Case {
    // The table covers more than git's own form: white space around pieces and numbers is trimmed,
    // one plus before the number is accepted, and a count that isn't a number or doesn't fit 32
    // bits reads as 0 without disturbing the other one.
    std::string track;
    uint32_t ahead, behind;
  } cases[] = {
      {"ahead 3", 3, 0},
      {"behind 2", 0, 2},
      {"ahead 1, behind 5", 1, 5},
      {"gone", 0, 0},
      {"", 0, 0},
      {"ahead x, behind +4", 0, 4},
      {" ahead  9 ,behind 1", 9, 1},
      {"ahead 99999999999", 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(track_count(c.track, "ahead "), c.ahead) << c.track;
    EXPECT_EQ(track_count(c.track, "behind "), c.behind) << c.track;
  }
}

TEST(GitPatchParse, RealPatches) {
  struct Case {
    std::string file;
    // The untracked patch appears twice to show the effect: its headers alone say Added, but a
    // given Untracked wins. The deleted patch with a given Modified shows the same against a
    // different header.
    std::optional<ChangeKind> given;
    ChangeKind change;
    uint32_t additions, deletions;
    bool binary;
  } cases[] = {
      {"patch_modified.txt", std::nullopt, ChangeKind::Modified, 4, 1, false},
      {"patch_renamed.txt", std::nullopt, ChangeKind::Renamed, 1, 0, false},
      {"patch_deleted.txt", std::nullopt, ChangeKind::Deleted, 0, 1, false},
      {"patch_untracked.txt", std::nullopt, ChangeKind::Added, 1, 0, false},
      {"patch_untracked.txt", ChangeKind::Untracked, ChangeKind::Untracked, 1, 0, false},
      {"patch_binary.txt", std::nullopt, ChangeKind::Added, 0, 0, true},
      {"patch_deleted.txt", ChangeKind::Modified, ChangeKind::Modified, 0, 1, false},
  };
  for (const auto& c : cases) {
    const std::string bytes = fixture(c.file);
    // The old path is handed through as given, whatever kind the patch turns out to be.
    auto d = parse_patch("p", bytes, c.given, "o");
    EXPECT_EQ(d.path, "p");
    EXPECT_EQ(d.old_path, "o");
    EXPECT_EQ(d.change, c.change) << c.file;
    EXPECT_EQ(d.additions, c.additions) << c.file;
    EXPECT_EQ(d.deletions, c.deletions) << c.file;
    EXPECT_EQ(d.binary, c.binary) << c.file;
    // Below the cap the text comes back unchanged, byte for byte; a binary patch keeps none.
    EXPECT_EQ(d.patch, c.binary ? "" : bytes) << c.file;
    EXPECT_FALSE(d.truncated);
  }
  // With no headers and no given kind, the result falls back to Modified.
  auto none = parse_patch("p", "", std::nullopt, std::nullopt);
  EXPECT_EQ(none.change, ChangeKind::Modified);
  EXPECT_EQ(none.patch, "");
}

TEST(GitPatchParse, LongPatchIsCutAndCountedUpToTheCut) {
  std::string patch = "diff --git a/f b/f\n--- a/f\n+++ b/f\n@@ -1 +1 @@\n";
  const std::string line = "+" + std::string(98, 'x') + "\n";  // 100 bytes
  while (patch.size() < 600 * 1024) patch += line;
  // A two-byte character split by the cut becomes U+FFFD.
  std::string split = patch.substr(0, kPatchCap - 1) + "\xC3\xA9" + patch.substr(kPatchCap - 1);
  auto d = parse_patch("f", split, std::nullopt, std::nullopt);
  EXPECT_TRUE(d.truncated);
  // The first byte of the split character is the last one inside the cap and its second byte is
  // cut off. The lone byte becomes a three-byte replacement, so the text ends up at 524290 bytes,
  // two more than the cap.
  EXPECT_EQ(d.patch.size(), kPatchCap - 1 + 3);
  EXPECT_EQ(d.patch.substr(d.patch.size() - 3), "\xEF\xBF\xBD");
  const size_t header = 46;
  // 5242 whole lines of 100 bytes fit before the cut. The line the cut falls in still starts with
  // "+", so it counts too and makes 5243.
  EXPECT_EQ(d.additions, (kPatchCap - 1 - header) / 100 + 1);
  // The "--- a/f" header comes before the first "@@" and must not count as a deletion.
  EXPECT_EQ(d.deletions, 0u);
}

}  // namespace
}  // namespace korvat::gitops
