/*
 * Builds a small tree of folders, files and symbolic links on disk and runs the path checks on it.
 * Table cases have their marker expanded to a real absolute path, go through a check function, and
 * reach one shared helper that compares the returned path or the exact error. Expected paths are
 * written relative to the root, so the tables hold wherever the scratch tree lies. The helpers
 * that work on path text alone are tested with literals.
 */
#include "core/files/paths.h"

#include <gtest/gtest.h>

#include <variant>

#include "core/files/test_fixture.h"
#include "core/text/utf8.h"

namespace korvat::files {
namespace {

using testing::Scratch;

// root/ a/ a/sub/ a/f.txt, links: in -> a, deep -> a/sub, out -> ../outside,
// dangling -> nowhere, loop1 <-> loop2; beside it: outside/ and alias -> root.
class PathFixture {
 public:
  // Link targets are relative to the folder that holds the link, so "../outside" leads from root/
  // to its sibling. A link may be made before its target exists, which the loop and the dangling
  // link rely on.
  PathFixture() {
    s.dir("root/a/sub");
    s.file("root/a/f.txt", "x");
    s.dir("outside");
    s.file("outside/secret", "s");
    s.link("root/in", "a");
    s.link("root/deep", "a/sub");
    s.link("root/out", "../outside");
    s.link("root/dangling", "nowhere");
    s.link("root/loop1", "loop2");
    s.link("root/loop2", "loop1");
    s.link("alias", "root");
  }
  // Expected results start with this string, so it must already be canonical: a link within the
  // scratch path would make the comparisons fail.
  std::string root() const { return s / "root"; }
  Scratch s;
};

struct Ok {
  std::string rel;  // expected result relative to the canonical root
};
using Expect = std::variant<Ok, PathError>;

struct Case {
  std::string path;
  Expect expect;
};

std::string with_cp(const std::string& before, char32_t cp, const std::string& after) {
  std::string s = before;
  text::append_utf8(s, cp);
  return s + after;
}

// Paths given relative; "@ROOT@" and "@ALIAS@" are replaced by the absolute
// root and by a link to it.
std::vector<Case> check_cases() {
  auto look = PathError::look_alike();
  auto outside = PathError::outside();
  // A ".." steps up from where a link leads: "deep/../b" goes to a/sub, up to a, then to a/b.
  // After a missing name it cancels that name, so "missing/../b" gives b. Missing tails are
  // accepted, but a dangling link is an error.
  std::vector<Case> v = {
      // encoded separators
      {"a/%2E%2E/b", look},
      {"a%5cb", look},
      {"a%2fb", look},
      {"a%2Fb", look},
      {"a/100%/b", Ok{"a/100%/b"}},
      // compatibility forms
      {"docs/\xEF\xAC\x81le.txt", look},  // fi ligature with a slash
      {"\xEF\xAC\x81le", Ok{"\xEF\xAC\x81le"}},
      {"x\xC2\xB2.txt", look},                         // superscript two with a dot
      {"\xEF\xBD\x86ile.txt", look},                   // fullwidth f
      {"caf\x65\xCC\x81/x", Ok{"caf\x65\xCC\x81/x"}},  // combining accent: NFC only
      // dots and spaces
      {"...", look},
      {". .", look},
      {"a/.. ", look},
      {"a..b", Ok{"a..b"}},
      {" x ", Ok{" x "}},
      {"   ", Ok{"   "}},
      // parent steps
      {"../x", outside},
      {"a/../b", Ok{"b"}},
      {"missing/../b", Ok{"b"}},
      {"deep/../b", Ok{"a/b"}},  // ".." applies to the link's target
      {"a/../../b", outside},
      {"missing/../../b", outside},
      {"a/sub/../../..", outside},
      // links
      {"in/f.txt", Ok{"a/f.txt"}},
      {"in", Ok{"a"}},
      {"out", outside},
      {"out/secret", outside},
      {"dangling", PathError::io("entity not found")},
      {"loop1", PathError::io("filesystem loop or indirection limit (e.g. symlink loop)")},
      // absolute paths
      {"@ROOT@/a/f.txt", Ok{"a/f.txt"}},
      {"@ALIAS@/a/f.txt", Ok{"a/f.txt"}},
      {"@ALIAS@/new/x", Ok{"new/x"}},
      {"@ROOT@/../outside/secret", outside},
      {"/etc/passwd", outside},
      {"/", outside},
      // missing tails and the root itself
      {"new/deeper/file.txt", Ok{"new/deeper/file.txt"}},
      {"", Ok{""}},
      {".", Ok{""}},
      {"./.", Ok{""}},
      {"a//sub/", Ok{"a/sub"}},
  };
  // Each character stands between two plain letters, so nothing else in the path can cause the
  // refusal.
  for (char32_t cp :
       {0x2024, 0x2044, 0x2215, 0x2216, 0x29F8, 0x3002, 0xFE52, 0xFF0E, 0xFF0F, 0xFF3C, 0xFF61}) {
    v.push_back({with_cp("a", cp, "b"), look});
  }
  // The explicit length keeps the zero byte; without it the string would end after "a" and test a
  // plain name.
  v.push_back({std::string("a\0b", 3), look});
  return v;
}

std::string expand(const PathFixture& f, const std::string& p) {
  std::string out = p;
  for (auto [key, value] :
       {std::pair<std::string, std::string>{"@ROOT@", f.root()}, {"@ALIAS@", f.s / "alias"}}) {
    // rfind from position 0 matches only at the start, so a marker later in a path stays as
    // written.
    if (out.rfind(key, 0) == 0) out = value + out.substr(key.size());
  }
  return out;
}

// A failed ASSERT returns from this helper only, so the calling loop goes on to the next case.
void expect_result(const tl::expected<std::string, PathError>& got, const Expect& want,
                   const std::string& root, const std::string& label) {
  if (auto* ok = std::get_if<Ok>(&want)) {
    ASSERT_TRUE(got.has_value()) << label << ": " << got.error().display();
    // An empty `rel` means the root itself, which is returned without a trailing slash.
    EXPECT_EQ(*got, ok->rel.empty() ? root : root + "/" + ok->rel) << label;
  } else {
    ASSERT_FALSE(got.has_value()) << label << " gave " << *got;
    EXPECT_EQ(got.error(), std::get<PathError>(want)) << label << ": " << got.error().display();
  }
}

TEST(CheckPath, TableOfFixturesAndPaths) {
  PathFixture f;
  for (const Case& c : check_cases()) {
    expect_result(check_path(f.root(), expand(f, c.path)), c.expect, f.root(),
                  "check_path(" + text::decode_lossy(c.path) + ")");
  }
}

TEST(CheckPath, RootGivenThroughALinkIsCanonicalised) {
  PathFixture f;
  EXPECT_EQ(check_path(f.s / "alias", "a/f.txt").value(), f.root() + "/a/f.txt");
  EXPECT_EQ(check_path(f.s / "alias/./", "").value(), f.root());
}

TEST(CheckPath, MissingRootRefusesEveryPath) {
  PathFixture f;
  // With an existing root, "/etc" and "../x" would be outside; here the missing root is reported
  // first.
  for (std::string p : {"", "a", "/etc", "../x"}) {
    EXPECT_EQ(check_path(f.s / "nope", p).error(), PathError::missing_folder()) << p;
  }
  // The text checks come first.
  EXPECT_EQ(check_path(f.s / "nope", "%2e").error(), PathError::look_alike());
}

TEST(CheckEntryPath, KeepsTheLastNameUnresolved) {
  PathFixture f;
  const std::string r = f.root();
  // Unlike with check_path, "in" is not replaced by its target a, and "out", "dangling" and
  // "loop1" are accepted, since the last link is not followed.
  std::vector<Case> cases = {
      {"in", Ok{"in"}},
      {"out", Ok{"out"}},  // the link itself lies inside the root
      {"dangling", Ok{"dangling"}},
      {"loop1", Ok{"loop1"}},
      {"in/f.txt", Ok{"a/f.txt"}},  // links before the last name are followed
      {"deep/x", Ok{"a/sub/x"}},
      {"out/secret", PathError::outside()},
      {"../x", PathError::outside()},
      {"a/...", PathError::look_alike()},
      {"a/. .", PathError::look_alike()},
      {"a/%2e%2e", PathError::look_alike()},
      {"@ALIAS@/in", Ok{"in"}},
      {"a/..", Ok{""}},  // no last name: checked as a whole
      {".", Ok{""}},
  };
  for (const Case& c : cases) {
    expect_result(check_entry_path(r, expand(f, c.path)), c.expect, r,
                  "check_entry_path(" + c.path + ")");
  }
}

TEST(PathText, ComponentsAndRelativeTexts) {
  EXPECT_TRUE(lies_under("/data/a/b", "/data/a"));
  EXPECT_TRUE(lies_under("/data/a", "/data/a/"));
  EXPECT_FALSE(lies_under("/data/ab", "/data/a"));
  // The ".." is dropped, not applied: the result is a/b/c, not a/c, so this text must not be used
  // to find a file.
  EXPECT_EQ(relative_components("./a//b/../c/"), "a/b/c");
  EXPECT_EQ(relative_path("/r", "/r/x/y"), "x/y");
  EXPECT_EQ(relative_path("/r", "/r"), "");
  EXPECT_EQ(relative_path("/r", "/other/x"), "/other/x");
  EXPECT_EQ(relative_path("/r", "/r/bad\xFF"), "bad\xEF\xBF\xBD");
  EXPECT_EQ(display_name("/a/notes.md"), "notes.md");
  EXPECT_EQ(display_name("/"), "/");
}

TEST(PathText, CanonicalPrefixKeepsMissingNamesInOrder) {
  PathFixture f;
  // Neither x nor y exists, so alias is the part that resolves, and the missing names are put back
  // as x/y, not y/x.
  EXPECT_EQ(canonical_prefix(f.s / "alias/x/y").value(), f.root() + "/x/y");
  EXPECT_EQ(canonical_prefix(f.s / "alias/a").value(), f.root() + "/a");
  // A ".." after a missing name is not kept as a tail, so there is no result even though the
  // scratch folder exists.
  EXPECT_FALSE(canonical_prefix(f.s / "nope/..").has_value());
}

}  // namespace
}  // namespace korvat::files
