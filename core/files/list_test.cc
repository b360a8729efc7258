/*
 * Lists real scratch folders through list_folder and checks order, links, ignore marks and
 * refusals. Most expectations go through shown, which packs an entry's name and flags into one
 * string, so that a single comparison covers content and order together.
 */
#include "core/files/list.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/files/test_fixture.h"

namespace korvat::files {
namespace {

using testing::Scratch;

class ListFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* h = std::getenv("HOME");
    // HOME moves to a path these tests never create, so the global git excludes of whoever runs
    // them can't change a listing.
    old_home_ = h ? h : "";
    ::setenv("HOME", (s / "nohome").c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    s.dir("ws");
    root = s / "ws";
  }
  void TearDown() override { ::setenv("HOME", old_home_.c_str(), 1); }

  // "name[/][@][!]": folder, link, ignored.
  std::vector<std::string> shown(const std::string& path, bool show_ignored = false) {
    auto r = list_folder(root, path, show_ignored);
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    std::vector<std::string> out;
    // EXPECT_TRUE lets the test go on after a failure, so an error must leave before r is read.
    if (!r) return out;
    for (const auto& e : *r) {
      out.push_back(e.name + (e.is_dir ? "/" : "") + (e.symlink ? "@" : "") +
                    (e.ignored ? "!" : ""));
    }
    return out;
  }

  Scratch s;
  std::string root;
  std::string old_home_;
};

TEST_F(ListFolder, FoldersFirstThenCaseInsensitiveNames) {
  for (std::string f :
       {"b.txt", "A.txt", "readme", "README", "_u", "\xC3\x89t\xC3\xA9.md", "\xC3\xA9t\xC3\xA9"}) {
    s.file("ws/" + f);
  }
  s.dir("ws/src");
  s.dir("ws/Docs");
  s.dir("ws/.github");
  s.dir("ws/.git");
  s.file("ws/.env");
  // "_u" precedes "A.txt" because "_" sorts below the lower-case "a". "README" and "readme" have
  // equal lower-case forms, so their own bytes decide. The accented names start with a byte above
  // ASCII and come last.
  EXPECT_EQ(shown(""), (std::vector<std::string>{".github/", "Docs/", "src/", ".env", "_u", "A.txt",
                                                 "b.txt", "README", "readme", "\xC3\xA9t\xC3\xA9",
                                                 "\xC3\x89t\xC3\xA9.md"}));
  EXPECT_EQ(shown("."), shown(""));
}

TEST_F(ListFolder, EntryPathsAndLinks) {
  s.file("ws/d/sub/x.txt");
  s.link("ws/d/to_sub", "sub");
  s.link("ws/d/broken", "nowhere");
  s.file("ws/d/z");
  auto r = list_folder(root, "./d/", false).value();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].name, "sub");
  EXPECT_EQ(r[0].path, "d/sub");
  EXPECT_EQ(r[1].name, "to_sub");
  // is_dir follows the link, which puts to_sub among the folders; the target of broken can't be
  // found, so it sorts with the files.
  EXPECT_TRUE(r[1].is_dir && r[1].symlink);
  EXPECT_EQ(r[2].name, "broken");
  EXPECT_TRUE(!r[2].is_dir && r[2].symlink);
  EXPECT_EQ(r[3].path, "d/z");
  // Through a link the walk never reaches the folder: everything is ignored.
  EXPECT_TRUE(shown("d/to_sub").empty());
  EXPECT_EQ(shown("d/to_sub", true), (std::vector<std::string>{"x.txt!"}));
}

TEST_F(ListFolder, IgnoredEntriesAreMarkedAsGitMarksThem) {
  s.file("ws/.gitignore", "build/\n*.log\n!keep.log\n");
  s.file("ws/.ignore", "visible.txt\n");
  s.file("ws/build/out.bin");
  s.file("ws/build/sub/deep.o");
  s.file("ws/a.log");
  s.file("ws/keep.log");
  s.file("ws/visible.txt");
  EXPECT_EQ(shown(""),
            (std::vector<std::string>{".gitignore", ".ignore", "keep.log", "visible.txt"}));
  EXPECT_EQ(shown("", true), (std::vector<std::string>{"build/!", ".gitignore", ".ignore", "a.log!",
                                                       "keep.log", "visible.txt"}));
  // No pattern names "sub" or "out.bin": they are ignored because the folder around them is.
  EXPECT_EQ(shown("build", true), (std::vector<std::string>{"sub/!", "out.bin!"}));
  EXPECT_TRUE(shown("build").empty());
}

TEST_F(ListFolder, Refusals) {
  s.file("ws/f.txt");
  // "../ws" would lead back to the root but is refused all the same, since ".." is rejected from
  // the text before the disk is asked.
  for (std::string bad : {"..", "/etc", "a/../..", "../ws"}) {
    auto e = list_folder(root, bad, false).error();
    EXPECT_EQ(e.display(), "That folder isn't inside this one") << bad;
  }
  EXPECT_EQ(list_folder(root, "f.txt", false).error().display(), "That isn't a folder");
  EXPECT_EQ(list_folder(root, "missing", false).error().kind, FilesError::Kind::NotFound);
}

TEST_F(ListFolder, NamesThatAreNotUtf8AreSkipped) {
  s.file("ws/bad\xFF");
  s.file("ws/good");
  EXPECT_EQ(shown(""), (std::vector<std::string>{"good"}));
}

}  // namespace
}  // namespace korvat::files
