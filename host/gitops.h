// Running git for the host, with the hardened settings for read-only and
// bookkeeping runs, and the repository helpers built on it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "host/rpc.h"

namespace korvat::gitops {

inline constexpr std::string_view kCouldntRunGit = "Couldn't run git on the host: ";
inline constexpr std::string_view kRemoteFolderMissing = "The remote folder doesn't exist";
inline constexpr std::string_view kKorvatExcludeLine = ".korvat/";

struct CapturedRun {
  bool exited = false;  // ended normally (not by a signal)
  int status = -1;      // exit status when exited
  std::string out;
  std::string err;
  bool ok() const { return exited && status == 0; }
};

// A hardened run in `repo`: no file-system monitor, hooks, credential
// helpers, pager, SSH command, askpass, pack-objects hook or filter drivers.
// A non-zero exit is no error at this level.
tl::expected<CapturedRun, rpc::RpcError> git_command(const std::string& repo,
                                                     const std::vector<std::string>& args);

// Standard output decoded (lossy UTF-8) and trimmed of white space.
std::string trimmed_stdout(std::string_view bytes);

// The repository's top folder; nullopt outside a repository.
tl::expected<std::optional<std::string>, rpc::RpcError> repo_toplevel(const std::string& root);

// Adds ".korvat/" to the repository's exclude file unless a line already
// says so. Best effort: never fails towards the caller.
void exclude_korvat_dir(const std::string& root);

}  // namespace korvat::gitops
