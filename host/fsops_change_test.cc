// Edge cases of the change methods (fs.write, fs.create, fs.delete,
// fs.rename) around links, pipes and odd targets.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/crypto/sha256.h"
#include "core/files/test_fixture.h"
#include "core/text/base64.h"
#include "host/fsops.h"

namespace korvat::fsops {
namespace {

using files::testing::Scratch;
using rpc::RpcErrorKind;

// One row of the table: the outcome of a call already made, next to the error it should have
// produced.
struct Refusal {
  std::string label;
  Result<void> got;
  RpcErrorKind kind;
  std::string message;
};

// Throws away the hash and time of a write so that its outcome fits the same column as create,
// delete and rename; an error passes through unchanged.
Result<void> drop(Result<rpc::FileWritten> r) {
  if (!r) return tl::unexpected(r.error());
  return {};
}

TEST(ChangeMethodEdges, LinksPipesAndOddTargets) {
  Scratch s;
  // A second scratch folder, outside the workspace, shows whether a refused call still reached
  // through a link.
  Scratch outside;
  s.file("ws/f.txt", "f");
  s.dir("ws/d");
  s.link("ws/dangling", "nowhere");
  s.link("ws/out_link", outside.path());
  s.link("ws/out_file", outside / "secret.txt");
  outside.file("secret.txt", "s");
  // Opening a pipe can block until its other end is opened, so a handler that simply opened it
  // could hang the test.
  ASSERT_EQ(::mkfifo((s / "ws/pipe").c_str(), 0644), 0);
  const std::string root = s / "ws";
  const std::string data = text::base64_encode("xyz");
  const std::string escape = "that path is outside the folder";

  // The calls run while this list is built, from top to bottom, before any expectation is looked
  // at. Later rows rely on earlier refusals having changed nothing: f.txt must still be there for
  // the last rename.
  const std::vector<Refusal> cases = {
      {"text save over a dangling link",
       drop(handle_fs_write({root, "dangling", "t", std::nullopt, std::nullopt})), RpcErrorKind::Io,
       "entity not found"},
      {"text save over a pipe", drop(handle_fs_write({root, "pipe", "t", std::nullopt, "h"})),
       RpcErrorKind::Invalid, "That isn't a regular file"},
      {"raw write over a dangling link",
       drop(handle_fs_write({root, "dangling", std::nullopt, data, std::nullopt})),
       RpcErrorKind::Io, "entity not found"},
      {"raw write over a pipe",
       drop(handle_fs_write({root, "pipe", std::nullopt, data, std::nullopt})),
       RpcErrorKind::Exists, "That file already exists"},
      {"raw write through a link to outside",
       drop(handle_fs_write({root, "out_link/new.bin", std::nullopt, data, std::nullopt})),
       RpcErrorKind::PathEscape, escape},
      {"text save through a link to an outside file",
       drop(handle_fs_write({root, "out_file", "t", std::nullopt, crypto::sha256_hex("s")})),
       RpcErrorKind::PathEscape, escape},
      // The path check can't resolve a dangling link in the last place.
      {"create over a dangling link", handle_fs_create({root, "dangling", rpc::EntryKind::File}),
       RpcErrorKind::Io, "entity not found"},
      {"create through a link to outside",
       handle_fs_create({root, "out_link/x", rpc::EntryKind::Dir}), RpcErrorKind::PathEscape,
       escape},
      {"rename into a link to outside", handle_fs_rename({root, "f.txt", "out_link/f.txt"}),
       RpcErrorKind::PathEscape, escape},
      {"rename out of a link to outside", handle_fs_rename({root, "out_link/secret.txt", "s.txt"}),
       RpcErrorKind::PathEscape, escape},
      {"delete through a link to outside", handle_fs_delete({root, "out_link/secret.txt"}),
       RpcErrorKind::PathEscape, escape},
      {"rename a folder into itself", handle_fs_rename({root, "d", "d/inner"}), RpcErrorKind::Io,
       "Invalid argument (os error 22)"},
      {"rename onto a dangling link", handle_fs_rename({root, "f.txt", "dangling"}),
       RpcErrorKind::Exists, "dangling already exists"},
  };
  for (const auto& c : cases) {
    // Stops the test on an unexpected success, since error() may be read only when there is no
    // value.
    ASSERT_FALSE(c.got) << c.label;
    EXPECT_EQ(c.got.error().code, -32000) << c.label;
    // Names are compared rather than enum values so that a mismatch prints readably.
    EXPECT_EQ(rpc::kind_name(c.got.error().kind), rpc::kind_name(c.kind)) << c.label;
    EXPECT_EQ(c.got.error().message, c.message) << c.label;
  }
  // An error alone doesn't prove that nothing happened, so the outside folder and the rename
  // source are checked as well.
  EXPECT_EQ(outside.read("secret.txt"), "s");
  EXPECT_FALSE(outside.exists("new.bin"));
  EXPECT_FALSE(outside.exists("x"));
  EXPECT_EQ(s.read("ws/f.txt"), "f");

  // Acting on a link to outside touches only the link.
  ASSERT_TRUE(handle_fs_rename({root, "out_link", "moved_link"}));
  // Depends on the rename just above, which gave the link this name.
  ASSERT_TRUE(handle_fs_delete({root, "moved_link"}));
  ASSERT_TRUE(handle_fs_delete({root, "out_file"}));
  EXPECT_EQ(outside.read("secret.txt"), "s");
}

// Puts a pipe and two links to outside deep inside a tree, so the removal has to unlink each of
// them without opening or following it.
TEST(ChangeMethodEdges, DeleteRemovesFoldersHoldingPipesAndLinks) {
  Scratch s;
  Scratch outside;
  outside.file("keep.txt", "k");
  s.file("ws/tree/a/b/c.txt", "c");
  ASSERT_EQ(::mkfifo((s / "ws/tree/a/pipe").c_str(), 0644), 0);
  s.link("ws/tree/a/b/out", outside.path());
  s.link("ws/tree/a/b/out_file", outside / "keep.txt");
  ASSERT_TRUE(handle_fs_delete({s / "ws", "tree"}));
  EXPECT_FALSE(s.exists("ws/tree"));
  // Would fail if the removal had gone through either link, as both lead to this file.
  EXPECT_EQ(outside.read("keep.txt"), "k");
}

}  // namespace
}  // namespace korvat::fsops
