// A lane's diff from one git run against what one git run per file gives.
#include "host/lanes_diff.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/text/utf8.h"
#include "host/gitops.h"
#include "host/gitops_parse.h"
#include "host/gitops_test_repo.h"
#include "host/lanes.h"

namespace korvat::lanes {
namespace {

using gitops::testing::git_run;
using gitops::testing::Repo;

std::vector<std::string> nul_split(std::string_view bytes) {
  std::vector<std::string> pieces;
  while (!bytes.empty()) {
    size_t nul = bytes.find('\0');
    pieces.emplace_back(bytes.substr(0, nul));
    bytes = nul == std::string_view::npos ? std::string_view() : bytes.substr(nul + 1);
  }
  return pieces;
}

// The diff as it was made one file at a time: the listing, then a patch
// run per file (paths read literally), then each untracked file against
// the null device.
std::vector<rpc::DiffEntry> per_file_diff(const std::string& top, const std::string& base) {
  const std::vector<std::string> diff = {"--literal-pathspecs", "diff", "--no-ext-diff",
                                         "--no-textconv", "--no-color"};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> args = diff;
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  std::vector<rpc::DiffEntry> out;
  const auto pieces = nul_split(git_run(top, with({"--name-status", "-z", "-M", base})).out);
  for (size_t i = 0; i < pieces.size();) {
    const char letter = pieces[i][0];
    std::optional<std::string> old_path;
    if (letter == 'R' || letter == 'C') old_path = pieces[++i];
    const std::string path = pieces[++i];
    ++i;
    std::vector<std::string> args = with({"-M", base, "--"});
    if (old_path) args.push_back(*old_path);
    args.push_back(path);
    const std::string patch = git_run(top, args).out;
    std::optional<std::string> old_shown;
    if (old_path) old_shown = text::decode_lossy(*old_path);
    out.push_back(
        gitops::parse_patch(text::decode_lossy(path), patch, change_kind(letter), old_shown));
  }
  for (const auto& path :
       nul_split(git_run(top, {"ls-files", "--others", "--exclude-standard", "-z"}).out)) {
    const std::string patch = git_run(top, with({"--no-index", "--", "/dev/null", path})).out;
    out.push_back(gitops::parse_patch(text::decode_lossy(path), patch, rpc::ChangeKind::Untracked,
                                      std::nullopt));
  }
  return out;
}

std::string lines(int from, int to, const std::string& tag) {
  std::string s;
  for (int i = from; i < to; ++i) s += tag + std::to_string(i) + "\n";
  return s;
}

TEST(LaneDiff, OneRunGivesWhatEachFilesOwnRunGave) {
  Repo repo;
  // Names git quotes, names that read as patterns, a name that isn't UTF-8.
  const std::vector<std::string> names = {
      "plain.txt", "sp ace.txt",      "new\nline.txt", "quo\"te.txt", "back\\slash.txt",
      "tab\there", "caf\xC3\xA9.txt", "bad\xFF.txt",   "*",           ":(glob)**",
      "-dash",     "dir/in ner",      "diff --git a b"};
  for (const auto& n : names) repo.write(n, lines(0, 20, n));
  for (int i = 0; i < 300; ++i) repo.write("many/f" + std::to_string(i), lines(0, 5, "m"));
  repo.write("gone.txt", "going\n");
  repo.write("blob.bin", std::string("\0\1\2binary", 9));
  repo.write("mode.sh", "echo\n");
  repo.write("kind", "a file, then a link\n");
  repo.write("old name.txt", lines(0, 50, "r"));
  repo.write("big.txt", lines(0, 10, "b"));
  repo.write("late-nul.txt", std::string(9000, 'x') + "\n");
  repo.commit_all("base");
  const std::string base = gitops::trimmed_stdout(repo.git({"rev-parse", "HEAD"}));

  repo.git({"mv", "old name.txt", "new\"name.txt"});
  repo.commit_all("renamed after the base");
  for (const auto& n : names) repo.write(n, lines(5, 30, n) + "diff --git a/x b/x\n");
  for (int i = 0; i < 300; i += 2) repo.write("many/f" + std::to_string(i), lines(2, 9, "m"));
  std::filesystem::remove(repo.top + "/gone.txt");
  repo.write("blob.bin", std::string("\0\1\3binary", 9));
  ASSERT_EQ(::chmod((repo.top + "/mode.sh").c_str(), 0755), 0);
  std::filesystem::remove(repo.top + "/kind");
  std::filesystem::create_symlink("plain.txt", repo.top + "/kind");
  repo.write("big.txt", lines(0, 120000, "big line "));
  repo.write("late-nul.txt", std::string(9000, 'y') + std::string("\0tail\n", 6));
  repo.write("staged new.txt", "added\n");
  repo.git({"add", "--", "staged new.txt"});
  repo.write("untracked \xFE\n.txt", "u1\nu2\n");
  repo.write("big untracked.txt", lines(0, 90000, "u"));

  auto got = lane_diff(rpc::LaneDiff{repo.top, base});
  ASSERT_TRUE(got) << got.error().message;
  const auto want = per_file_diff(repo.top, base);
  ASSERT_GT(want.size(), 150u + names.size());
  EXPECT_EQ(rpc::write_list(*got), rpc::write_list(want));
  auto find = [&](const std::string& path) -> const rpc::DiffEntry* {
    for (const auto& e : *got)
      if (e.path == path) return &e;
    return nullptr;
  };
  ASSERT_NE(find("big.txt"), nullptr);
  EXPECT_TRUE(find("big.txt")->truncated);
  ASSERT_NE(find("kind"), nullptr);
  EXPECT_EQ(find("kind")->change, rpc::ChangeKind::TypeChanged);
  EXPECT_NE(find("kind")->patch.find("+plain.txt"), std::string::npos);
  ASSERT_NE(find("blob.bin"), nullptr);
  EXPECT_TRUE(find("blob.bin")->binary);
}

// However git's output is cut into reads, the entries come out the same.
TEST(LaneDiff, StreamReadsAlikeInAnyPieces) {
  using namespace std::string_literals;
  const std::string out = ":100644 100644 1 2 M\0a b\0:100644 100644 3 4 R090\0o\0\"q\0\0"s +
                          "diff --git a/a b b/a b\n@@ -1 +1 @@\n-x\n+diff --git a/o b/\"q\n"
                          "diff --git a/o \"b/\\\"q\"\nsimilarity index 90%\nrename from o\n"
                          "rename to \"q\n@@ -1 +1,2 @@\n y\n+z\n";
  DiffStream whole;
  whole.feed(out);
  const auto expected = rpc::write_list(whole.finish());
  ASSERT_EQ(expected.size(), 2u) << expected.dump();
  EXPECT_EQ(expected[0]["additions"], 1);
  EXPECT_EQ(expected[1]["oldPath"], "o");
  EXPECT_EQ(expected[1]["path"], "\"q");
  EXPECT_EQ(expected[1]["additions"], 1);
  for (size_t step : {1u, 2u, 7u, 11u, 12u}) {
    DiffStream pieces;
    for (size_t at = 0; at < out.size(); at += step) {
      pieces.feed(std::string_view(out).substr(at, step));
    }
    EXPECT_EQ(rpc::write_list(pieces.finish()), expected) << "in pieces of " << step;
  }
}

TEST(LaneDiff, HeadersQuotedAsGitQuotesThem) {
  EXPECT_EQ(patch_header("a b", "a b", true), "diff --git a/a b b/a b");
  EXPECT_EQ(patch_header("x", "t\tq\"\\\x7f", true), "diff --git a/x \"b/t\\tq\\\"\\\\\\177\"");
  EXPECT_EQ(patch_header("\xC3\xA9", "\x01", true), "diff --git \"a/\\303\\251\" \"b/\\001\"");
  EXPECT_EQ(patch_header("\xC3\xA9", "e", false), "diff --git a/\xC3\xA9 b/e");
}

}  // namespace
}  // namespace korvat::lanes
