/*
 * Tests the ignore rules in layers: the glob matcher alone, the parsing and matching of one list
 * of rules, and the folder walk that combines several ignore files. The first two run from tables
 * of pattern, path and expected result. The walk tests build a small tree in a Scratch folder,
 * point HOME at it with HomeGuard so that the settings of the user who runs them have no effect,
 * and look at which paths are visited. The last test makes random patterns and takes git itself as
 * the judge, so it needs git and a shell.
 */
#include "core/files/gitignore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "core/files/ignore_stack.h"
#include "core/files/test_fixture.h"
#include "core/files/walk.h"

namespace korvat::files {
namespace {

using testing::Scratch;

struct WildCase {
  const char* pattern;
  const char* text;
  bool match;
};

// Cases in the manner of git's own wildmatch tests (path-name mode).
TEST(Wildmatch, Table) {
  // A doubled backslash is one in the pattern: "foo\\*" quotes the star. The rows with many stars
  // against a long run of "a" also guard the running time: they finish quickly only if a star
  // gives up once the text has run out, instead of each outer star trying anew.
  const WildCase cases[] = {
      {"foo", "foo", true},
      {"foo", "bar", false},
      {"???", "foo", true},
      {"??", "foo", false},
      {"*", "foo", true},
      {"f*", "foo", true},
      {"*f", "foo", false},
      {"*foo*", "foo", true},
      {"*ob*a*r*", "foobar", true},
      {"*ab", "aaaaaaabababab", true},
      {"foo\\*", "foo*", true},
      {"foo\\*bar", "foobar", false},
      {"f\\\\oo", "f\\oo", true},
      {"\\[ab]", "[ab]", true},
      {"*[al]?", "ball", true},
      {"[ten]", "ten", false},
      {"**[!te]", "ten", true},
      {"**[!ten]", "ten", false},
      {"t[a-g]n", "ten", true},
      {"t[!a-g]n", "ten", false},
      {"t[!a-g]n", "ton", true},
      {"t[^a-g]n", "ton", true},
      {"a[]]b", "a]b", true},
      {"a[]-]b", "a-b", true},
      {"a[]-]b", "a]b", true},
      {"a[]-]b", "aab", false},
      {"a[]a-]b", "aab", true},
      {"]", "]", true},
      {"[a-", "a", false},
      {"[!]-]", "x", true},
      {"[[:alpha:]][[:digit:]][[:upper:]]", "a1B", true},
      {"[[:digit:][:upper:][:space:]]", "a", false},
      {"[[:digit:][:upper:][:space:]]", "A", true},
      {"[[:xdigit:]]", "f", true},
      {"[[:foo:]]", "f", false},
      {"[[:alpha:]-z]", "-", true},
      {"[a-c[:digit:]x-z]", "5", true},
      {"[a-c[:digit:]x-z]", "q", false},
      // slashes: only "**" as a whole component crosses them
      {"foo*bar", "foo/baz/bar", false},
      {"foo**bar", "foo/baz/bar", false},
      {"foo**bar", "foobazbar", true},
      {"foo/**/bar", "foo/baz/bar", true},
      {"foo/**/bar", "foo/b/a/z/bar", true},
      {"foo/**/bar", "foo/bar", true},
      {"foo/**/**/bar", "foo/b/a/z/bar", true},
      {"foo?bar", "foo/bar", false},
      {"foo[/]bar", "foo/bar", false},
      {"foo[^a-z]bar", "foo/bar", false},
      {"*/foo", "bar/foo", true},
      {"*/foo", "bar/baz/foo", false},
      {"**/foo", "foo", true},
      {"**/foo", "bar/baz/foo", true},
      {"**/bar*", "deep/foo/bar/baz", false},
      {"**/bar/*", "deep/foo/bar/baz", true},
      {"**/bar/*", "deep/foo/bar/baz/", false},
      {"**/bar/**", "deep/foo/bar/baz/", true},
      {"**/bar/*", "deep/foo/bar", false},
      {"**/bar**", "foo/bar/baz", false},
      {"*/bar/**", "deep/foo/bar/baz/x", false},
      {"*/bar/**", "deep/bar/baz/x", true},
      {"a/**", "a/b/c", true},
      {"a/**", "a", false},
      {"**", "a/b/c", true},
      {"*", "a/b", false},
      {"-*-*-*-*-*-*-12-*-*-*-m-*-*-*", "-adobe-courier-bold-o-normal--12-120-75-75-m-70-iso8859-1",
       true},
      {"*a*a*a*a*a*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
       false},
      {"**/*a*a*a*a*a*a*a*a*b", "x/y/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wildmatch(c.pattern, c.text), c.match) << c.pattern << " vs " << c.text;
  }
}

struct RuleCase {
  std::vector<std::string> lines;
  std::string path;
  bool is_dir;
  IgnoreMatch want;
};

TEST(IgnoreRules, Table) {
  using M = IgnoreMatch;
  const std::vector<RuleCase> cases = {
      {{"# comment"}, "# comment", false, M::None},
      {{"\\#hash"}, "#hash", false, M::Ignore},
      {{""}, "", false, M::None},
      {{"foo   "}, "foo", false, M::Ignore},
      {{"foo\\ "}, "foo ", false, M::Ignore},
      {{"foo\\ "}, "foo", false, M::None},
      {{"foo \\ "}, "foo  ", false, M::Ignore},
      {{"foo\t"}, "foo", false, M::None},  // only spaces are trimmed
      {{"*.log", "!keep.log"}, "keep.log", false, M::Whitelist},
      {{"*.log", "!keep.log"}, "sub/a.log", false, M::Ignore},
      {{"!keep.log", "*.log"}, "keep.log", false, M::Ignore},  // the last match wins
      {{"x", "!x", "x"}, "x", false, M::Ignore},
      {{"\\!bang"}, "!bang", false, M::Ignore},
      {{"/top"}, "top", false, M::Ignore},
      {{"/top"}, "sub/top", false, M::None},
      {{"top"}, "sub/top", false, M::Ignore},
      {{"a/b"}, "a/b", false, M::Ignore},
      {{"a/b"}, "x/a/b", false, M::None},
      {{"build/"}, "build", true, M::Ignore},
      {{"build/"}, "build", false, M::None},
      {{"build/"}, "src/build", true, M::Ignore},
      {{"src/build/"}, "src/build", true, M::Ignore},
      {{"src/build/"}, "x/src/build", true, M::None},
      {{"doc/**/*.pdf"}, "doc/a/b/x.pdf", false, M::Ignore},
      {{"doc/**/*.pdf"}, "doc/x.pdf", false, M::Ignore},
      {{"**/logs"}, "a/b/logs", true, M::Ignore},
      {{"logs/**"}, "logs/x", false, M::Ignore},
      {{"logs/**"}, "logs", true, M::None},
      {{"*.[oa]"}, "lib.a", false, M::Ignore},
      {{"*.[oa]"}, "lib.c", false, M::None},
      {{"Makefile"}, "makefile", false, M::None},  // letter case matters
      {{"*.o"}, "dir/x.o", false, M::Ignore},
      {{"*.o"}, ".o", false, M::Ignore},
      {{"a?c"}, "abc", false, M::Ignore},
      {{"!"}, "x", false, M::None},
  };
  for (const auto& c : cases) {
    IgnoreRules r("/base");
    for (const auto& l : c.lines) r.add_line(l);
    EXPECT_EQ(r.match(c.path, c.is_dir), c.want)
        << ::testing::PrintToString(c.lines) << " vs " << c.path;
  }
}

TEST(IgnoreRules, FileContentWithBomAndCrlf) {
  IgnoreRules r("/base");
  // Covers the byte order mark, carriage returns and a last line without a newline in one string;
  // a mark left in place would spoil "*.tmp".
  r.add_content("\xEF\xBB\xBF*.tmp\r\n# note\r\n/out\r\nlast");
  EXPECT_EQ(r.match("a.tmp", false), IgnoreMatch::Ignore);
  EXPECT_EQ(r.match("out", true), IgnoreMatch::Ignore);
  EXPECT_EQ(r.match("last", false), IgnoreMatch::Ignore);
  EXPECT_EQ(r.match("# note", false), IgnoreMatch::None);
  EXPECT_EQ(r.match_absolute("/base/x/a.tmp", false), IgnoreMatch::Ignore);
  EXPECT_EQ(r.match_absolute("/based/a.tmp", false), IgnoreMatch::None);
}

TEST(IgnoreConfig, ExcludesFileFromGitConfig) {
  // Section and key are found in any letter case, and the value comes back with "~" unexpanded.
  // Quotes keep the space and the text after ";" is dropped, a named subsection is not the core
  // section, and of two settings the later one counts.
  EXPECT_EQ(config_excludes_file("[core]\n\texcludesFile = ~/.gi\n"), "~/.gi");
  EXPECT_EQ(config_excludes_file("[Core]\nexcludesfile=\"/a b/x\" ; note\n"), "/a b/x");
  EXPECT_EQ(config_excludes_file("[core \"sub\"]\nexcludesFile = /no\n"), std::nullopt);
  EXPECT_EQ(config_excludes_file("[user]\nexcludesFile = /no\n[core]\nbare = false\n"),
            std::nullopt);
  EXPECT_EQ(config_excludes_file("[core]\nexcludesFile=/one\n[core]\nexcludesFile=/two\n"), "/two");
}

// Points HOME and XDG_CONFIG_HOME at the scratch folder for one test.
class HomeGuard {
 public:
  // Both old values are saved before either variable changes. A null xdg removes XDG_CONFIG_HOME,
  // so the default under the home folder applies.
  HomeGuard(const std::string& home, const char* xdg) {
    save("HOME");
    save("XDG_CONFIG_HOME");
    ::setenv("HOME", home.c_str(), 1);
    if (xdg) {
      ::setenv("XDG_CONFIG_HOME", xdg, 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
  }
  // The environment belongs to the whole process, so later tests would otherwise see this one's
  // folder. A variable that was unset is unset again, not left empty.
  ~HomeGuard() {
    for (auto& [k, v] : saved_) {
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
  }

 private:
  void save(const std::string& k) {
    const char* v = std::getenv(k.c_str());
    saved_.emplace_back(k, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Returning true keeps the walk going. The paths are sorted, so the tests don't depend on the
// order in which a folder is read.
std::vector<std::string> walked(const std::string& root) {
  std::vector<std::string> out;
  walk(root, {}, [&](const WalkEntry& e) {
    out.push_back(e.rel);
    return true;
  });
  std::sort(out.begin(), out.end());
  return out;
}

// Nearer files win over farther ones: a folder's own .gitignore, then its parents' up to the
// repository, then info/exclude, then the user's file. "keep.ex" is ignored by the last two and
// shown again by the repository's .gitignore; "keep.glob" is shown again by info/exclude,
// "src/keep.log" by the file in src. "/rooted" in the user's file counts from the repository root,
// so it hides "rooted" but not "src/rooted".
TEST(IgnoreWalk, PrecedenceBetweenFiles) {
  Scratch s;
  HomeGuard home(s / "home", nullptr);
  s.file("home/.config/git/ignore", "*.glob\n/rooted\nkeep.ex\n");
  s.file("above/.gitignore", "*.above\n");  // above the repository: never applies
  s.dir("above/repo/.git/info");
  s.file("above/repo/.git/info/exclude", "*.ex\n!keep.glob\n");
  const std::string repo = s / "above/repo";
  s.file("above/repo/.gitignore", "*.log\nbuild/\n!keep.ex\n");
  s.file("above/repo/src/.gitignore", "!keep.log\n");
  for (std::string f :
       {"a.log", "keep.ex", "x.ex", "x.glob", "keep.glob", "rooted", "y.above", "src/a.log",
        "src/keep.log", "src/rooted", "build/z", "src/build/z", "ok.txt"}) {
    s.file("above/repo/" + f, "");
  }
  EXPECT_EQ(walked(repo),
            (std::vector<std::string>{".git", ".git/info", ".git/info/exclude", ".gitignore",
                                      "keep.ex", "keep.glob", "ok.txt", "src", "src/.gitignore",
                                      "src/keep.log", "src/rooted", "y.above"}));
}

// With no .git in the scratch tree, the .gitignore in the parent of ws counts and hides "a.up",
// while the user's file under XDG_CONFIG_HOME hides "b.x".
TEST(IgnoreWalk, OutsideARepositoryAncestorsApply) {
  Scratch s;
  HomeGuard home(s / "home", (s / "xdg").c_str());
  s.file("xdg/git/ignore", "*.x\n");
  s.file(".gitignore", "*.up\n");
  s.file("ws/a.up", "");
  s.file("ws/b.x", "");
  s.file("ws/c.txt", "");
  s.file("ws/.ignore", "c.txt\n");  // not read
  EXPECT_EQ(walked(s / "ws"), (std::vector<std::string>{".ignore", "c.txt"}));
}

// The configured file replaces the default one instead of adding to it, so "b.default" stays
// visible.
TEST(IgnoreWalk, CoreExcludesFileWinsOverTheDefault) {
  Scratch s;
  HomeGuard home(s / "home", nullptr);
  s.file("home/.gitconfig", "[core]\n  excludesFile = ~/my-ignore\n");
  s.file("home/my-ignore", "*.mine\n");
  s.file("home/.config/git/ignore", "*.default\n");
  s.file("ws/a.mine", "");
  s.file("ws/b.default", "");
  EXPECT_EQ(walked(s / "ws"), (std::vector<std::string>{"b.default"}));
}

// The rule "out/" matches the full name, so "out2" is walked. The link is listed but nothing under
// it, and visible_names gives nothing for a link or an ignored folder, while "real" gives its one
// file.
TEST(IgnoreWalk, IgnoredFoldersAreNotEnteredAndLinksNotFollowed) {
  Scratch s;
  HomeGuard home(s / "home", nullptr);
  s.file("ws/.gitignore", "out/\n");
  s.file("ws/out/x", "");
  s.file("ws/real/y", "");
  s.link("ws/link", "real");
  s.file("ws/out2/.gitignore", "");
  EXPECT_EQ(walked(s / "ws"), (std::vector<std::string>{".gitignore", "link", "out2",
                                                        "out2/.gitignore", "real", "real/y"}));
  auto names = visible_names(s / "ws", "real");
  EXPECT_EQ(names.size(), 1u);
  EXPECT_TRUE(visible_names(s / "ws", "link").empty());
  EXPECT_TRUE(visible_names(s / "ws", "out").empty());
}

TEST(IgnoreWalk, DepthLimitFilterAndEarlyStop) {
  Scratch s;
  HomeGuard home(s / "home", nullptr);
  s.file("ws/a/b/c.txt");
  s.file("ws/skip/x.txt");
  s.file("ws/top.txt");
  std::vector<std::string> seen;
  WalkOptions opts;
  opts.max_depth = 2;
  // Refusing a folder also keeps out what it holds, or "skip/x.txt" would appear at depth 2.
  opts.filter = [](const WalkEntry& e) { return e.name != "skip"; };
  walk(s / "ws", opts, [&](const WalkEntry& e) {
    seen.push_back(e.rel + "@" + std::to_string(e.depth));
    return true;
  });
  std::sort(seen.begin(), seen.end());
  // Entries directly in the root have depth 1, so the limit of 2 lists "a/b" but not "a/b/c.txt".
  EXPECT_EQ(seen, (std::vector<std::string>{"a/b@2", "a@1", "top.txt@1"}));
  int visits = 0;
  // The callback returns true at the first visit and false at the second, which has to end the
  // walk at once.
  walk(s / "ws", {}, [&](const WalkEntry&) { return ++visits < 2; });
  EXPECT_EQ(visits, 2);
}

// Here .git is a file that names the worktree's folder under main/.git. Its commondir "../.."
// leads from main/.git/worktrees/wt back to main/.git, whose info/exclude hides "a.ex".
TEST(IgnoreWalk, LinkedWorktreeReadsTheCommonExcludeFile) {
  Scratch s;
  HomeGuard home(s / "home", nullptr);
  s.dir("main/.git/worktrees/wt");
  s.file("main/.git/info/exclude", "*.ex\n");
  s.file("main/.git/worktrees/wt/commondir", "../..\n");
  s.file("wt/.git", "gitdir: " + (s / "main/.git/worktrees/wt") + "\n");
  s.file("wt/a.ex", "");
  s.file("wt/b.txt", "");
  EXPECT_EQ(walked(s / "wt"), (std::vector<std::string>{".git", "b.txt"}));
}

}  // namespace
}  // namespace korvat::files

namespace korvat::files {
namespace {

// Runs a shell command in `dir` and returns its standard output.
std::string shell_out(const std::string& dir, const std::string& cmd) {
  // The quotes let dir hold spaces; it must not hold a single quote. The exit status is not
  // returned, so a caller that needs it has the command print something on success.
  std::string full = "cd '" + dir + "' && " + cmd;
  std::string out;
  if (FILE* f = ::popen(full.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

// Drops empty pieces and whatever follows the last NUL, and sorts the rest for comparison with the
// sorted walk.
std::vector<std::string> split_nul(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\0') continue;
    if (i > start) out.push_back(s.substr(start, i - start));
    start = i + 1;
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Random ignore files over a small tree: the walk must show exactly the
// untracked files git shows.
TEST(IgnoreWalk, AgreesWithGitOnRandomPatterns) {
  // The fixed seed gives the same patterns on each run, so a failure can be repeated. pick takes a
  // plain remainder, as the standard distributions may give different numbers in different
  // libraries.
  std::mt19937 rng(20261217);
  const std::vector<std::string> names = {"b",       "ab",  "a.txt", "b.log", "x.o", "Dir",
                                          "foo bar", "[x]", "!n",    "#h",    "o",   "xo"};
  const std::vector<std::string> frags = {"a",    "b",     "*",    "?",    "**",  "/",   "[ab]",
                                          "[!a]", "[a-c]", ".txt", ".log", "dir", "sub", "\\*",
                                          "\\!",  "!",     "#",    "x",    " ",   "\\ ", "o"};
  const std::vector<std::string> dirs = {"", "dir/", "sub/", "dir/sub/", "a/", "foo/dir/"};
  auto pick = [&rng](size_t n) { return static_cast<size_t>(rng() % n); };
  auto pattern = [&] {
    // About one pattern in five starts with "!" and one in seven gets a "/" at the end; between
    // them are 1 to 4 fragments.
    std::string p = pick(5) == 0 ? "!" : "";
    for (size_t i = 0, n = 1 + pick(4); i < n; ++i) p += frags[pick(frags.size())];
    if (pick(7) == 0) p += "/";
    return p;
  };
  int with_ignored = 0;
  for (int trial = 0; trial < 10; ++trial) {
    Scratch s;
    // git, started by shell_out, inherits this HOME, so both sides read the same user settings.
    HomeGuard home(s / "home", nullptr);
    // The empty template keeps git from copying its template files into the repository, and "ok"
    // appears only if git init succeeded.
    ASSERT_EQ(shell_out(s.path(), "git init -q --template= repo && echo ok"), "ok\n");
    const std::string repo = s / "repo";
    for (const auto& d : dirs) {
      for (int i = 0; i < 5; ++i) {
        std::string rel = "repo/" + d + names[pick(names.size())];
        struct stat st;
        if (::lstat((s / rel).c_str(), &st) != 0) s.file(rel);
      }
    }
    std::string top, sub;
    for (size_t i = 0, n = 1 + pick(5); i < n; ++i) top += pattern() + "\n";
    for (size_t i = 0, n = pick(3); i < n; ++i) sub += pattern() + "\n";
    s.file("repo/.gitignore", top);
    if (!sub.empty()) s.file("repo/dir/.gitignore", sub);

    auto git = split_nul(shell_out(repo, "git ls-files --others --exclude-standard -z"));
    // Lists the files without the ignore rules; a longer list than the first means the patterns
    // hid something.
    auto all = split_nul(shell_out(repo, "git ls-files --others -z"));
    if (all.size() != git.size()) ++with_ignored;
    std::vector<std::string> ours;
    walk(repo, {}, [&](const WalkEntry& e) {
      // git lists files only and leaves out .git, so the walk's folders and the contents of .git
      // are dropped.
      if (!e.is_dir && e.rel.rfind(".git/", 0) != 0) ours.push_back(e.rel);
      return true;
    });
    std::sort(ours.begin(), ours.end());
    EXPECT_EQ(ours, git) << "top:\n" << top << "dir:\n" << sub;
  }
  EXPECT_GT(with_ignored, 2);  // the patterns did hide something
}

}  // namespace
}  // namespace korvat::files
