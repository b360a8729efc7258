#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "core/lanes/exclude.h"
#include "core/sys/fd.h"
#include "core/sys/io.h"
#include "host/gitops.h"
#include "host/gitops_hardened.h"

namespace korvat::gitops {

tl::expected<std::optional<std::string>, rpc::RpcError> repo_toplevel(const std::string& root) {
  struct stat st;
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return tl::unexpected(
        rpc::RpcError::handler(rpc::RpcErrorKind::NotFound, std::string(kRemoteFolderMissing)));
  }
  if (auto top = detail::kept_toplevel(root)) return *top;
  auto run = git_command(root, {"rev-parse", "--show-toplevel"});
  if (!run) return tl::unexpected(run.error());
  if (!run->ok()) return std::nullopt;
  std::string top = trimmed_stdout(run->out);
  if (top.empty()) return std::nullopt;
  return top;
}

std::optional<std::pair<std::string, std::string>> git_dirs(const std::string& root) {
  auto run =
      git_command(root, {"rev-parse", "--path-format=absolute", "--git-dir", "--git-common-dir"});
  if (!run || !run->ok()) return std::nullopt;
  std::vector<std::string> dirs;
  for (const auto& line : output_lines(run->out)) {
    std::string dir = trimmed_stdout(line);
    if (!dir.empty()) dirs.push_back(std::move(dir));
    if (dirs.size() == 2) return std::pair(dirs[0], dirs[1]);
  }
  return std::nullopt;
}

void exclude_korvat_dir(const std::string& root) {
  auto top = repo_toplevel(root);
  if (!top || !*top) return;
  auto run = git_command(**top, {"rev-parse", "--git-common-dir"});
  if (!run) return;
  std::string common = trimmed_stdout(run->out);
  if (common.empty()) return;
  if (common[0] != '/') common = **top + "/" + common;
  // Best effort: a file that can't be read, or isn't a plain file, is left
  // as it is (rewriting it from an empty guess would lose the user's own
  // patterns, and a link or a pipe there must neither redirect nor hold us).
  (void)lanes::ensure_excluded(common, kKorvatExcludeLine);
}

}  // namespace korvat::gitops
