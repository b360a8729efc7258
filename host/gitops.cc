#include "host/gitops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>

#include "core/sys/fd.h"
#include "core/sys/io.h"
#include "core/sys/process.h"
#include "core/sys/run.h"
#include "core/text/utf8.h"

namespace korvat::gitops {
namespace {

constexpr const char* kOverrides[] = {
    "-c", "core.fsmonitor=",
    "-c", "core.hooksPath=/dev/null",
    "-c", "credential.helper=",
    "-c", "core.pager=cat",
    "-c", "core.sshCommand=",
    "-c", "core.askPass=",
    "-c", "uploadpack.packObjectsHook=",
};

sys::EnvList base_env(bool optional_locks_off) {
  sys::EnvList env;
  for (auto& [k, v] : sys::current_environment()) {
    if (k == "GIT_DIR" || k == "GIT_WORK_TREE" || k == "GIT_INDEX_FILE" ||
        k == "GIT_TERMINAL_PROMPT" || k == "LC_ALL" || k == "GIT_OPTIONAL_LOCKS") {
      continue;
    }
    env.emplace_back(k, v);
  }
  env.emplace_back("GIT_TERMINAL_PROMPT", "0");
  env.emplace_back("LC_ALL", "C");
  if (optional_locks_off) env.emplace_back("GIT_OPTIONAL_LOCKS", "0");
  return env;
}

tl::expected<CapturedRun, sys::IoError> run_captured(const std::string& repo,
                                                     std::vector<std::string> argv,
                                                     sys::EnvList env) {
  sys::RunOptions opts;
  opts.argv = std::move(argv);
  opts.cwd = repo;
  opts.env = std::move(env);
  auto ran = sys::run(opts);
  if (!ran) return tl::unexpected(ran.error());
  CapturedRun run;
  run.out = std::move(ran->out);
  run.err = std::move(ran->err);
  run.exited = !ran->status.signaled;
  run.status = ran->status.signaled ? -1 : ran->status.code;
  return run;
}

// Names of the repository's own filter drivers ("filter.<name>.<key>").
std::set<std::string> filter_drivers(const std::string& repo) {
  std::set<std::string> names;
  auto run = run_captured(
      repo, {"git", "config", "--local", "--name-only", "--get-regexp", "^filter\\..+\\."},
      base_env(false));
  if (!run) return names;
  std::string_view out = run->out;
  while (!out.empty()) {
    size_t nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
    if (line.size() < 7 || line.substr(0, 7) != "filter.") continue;
    size_t dot = line.rfind('.');
    if (dot == std::string_view::npos || dot < 7) continue;
    names.emplace(line.substr(7, dot - 7));
  }
  return names;
}

rpc::RpcError start_error(const sys::IoError& e) {
  return rpc::RpcError::handler(rpc::RpcErrorKind::Io, std::string(kCouldntRunGit) + e.text());
}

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

tl::expected<CapturedRun, rpc::RpcError> git_command(const std::string& repo,
                                                     const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"git"};
  argv.insert(argv.end(), std::begin(kOverrides), std::end(kOverrides));
  for (const auto& name : filter_drivers(repo)) {
    for (const char* key : {"clean=", "smudge=", "process=", "required=false"}) {
      argv.push_back("-c");
      argv.push_back("filter." + name + "." + key);
    }
  }
  if (!args.empty()) {
    argv.push_back(args[0]);
    if (args[0] == "diff" || args[0] == "show" || args[0] == "log") {
      argv.push_back("--no-ext-diff");
      argv.push_back("--no-textconv");
    }
    argv.insert(argv.end(), args.begin() + 1, args.end());
  }
  auto run = run_captured(repo, std::move(argv), base_env(true));
  if (!run) return tl::unexpected(start_error(run.error()));
  return *run;
}

std::string trimmed_stdout(std::string_view bytes) {
  return std::string(text::trim_white_space(text::decode_lossy(bytes)));
}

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
