/*
 * Calls the resolvers, error mappings and handlers directly, with no dispatcher or daemon, on
 * scratch folders in the real file system. Refusals are compared through one helper that looks at
 * code, kind and message together, so the texts users see are pinned too. The later tests also
 * check what is left on disk, because a correct answer alone wouldn't show that a failed write
 * cleaned up or that a link's target survived.
 */
#include "host/fsops.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cerrno>

#include "core/files/test_fixture.h"
#include "core/text/base64.h"

namespace korvat::fsops {
namespace {

using files::FilesError;
using files::PathError;
using files::testing::Scratch;
using rpc::RpcErrorKind;

struct Want {
  RpcErrorKind kind;
  std::string message;
};

// Uses EXPECT throughout, so one wrong error reports its code, kind and message in a single run,
// and the label tells which table row it was.
void expect_error(const rpc::RpcError& got, const Want& want, const std::string& label) {
  EXPECT_EQ(got.code, -32000) << label;
  EXPECT_EQ(rpc::kind_name(got.kind), rpc::kind_name(want.kind)) << label;
  EXPECT_EQ(got.message, want.message) << label;
}

TEST(ErrorMapping, FilesAndPathErrors) {
  using K = RpcErrorKind;
  // Io errors appear several times because their kind depends on the errno: ENOENT, then EACCES
  // and EPERM with a shared answer, then ENOSPC for the ones passed on with the system's text.
  const std::vector<std::pair<FilesError, Want>> cases = {
      {FilesError::not_found(), {K::NotFound, "That file or folder doesn't exist"}},
      {FilesError::changed(), {K::Conflict, "File changed on disk"}},
      {FilesError::exists("notes.md"), {K::Exists, "notes.md already exists"}},
      {FilesError::read_only(files::ReadOnlyReason::TooLarge),
       {K::ReadOnly, "This file is larger than 5 MB, so it's read-only"}},
      {FilesError::read_only(files::ReadOnlyReason::NoPermission),
       {K::ReadOnly, "You don't have permission to change this file"}},
      {FilesError::invalid("That's a folder"), {K::Invalid, "That's a folder"}},
      {FilesError::from_path(PathError::outside()),
       {K::PathEscape, "that path is outside the folder"}},
      {FilesError::from_path(PathError::look_alike()),
       {K::PathEscape, "that path uses look-alike or encoded characters"}},
      {FilesError::from_path(PathError::missing_folder()),
       {K::NotFound, "The remote folder doesn't exist"}},
      {FilesError::from_path(PathError::io("entity not found")), {K::Io, "entity not found"}},
      {FilesError::from_io(sys::IoError::from_errno(ENOENT)),
       {K::NotFound, "That file or folder doesn't exist"}},
      {FilesError::from_io(sys::IoError::from_errno(EACCES)),
       {K::ReadOnly, "You don't have permission to change this file"}},
      {FilesError::from_io(sys::IoError::from_errno(EPERM)),
       {K::ReadOnly, "You don't have permission to change this file"}},
      {FilesError::from_io(sys::IoError::from_errno(ENOSPC)),
       {K::Io, "No space left on device (os error 28)"}},
  };
  for (const auto& [err, want] : cases) expect_error(files_error_to_rpc(err), want, err.display());
  expect_error(exists_error(sys::IoError::from_errno(EEXIST)),
               {K::Exists, "That file already exists"}, "EEXIST");
  // Shows the fall-through: an errno other than EEXIST gets the general mapping.
  expect_error(exists_error(sys::IoError::from_errno(EACCES)),
               {K::ReadOnly, "You don't have permission to change this file"}, "EACCES");
}

TEST(ResolveWorkspacePath, ChangeChecks) {
  Scratch s;
  s.file("ws/.git/HEAD", "ref");
  s.file("ws/src/a.txt");
  const std::string root = s / "ws";
  using K = RpcErrorKind;
  const Want git_own{K::ReadOnly, "Pelmora doesn't change git's own files"};
  const Want itself{K::Invalid, "That's the workspace folder itself"};
  // Covers git's folder at the top, nested and in other letter cases, then three spellings of the
  // root. No file exists at ".git/config", yet the answer is ReadOnly and not NotFound.
  const std::vector<std::pair<std::string, Want>> refused = {
      {".git/config", git_own},
      {"src/.Git/x", git_own},
      {".GIT", git_own},
      {".", itself},
      {"src/..", itself},
      {root, itself},
      {"", {K::Invalid, "No path"}},
  };
  for (const auto& [path, want] : refused) {
    auto r = resolve_workspace_path(root, path, true);
    ASSERT_FALSE(r) << path;
    expect_error(r.error(), want, path);
    // The entry check must refuse the same paths with the same errors, so delete and rename can't
    // get at them either.
    auto e = resolve_entry_path(root, path);
    ASSERT_FALSE(e) << path;
    expect_error(e.error(), want, "entry " + path);
  }
  EXPECT_TRUE(resolve_workspace_path(root, ".git/HEAD", false));
  // Only a whole ".git" component is protected, and a path for a change may name a file that
  // doesn't exist yet.
  EXPECT_TRUE(resolve_workspace_path(root, "src/.gitx", true));
  auto missing = resolve_workspace_path(s / "nope", "a", false);
  expect_error(missing.error(), {K::NotFound, "The remote folder doesn't exist"}, "missing root");
}

TEST(FsDirs, ChoosingAndSortingFolders) {
  Scratch s;
  const std::string home = s / "home";
  for (std::string d : {"Zeta", ".config", "apple", "Banana", "b"}) s.dir("home/" + d);
  s.file("home/file.txt");
  s.link("home/to_apple", "apple");
  s.link("home/broken", "nowhere");
  // The link to a folder is listed, while the plain file and the broken link are left out. Letter
  // case doesn't affect the order, and the hidden folder comes last although "." sorts before
  // letters.
  const std::vector<std::string> want = {"apple", "b", "Banana", "to_apple", "Zeta", ".config"};
  // Six spellings of one folder; the last needs canonicalizing before it equals home.
  for (std::string p : std::vector<std::string>{"~", "", "  ~ ", "~/", home, home + "/./"}) {
    auto r = handle_fs_dirs({p}, home);
    ASSERT_TRUE(r) << p << ": " << r.error().message;
    EXPECT_EQ(r->path, home) << p;
    EXPECT_EQ(r->parent, s.path()) << p;
    EXPECT_EQ(r->dirs, want) << p;
  }
  EXPECT_EQ(handle_fs_dirs({"/"}, home)->parent, std::nullopt);
  using K = RpcErrorKind;
  // None of these starts with "/" or "~/", and another user's home is not expanded.
  for (std::string p : {"~root", "docs", "./x"}) {
    expect_error(handle_fs_dirs({p}, home).error(), {K::Invalid, "Use an absolute path"}, p);
  }
  expect_error(handle_fs_dirs({s / "nope"}, home).error(),
               {K::NotFound, "That folder doesn't exist on the host"}, "missing");
  expect_error(handle_fs_dirs({home + "/file.txt"}, home).error(),
               {K::Invalid, "That's not a folder"}, "file");
}

TEST(FsWrite, FailedRawWriteLeavesNoFile) {
  Scratch s;
  s.dir("ws");
  struct rlimit old;
  ::getrlimit(RLIMIT_FSIZE, &old);
  // Going over the file size limit raises SIGXFSZ, which by default ends the process; once it is
  // ignored, the write fails with EFBIG instead.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered, to 1000 bytes against a body of 5000, so the old value can be
  // put back without privileges.
  small.rlim_cur = 1000;
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto r = handle_fs_write({s / "ws", "big.bin", std::nullopt,
                            text::base64_encode(std::string(5000, 'x')), std::nullopt});
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  // Asserted only after the limit and the signal handler are restored, because a failed ASSERT
  // returns at once and would leave both changed for later tests.
  ASSERT_FALSE(r);
  expect_error(r.error(), {RpcErrorKind::Io, "File too large (os error 27)"}, "EFBIG");
  // Part of the data may have fitted under the limit before the failure, and none of it may remain
  // under this name.
  EXPECT_FALSE(s.exists("ws/big.bin"));
}

TEST(FsDelete, LinksAreRemovedNotFollowed) {
  Scratch s;
  s.file("ws/data/keep.txt", "k");
  s.link("ws/to_data", "data");
  // Relative to the workspace this is its parent, so following the link would leave the root.
  s.link("ws/to_outside", "..");
  s.link("ws/dangling", "nowhere");
  // A link to itself can't be resolved at all, so deleting it works only if it is never followed.
  s.link("ws/loop", "loop");
  const std::string root = s / "ws";
  for (std::string link : {"to_data", "to_outside", "dangling", "loop"}) {
    auto r = handle_fs_delete({root, link});
    EXPECT_TRUE(r) << link << ": " << (r ? "" : r.error().message);
    EXPECT_FALSE(s.exists("ws/" + link)) << link;
  }
  EXPECT_EQ(s.read("ws/data/keep.txt"), "k");
  s.link("ws/d2", "data");
  // Renaming has to move the link and leave the folder it points to alone.
  ASSERT_TRUE(handle_fs_rename({root, "d2", "d3"}));
  EXPECT_TRUE(s.exists("ws/d3"));
  EXPECT_EQ(s.read("ws/data/keep.txt"), "k");
  // Three dots aren't taken as an ordinary missing name: the path check refuses them.
  EXPECT_EQ(handle_fs_delete({root, "d3/..."}).error().kind, RpcErrorKind::PathEscape);
}

}  // namespace
}  // namespace korvat::fsops
