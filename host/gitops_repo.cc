#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "core/lanes/exclude.h"
#include "core/sys/fd.h"
#include "core/sys/io.h"
#include "host/gitops.h"
#include "host/gitops_hardened.h"

namespace korvat::gitops {

namespace detail {

tl::expected<std::optional<std::vector<std::string>>, rpc::RpcError> rev_parse_paths(
    const std::string& repo, const std::vector<std::string>& flags,
    std::optional<std::chrono::milliseconds> limit) {
  auto run_for = [&](const std::vector<std::string>& some) {
    std::vector<std::string> args = {"rev-parse", "--path-format=absolute"};
    args.insert(args.end(), some.begin(), some.end());
    return capture(hardened_command(repo, {}, args, limit));
  };
  auto run = run_for(flags);
  if (!run) return tl::unexpected(run.error());
  if (!run->ok()) return std::nullopt;
  // git ends each path with a line feed and quotes nothing, so the lines
  // are the paths only while no path holds one.
  const std::string_view out = run->out;
  std::vector<std::string> paths;
  if (static_cast<size_t>(std::count(out.begin(), out.end(), '\n')) == flags.size() &&
      !out.empty() && out.back() == '\n') {
    for (size_t from = 0; from < out.size();) {
      const size_t nl = out.find('\n', from);
      paths.emplace_back(out.substr(from, nl - from));
      from = nl + 1;
    }
  } else if (flags.size() > 1) {
    for (const auto& flag : flags) {
      auto alone = run_for({flag});
      if (!alone) return tl::unexpected(alone.error());
      if (!alone->ok()) return std::nullopt;
      paths.push_back(printed_path(alone->out));
    }
  } else {
    paths.push_back(printed_path(out));
  }
  if (paths.size() != flags.size() ||
      std::any_of(paths.begin(), paths.end(), [](const auto& p) { return p.empty(); })) {
    return std::nullopt;
  }
  return paths;
}

}  // namespace detail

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
  std::string top = printed_path(run->out);
  if (top.empty()) return std::nullopt;
  return top;
}

std::optional<std::pair<std::string, std::string>> git_dirs(const std::string& root) {
  auto dirs =
      detail::rev_parse_paths(root, {"--git-dir", "--git-common-dir"}, limit_in_use(Limit::Read));
  if (!dirs || !*dirs) return std::nullopt;
  return std::pair((**dirs)[0], (**dirs)[1]);
}

void exclude_korvat_dir(const std::string& root) {
  auto top = repo_toplevel(root);
  if (!top || !*top) return;
  auto run = git_command(**top, {"rev-parse", "--git-common-dir"});
  if (!run) return;
  std::string common = printed_path(run->out);
  if (common.empty()) return;
  if (common[0] != '/') common = **top + "/" + common;
  // Best effort: a file that can't be read, or isn't a plain file, is left
  // as it is (rewriting it from an empty guess would lose the user's own
  // patterns, and a link or a pipe there must neither redirect nor hold us).
  (void)lanes::ensure_excluded(common, kKorvatExcludeLine);
}

}  // namespace korvat::gitops
