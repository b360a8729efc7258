#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "core/sys/fd.h"
#include "core/sys/io.h"
#include "host/gitops.h"

namespace korvat::gitops {
namespace {

// Reads the exclude file; a missing file is empty, any other failure stops.
std::optional<std::string> read_exclude(const std::string& path) {
  auto text = sys::read_file(path);
  if (text) return *text;
  if (text.error().errnum == ENOENT) return std::string();
  return std::nullopt;
}

bool has_korvat_line(std::string_view content) {
  while (!content.empty()) {
    size_t nl = content.find('\n');
    std::string_view line = content.substr(0, nl);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line == kKorvatExcludeLine) return true;
    if (nl == std::string_view::npos) break;
    content.remove_prefix(nl + 1);
  }
  return false;
}

}  // namespace

tl::expected<std::optional<std::string>, rpc::RpcError> repo_toplevel(const std::string& root) {
  struct stat st;
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return tl::unexpected(
        rpc::RpcError::handler(rpc::RpcErrorKind::NotFound, std::string(kRemoteFolderMissing)));
  }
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
  const std::string info = common + "/info";
  const std::string path = info + "/exclude";
  // A file that can't be read is left alone: rewriting it from an empty
  // guess would lose the user's own patterns.
  auto content = read_exclude(path);
  if (!content || has_korvat_line(*content)) return;
  std::error_code ec;
  std::filesystem::create_directories(info, ec);
  std::string add;
  if (!content->empty() && content->back() != '\n') add += '\n';
  add += kKorvatExcludeLine;
  add += '\n';
  // Appending keeps whatever is there, even if it changed since the read.
  sys::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (fd) (void)sys::write_all(fd.get(), add);
}

}  // namespace korvat::gitops
