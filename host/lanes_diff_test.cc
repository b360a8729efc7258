// A lane's diff from one git run against what one git run per file gives.
#include "host/lanes_diff.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "core/sys/io.h"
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

  files::testing::Scratch scratch;
  auto got = lane_diff(rpc::LaneDiff{repo.top, base}, {scratch.path()});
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

// The git found on PATH, before a test puts its own first.
std::string real_git() {
  std::string_view path = ::getenv("PATH") ? ::getenv("PATH") : "/usr/bin";
  while (!path.empty()) {
    const size_t colon = path.find(':');
    const std::string candidate = std::string(path.substr(0, colon)) + "/git";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    path = colon == std::string_view::npos ? std::string_view() : path.substr(colon + 1);
  }
  return "/usr/bin/git";
}

// A "git" first on PATH that notes each run but the lookups (the index it
// was given, "-" for none, and whether it diffed one file against the null
// device) and
// then runs the real one; told to, it fails or stalls a run that has an
// index of its own ("add" or "diff").
class WatchedGit {
 public:
  explicit WatchedGit(const gitops::testing::GitHome& home, const std::string& mode = "")
      : log_(home / "runs.log") {
    home.scratch.file("bin/git",
                      "#!/bin/sh\n"
                      "alone=no; sub=; skip=no\n"
                      "for a in \"$@\"; do [ \"$a\" = --no-index ] && alone=yes; done\n"
                      "for a in \"$@\"; do\n"
                      "  if [ $skip = yes ]; then skip=no; continue; fi\n"
                      "  case \"$a\" in -c) skip=yes;; *) sub=$a; break;; esac\n"
                      "done\n"
                      "case \"$sub\" in rev-parse|config) ;;\n"
                      "  *) echo \"${GIT_INDEX_FILE:--} $alone\" >> '" +
                          log_ +
                          "';;\n"
                          "esac\n"
                          "if [ -n \"$GIT_INDEX_FILE\" ]; then\n"
                          "  for a in \"$@\"; do\n"
                          "    case \"$a\" in add|diff) case '" +
                          mode +
                          "' in\n"
                          "      fail-$a) echo 'fatal: told to fail' >&2; exit 128;;\n"
                          "      stall-$a) sleep 30;;\n"
                          "    esac; break;; esac\n"
                          "  done\n"
                          "fi\n"
                          "exec '" +
                          real_git() + "' \"$@\"\n");
    ::chmod((home / "bin/git").c_str(), 0755);
    path_.emplace("PATH", home / "bin" + ":" + (::getenv("PATH") ? ::getenv("PATH") : ""));
  }
  // Each run's line: "<index or -> <yes|no>".
  std::vector<std::string> runs() const {
    std::vector<std::string> out;
    std::string text = sys::read_file(log_).value_or("");
    for (auto line : gitops::text_lines(text)) out.emplace_back(line);
    return out;
  }

 private:
  std::string log_;
  std::optional<gitops::testing::EnvOverride> path_;
};

struct IndexState {
  std::string bytes;
  struct stat st {};
  bool operator==(const IndexState& o) const {
    return bytes == o.bytes && st.st_ino == o.st.st_ino &&
           st.st_mtim.tv_sec == o.st.st_mtim.tv_sec && st.st_mtim.tv_nsec == o.st.st_mtim.tv_nsec;
  }
};
// The index of the checkout at `top`, wherever its git folder is.
IndexState index_state(const std::string& top) {
  const std::string path = gitops::trimmed_stdout(
      git_run(top, {"rev-parse", "--path-format=absolute", "--git-path", "index"}).out);
  IndexState s;
  s.bytes = sys::read_file(path).value_or("<missing>");
  ::stat(path.c_str(), &s.st);
  return s;
}

size_t entries_in(const std::string& folder) {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(folder), {}));
}

// A checkout (the repository's own, or a worktree linked to it) that
// holds, beside a few tracked changes, every kind of untracked file a diff
// against the null device shows its own way.
struct UntrackedFixture {
  Repo repo;
  std::string base, top;
  // Names of untracked files that lead to a folder.
  static constexpr size_t kFolders = 2;

  explicit UntrackedFixture(int many = 200, bool linked = false) {
    repo.write("t.txt", "tracked\n");
    repo.write("gone.txt", lines(0, 30, "same "));
    repo.write("unstaged.txt", "in the base, then only in the checkout\n");
    repo.commit_all("base");
    base = gitops::trimmed_stdout(repo.git({"rev-parse", "HEAD"}));
    top = repo.top;
    if (linked) {
      top = repo.home / "lane";
      repo.git({"worktree", "add", "-q", top});
    }
    write("t.txt", "tracked, changed\n");
    // Its content again, untracked, under another name: still a deletion
    // and an untracked file, not a rename.
    git({"rm", "-q", "gone.txt"});
    write("moved.txt", lines(0, 30, "same "));
    git({"rm", "-q", "--cached", "unstaged.txt"});
    // Added as intent-to-add in the checkout: a tracked change.
    write("planned.txt", "planned\n");
    git({"add", "-N", "planned.txt"});
    for (const std::string name :
         {"new\nline.txt", "quo\"te", "back\\slash", "tab\there", "bad\xFF\xFE.txt", "caf\xC3\xA9",
          "*", ":(glob)**", ":(exclude)t.txt", "-dash", "diff --git a b", "sp ace "}) {
      write(name, "line of " + name + "\n");
    }
    write("empty", "");
    write("no newline", "last");
    write("binary.bin", std::string("\0\1\2\3binary", 10));
    write("nul late.txt", std::string(9000, 'x') + std::string("\0", 1));
    write("past the cut.txt", lines(0, 60000, "long line "));
    write("run.sh", "#!/bin/sh\necho hi\n");
    ::chmod((top + "/run.sh").c_str(), 0755);
    write("crlf.txt", "a\r\nb\r\n");
    std::filesystem::create_symlink("t.txt", top + "/link");
    std::filesystem::create_symlink("nowhere", top + "/dangling");
    // A diff against the null device reads these two as folders, and finds
    // the file "null" inside; the repository inside has no commit, which
    // git refuses to add.
    write("target/null", "inside the folder a link leads to\n");
    git({"add", "target"});
    std::filesystem::create_directory_symlink("target", top + "/folder link");
    gitops::testing::git(top, {"init", "-q", "nested"});
    write("nested/null", "a nested repository's file\n");
    for (int i = 0; i < many; ++i) write("many/u" + std::to_string(i), lines(0, 3, "u"));
  }
  void write(const std::string& rel, const std::string& bytes) const {
    repo.home.scratch.file(top.substr(repo.home.scratch.path().size() + 1) + "/" + rel, bytes);
  }
  void git(std::vector<std::string> args) const { gitops::testing::git(top, std::move(args)); }
};

// Every untracked file's entry as its own diff against the null device
// gave it, from two git runs for all of them (and one each for the names
// that lead to a folder), in a scratch folder that is gone afterwards; the
// checkout's own index is never written.
void untracked_as_alone(bool linked) {
  UntrackedFixture f(200, linked);
  const auto want = per_file_diff(f.top, f.base);
  const IndexState index_before = index_state(f.top);
  files::testing::Scratch scratch;
  std::vector<std::string> runs;
  tl::expected<std::vector<rpc::DiffEntry>, rpc::RpcError> got;
  {
    WatchedGit watched(f.repo.home);
    got = lane_diff(rpc::LaneDiff{f.top, f.base}, {scratch.path()});
    runs = watched.runs();
  }
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_GT(want.size(), 220u);
  EXPECT_EQ(rpc::write_list(*got), rpc::write_list(want));
  EXPECT_EQ(index_state(f.top), index_before);
  EXPECT_EQ(entries_in(scratch.path()), 0u);

  size_t alone = 0;
  std::set<std::string> indexes;
  for (const auto& run : runs) {
    const size_t space = run.rfind(' ');
    if (run.substr(space + 1) == "yes") ++alone;
    if (run.substr(0, space) != "-") indexes.insert(run.substr(0, space));
  }
  EXPECT_EQ(alone, UntrackedFixture::kFolders);
  // The listing, the tracked diff, the index's two runs and the folders'
  // (one per file: over 200).
  EXPECT_LE(runs.size(), 4 + UntrackedFixture::kFolders) << testing::PrintToString(runs);
  ASSERT_EQ(indexes.size(), 1u);
  EXPECT_EQ(indexes.begin()->rfind(scratch.path() + "/", 0), 0u) << *indexes.begin();
  EXPECT_EQ(std::count_if(runs.begin(), runs.end(),
                          [&](const std::string& r) { return r.find(*indexes.begin()) == 0; }),
            2);
}

TEST(LaneDiff, UntrackedFilesAsEachFilesOwnRunGaveThem) {
  for (bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "a linked worktree" : "the repository's own checkout");
    untracked_as_alone(linked);
  }
}

// The scratch index goes whatever way the request ends. When git can't
// make the index or read it through, the files are diffed one by one, as
// before; when a run is stopped at the read limit, that is the answer.
TEST(LaneDiff, ScratchIndexGoneWhateverTheEnd) {
  UntrackedFixture f(3);
  const auto want = rpc::write_list(per_file_diff(f.top, f.base));
  const IndexState index_before = index_state(f.top);
  const gitops::RunLimits limits = gitops::run_limits();
  struct Case {
    std::string mode;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"fail-add", std::nullopt},
      {"fail-diff", std::nullopt},
      {"stall-add", "Git add took over 1 s and was stopped."},
      {"stall-diff", "Git diff took over 1 s and was stopped."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    files::testing::Scratch scratch;
    WatchedGit watched(f.repo.home, c.mode);
    gitops::set_run_limits({.read = std::chrono::milliseconds(c.error ? 700 : 60000)});
    auto got = lane_diff(rpc::LaneDiff{f.top, f.base}, {scratch.path()});
    gitops::set_run_limits(limits);
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, *c.error);
    } else {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(rpc::write_list(*got), want);
    }
    EXPECT_EQ(entries_in(scratch.path()), 0u);
    EXPECT_EQ(index_state(f.top), index_before);
  }
}

// The runs over the scratch index are read-only runs like the others: no
// filter, text conversion, external diff, file-system monitor or hook the
// repository names starts while they add the files and diff them.
TEST(LaneDiff, ScratchRunsStartNothingTheRepositoryNames) {
  Repo repo;
  repo.write("a.txt", "a\n");
  repo.commit_all("base");
  const std::string base = gitops::trimmed_stdout(repo.git({"rev-parse", "HEAD"}));
  const std::string marks = repo.home / "marks";
  std::filesystem::create_directories(marks);
  const std::string mark = repo.home / "bin/mark";
  repo.home.scratch.file("bin/mark", "#!/bin/sh\ntouch '" + marks + "/'\"$1\"\ncat\n");
  ::chmod(mark.c_str(), 0755);
  repo.home.scratch.file("hooks/post-index-change", "#!/bin/sh\n'" + mark + "' hook\n");
  ::chmod((repo.home / "hooks/post-index-change").c_str(), 0755);
  for (const auto& [key, value] :
       std::vector<std::pair<std::string, std::string>>{{"filter.evil.clean", mark + " clean"},
                                                        {"filter.evil.smudge", mark + " smudge"},
                                                        {"filter.evil.required", "true"},
                                                        {"diff.evil.textconv", mark + " textconv"},
                                                        {"diff.external", mark + " external"},
                                                        {"core.fsmonitor", mark + " fsmonitor"},
                                                        {"core.hooksPath", repo.home / "hooks"}}) {
    repo.git({"config", key, value});
  }
  repo.write(".gitattributes", "* filter=evil diff=evil\n");
  repo.write("u.txt", "u\n");
  files::testing::Scratch scratch;
  auto got = lane_diff(rpc::LaneDiff{repo.top, base}, {scratch.path()});
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[1].path, "u.txt");
  EXPECT_EQ((*got)[1].change, rpc::ChangeKind::Untracked);
  EXPECT_NE((*got)[1].patch.find("\n+u\n"), std::string::npos) << (*got)[1].patch;
  EXPECT_EQ(entries_in(marks), 0u);
  EXPECT_EQ(entries_in(scratch.path()), 0u);
}

TEST(LaneDiff, PatchTextCountedAsTheAnswerWritesIt) {
  for (const std::string text :
       {"", "plain text\n", "\"quoted\" \\ back", "\b\f\n\r\t", "\x01\x02\x1f", "\x7f",
        "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "+\x01\x01\x01\n\\ No newline"}) {
    SCOPED_TRACE(nlohmann::json(text).dump());
    EXPECT_EQ(json_text_size(text), nlohmann::json(text).dump().size() - 2);
  }
  EXPECT_EQ(patch_total_setting(nullptr), size_t{64} << 20);
  EXPECT_EQ(patch_total_setting("1000"), 1000u);
  EXPECT_EQ(patch_total_setting("67108864"), kPatchTotal);
  for (const char* refused :
       {"", "0", "-1", "12x", " 5", "67108865", "1099511627776", "99999999999999999999999"}) {
    EXPECT_EQ(patch_total_setting(refused), kPatchTotal) << refused;
  }
}

// Entries keep their patches in the answer's order while the total allows,
// across the tracked and the untracked ones; from the first that doesn't
// fit on, each comes as it would have, less its patch and counts.
TEST(LaneDiff, AnswerKeepsPatchesWithinItsTotal) {
  Repo repo;
  for (int i = 0; i < 4; ++i) repo.write("t" + std::to_string(i), lines(0, 40, "old"));
  repo.commit_all("base");
  const std::string base = gitops::trimmed_stdout(repo.git({"rev-parse", "HEAD"}));
  for (int i = 0; i < 4; ++i) {
    repo.write("t" + std::to_string(i), lines(0, 40, "new\x01"));
    repo.write("u" + std::to_string(i), lines(0, 30 + i, "\"u\""));
  }
  repo.write("u2", std::string("\0binary", 7));
  const auto want = per_file_diff(repo.top, base);
  ASSERT_EQ(want.size(), 8u);
  std::vector<size_t> upto = {0};  // patch text of the first n entries
  for (const auto& e : want) upto.push_back(upto.back() + json_text_size(e.patch));
  struct Case {
    size_t total, kept;
  };
  // u2 is binary: no patch text, so it fits in what nothing is left of.
  for (const Case c : {Case{0, 0}, Case{upto[3], 3}, Case{upto[4] - 1, 3}, Case{upto[5], 5},
                       Case{upto[6], 7}, Case{upto[8], 8}}) {
    SCOPED_TRACE(c.total);
    files::testing::Scratch scratch;
    auto got = lane_diff(rpc::LaneDiff{repo.top, base}, {scratch.path(), c.total});
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_EQ(got->size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      rpc::DiffEntry expected = want[i];
      if (i >= c.kept) {
        expected.patch.clear();
        expected.truncated = true;
        expected.additions = expected.deletions = 0;
      }
      EXPECT_EQ(rpc::write_result((*got)[i]), rpc::write_result(expected)) << i;
    }
  }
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
