#include "host/gitops.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <iterator>
#include <set>

#include "core/text/utf8.h"
#include "host/gitops_hardened.h"
#include "host/gitops_parse.h"

namespace korvat::gitops {
namespace {

// Each pair overrides a setting that could make a read-only run start a
// program the repository names.
constexpr std::pair<std::string_view, std::string_view> kHardening[] = {
    {"core.fsmonitor", ""},
    {"core.hooksPath", "/dev/null"},
    {"credential.helper", ""},
    {"core.pager", "cat"},
    {"core.sshCommand", ""},
    {"core.askPass", ""},
    {"uploadpack.packObjectsHook", ""},
    // `git log` would otherwise verify signatures with the repository's gpg.program.
    {"log.showSignature", "false"},
    // A submodule's diff shown in full is a diff run inside the submodule,
    // where its own external diff and text conversions would apply.
    {"diff.submodule", "short"},
};

constexpr std::pair<std::string_view, std::string_view> kDriverKeys[] = {
    {"clean", ""},
    {"smudge", ""},
    {"process", ""},
    {"required", "false"},
};

constexpr size_t kFailureLines = 4;
constexpr size_t kFailureChars = 600;

using detail::set_env;
using detail::Setting;

// Settings passed through the environment as well as with "-c": "-c" splits
// its word at the first "=", so a driver name holding one would escape it.
// They go after any the daemon was given, so ours win.
void add_env_settings(sys::EnvList& env, const std::vector<Setting>& settings) {
  size_t base = 0;
  if (auto count = sys::env_lookup(env, "GIT_CONFIG_COUNT")) {
    auto [end, ec] = std::from_chars(count->data(), count->data() + count->size(), base);
    if (ec != std::errc() || end != count->data() + count->size()) base = 0;
  }
  for (size_t i = 0; i < settings.size(); ++i) {
    set_env(env, "GIT_CONFIG_KEY_" + std::to_string(base + i), settings[i].first);
    set_env(env, "GIT_CONFIG_VALUE_" + std::to_string(base + i), settings[i].second);
  }
  set_env(env, "GIT_CONFIG_COUNT", std::to_string(base + settings.size()));
}

// Pathspecs in the run are read as literal names: a file may well be named
// ":(glob)**" or "*". Git refuses literal beside the other global pathspec
// settings, so those are dropped should the daemon have been given them.
void literal_pathspecs(sys::EnvList& env) {
  std::erase_if(env, [](const auto& kv) {
    return kv.first == "GIT_GLOB_PATHSPECS" || kv.first == "GIT_NOGLOB_PATHSPECS" ||
           kv.first == "GIT_ICASE_PATHSPECS";
  });
  set_env(env, "GIT_LITERAL_PATHSPECS", "1");
}

std::vector<Setting> hardened_settings(const std::set<std::string>& drivers) {
  std::vector<Setting> settings;
  for (const auto& [key, value] : kHardening) settings.emplace_back(key, value);
  for (const auto& name : drivers) {
    for (const auto& [key, value] : kDriverKeys) {
      settings.emplace_back("filter." + name + "." + std::string(key), value);
    }
  }
  return settings;
}

// The subcommand of a git command line: the first word after "git" that is
// not a "-c" setting.
std::string subcommand(const std::vector<std::string>& argv) {
  for (size_t i = 1; i < argv.size(); ++i) {
    if (argv[i] == "-c") {
      ++i;
    } else {
      return argv[i];
    }
  }
  return {};
}

// Read-only runs that can start no program the repository names whatever
// its configuration: no filter-driver discovery for them.
bool runs_no_program(const std::vector<std::string>& args) {
  return !args.empty() && args[0] == "rev-parse";
}

std::atomic<int64_t> read_limit_ms{std::chrono::milliseconds(kReadLimit).count()};
std::atomic<int64_t> remote_limit_ms{std::chrono::milliseconds(kRemoteLimit).count()};
std::atomic<int64_t> change_limit_ms{std::chrono::milliseconds(kChangeLimit).count()};
std::atomic<uint64_t> memory_limit{kMemoryLimit};
std::atomic<int64_t> grace_ms{std::chrono::milliseconds(kStopGrace).count()};

// A read-only run never needs a remote: a transport of this name allows none
// (a helper would have to be a program "git-remote-none" that git finds).
constexpr std::string_view kNoTransport = "none";

rpc::RpcError start_error(const sys::IoError& e) {
  return rpc::RpcError::handler(rpc::RpcErrorKind::Io, std::string(kCouldntRunGit) + e.text());
}

std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return text.find(n) != std::string_view::npos; });
}

// The message for a remote failure the user can act on, or nullopt.
std::optional<rpc::RpcError> known_remote_failure(std::string_view word, std::string_view text) {
  const std::string lower = ascii_lower(text::decode_lossy(text));
  auto invalid = [](std::string message) {
    return rpc::RpcError::handler(rpc::RpcErrorKind::Invalid, std::move(message));
  };
  if (contains_any(lower, {"authentication failed", "permission denied", "could not read username",
                           "terminal prompts disabled", "host key verification failed"})) {
    return invalid("Git on the host couldn't sign in to the remote. " + std::string(word) +
                   " once from a terminal on the host so its credentials are saved, then try "
                   "again.");
  }
  if (contains_any(lower, {"non-fast-forward", "fetch first", "[rejected]"})) {
    return invalid("The remote has commits you don't have. Pull first.");
  }
  if (contains_any(lower, {"divergent branches", "need to specify how to reconcile"})) {
    return invalid(
        "Your branch and the remote both have new commits. Pull from a terminal on the host to "
        "choose merge or rebase.");
  }
  if (contains_any(lower, {"conflict"})) {
    return invalid("Pulling hit conflicts. Resolve them in the changed files, then commit.");
  }
  return std::nullopt;
}

// Where git says a lock file it needs is there already ("Unable to create
// '<path>.lock': File exists."): left by a git that was killed, it refuses
// every later change until it is deleted, and the path says which file.
// The advice git prints after it is five lines long.
bool names_lock_in_the_way(std::string_view line) {
  return line.find("Unable to create '") != std::string_view::npos &&
         line.find(".lock': File exists") != std::string_view::npos;
}

std::string failure_text(std::string_view err, std::string_view out) {
  std::string message = git_failure_message(err);
  return message.empty() ? git_failure_message(out) : message;
}

}  // namespace

namespace detail {

void set_env(sys::EnvList& env, std::string_view name, std::string value) {
  std::erase_if(env, [&](const auto& kv) { return kv.first == name; });
  env.emplace_back(std::string(name), std::move(value));
}

sys::RunOptions hardened_command(const std::string& repo, const std::set<std::string>& drivers,
                                 const std::vector<std::string>& args,
                                 std::optional<std::chrono::milliseconds> limit) {
  sys::RunOptions cmd = git_base_command(repo);
  const std::vector<Setting> settings = hardened_settings(drivers);
  for (const auto& [key, value] : settings) {
    cmd.argv.push_back("-c");
    cmd.argv.push_back(key + "=" + value);
  }
  add_env_settings(*cmd.env, settings);
  set_env(*cmd.env, "GIT_OPTIONAL_LOCKS", "0");
  // Above any "protocol.*.allow" the repository sets, and inherited by the
  // fetch a partial clone starts for a missing object, and by the runs in
  // submodules: the fetch fails at once, before an upload-pack command, a
  // proxy or an "ext::" command the configuration names can start.
  set_env(*cmd.env, "GIT_ALLOW_PROTOCOL", std::string(kNoTransport));
  literal_pathspecs(*cmd.env);
  cmd.data_limit = run_limits().memory;
  if (!args.empty()) {
    cmd.argv.push_back(args[0]);
    if (args[0] == "diff" || args[0] == "show" || args[0] == "log") {
      cmd.argv.insert(cmd.argv.end(), std::begin(kDiffFormArgs), std::end(kDiffFormArgs));
    }
    cmd.argv.insert(cmd.argv.end(), args.begin() + 1, args.end());
  }
  // Its own group (the runner's default), so the stop also ends what git
  // started: the status runs in submodules, above all.
  cmd.deadline = limit;
  return cmd;
}

}  // namespace detail

void set_run_limits(const RunLimits& limits) {
  read_limit_ms = limits.read.count();
  remote_limit_ms = limits.remote.count();
  change_limit_ms = limits.change.count();
  memory_limit = limits.memory;
  grace_ms = limits.grace.count();
}

RunLimits run_limits() {
  return {std::chrono::milliseconds(read_limit_ms.load()),
          std::chrono::milliseconds(remote_limit_ms.load()),
          std::chrono::milliseconds(change_limit_ms.load()), memory_limit.load(),
          std::chrono::milliseconds(grace_ms.load())};
}

std::chrono::milliseconds limit_in_use(Limit limit) {
  const RunLimits limits = run_limits();
  return limit == Limit::Change ? limits.change : limits.read;
}

std::string took_over(std::string_view word, std::chrono::milliseconds limit) {
  constexpr int64_t kHourMs = 3600 * 1000;
  const std::string length = limit.count() >= kHourMs && limit.count() % kHourMs == 0
                                 ? std::to_string(limit.count() / kHourMs) + " h"
                                 : std::to_string((limit.count() + 999) / 1000) + " s";
  return std::string(word) + " took over " + length + " and was stopped.";
}

sys::RunOptions git_base_command(const std::string& repo) {
  sys::RunOptions cmd;
  cmd.argv = {"git"};
  cmd.cwd = repo;
  sys::EnvList env = sys::current_environment();
  std::erase_if(env, [](const auto& kv) {
    return kv.first == "GIT_DIR" || kv.first == "GIT_WORK_TREE" || kv.first == "GIT_INDEX_FILE";
  });
  set_env(env, "GIT_TERMINAL_PROMPT", "0");
  set_env(env, "LC_ALL", "C");
  cmd.env = std::move(env);
  // A hook's background job may hold git's output for as long as it runs.
  cmd.after_exit = kAfterExit;
  // Killed outright, git would leave its lock files (the index's above all)
  // and the repository refuses every change after it until they are gone.
  cmd.stop_grace = run_limits().grace;
  return cmd;
}

sys::RunOptions change_command(const std::string& repo, const std::vector<std::string>& args,
                               Limit limit) {
  sys::RunOptions cmd = git_base_command(repo);
  // Colour off: what git prints becomes a failure's message, and under
  // color.ui=always the status a refused commit prints would carry escapes.
  cmd.argv.insert(cmd.argv.end(), {"-c", "core.fsmonitor=", "-c", "color.ui=never"});
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.output_cap = kChangeOutputKeep;
  cmd.keep_last = true;
  // Its own group (the runner's default), so the stop also ends the hooks
  // and filters git started.
  cmd.deadline = limit_in_use(limit);
  return cmd;
}

tl::expected<CapturedRun, rpc::RpcError> capture(const sys::RunOptions& cmd, bool* stopped) {
  auto ran = sys::run(cmd);
  if (!ran) return tl::unexpected(start_error(ran.error()));
  if (stopped) *stopped = ran->timed_out;
  if (ran->timed_out) {
    return tl::unexpected(rpc::RpcError::handler(
        rpc::RpcErrorKind::Io, took_over("Git " + subcommand(cmd.argv), *cmd.deadline)));
  }
  CapturedRun run;
  run.out = std::move(ran->out);
  run.err = std::move(ran->err);
  run.out_cut = ran->out_cut;
  run.exited = !ran->status.signaled;
  run.status = ran->status.signaled ? -1 : ran->status.code;
  return run;
}

namespace detail {

tl::expected<sys::RunOptions, rpc::RpcError> hardened_run(const std::string& repo,
                                                          const std::vector<std::string>& args,
                                                          Limit limit) {
  const std::chrono::milliseconds deadline = limit_in_use(limit);
  std::set<std::string> drivers;
  if (!runs_no_program(args)) {
    auto found = run_drivers(repo, args, deadline);
    if (!found) return tl::unexpected(found.error());
    drivers = std::move(*found);
  }
  sys::RunOptions cmd = hardened_command(repo, drivers, args, deadline);
  // A checkout or a removal the user asked for takes what it would in a
  // terminal.
  if (limit == Limit::Change) cmd.data_limit.reset();
  return cmd;
}

}  // namespace detail

tl::expected<CapturedRun, rpc::RpcError> git_command(const std::string& repo,
                                                     const std::vector<std::string>& args,
                                                     Limit limit, GitOutput output) {
  auto made = detail::hardened_run(repo, args, limit);
  if (!made) return tl::unexpected(made.error());
  sys::RunOptions& cmd = *made;
  cmd.output_cap = output.cap;
  cmd.stop_at_cap = output.stop;
  cmd.out_sink = std::move(output.sink);
  return capture(cmd);
}

tl::expected<std::string, rpc::RpcError> run_git(const std::string& repo,
                                                 const std::vector<std::string>& args,
                                                 Limit limit) {
  auto run = git_command(repo, args, limit);
  if (!run) return tl::unexpected(run.error());
  if (!run->ok()) return tl::unexpected(failure_error(*run));
  return trimmed_stdout(run->out);
}

tl::expected<CapturedRun, rpc::RpcError> run_git_paths_captured(
    const std::string& repo, const std::vector<std::string>& args,
    const std::vector<std::string>& paths, Limit limit, const std::optional<std::string>& input) {
  sys::RunOptions cmd = change_command(repo, args, limit);
  if (!paths.empty()) {
    if (!std::all_of(paths.begin(), paths.end(), [](const auto& p) { return is_repo_path(p); })) {
      return tl::unexpected(not_in_repo_error());
    }
    cmd.argv.push_back("--");
    cmd.argv.insert(cmd.argv.end(), paths.begin(), paths.end());
    // Only runs that carry paths: hooks of the others inherit git's
    // environment and may rely on patterns of their own.
    literal_pathspecs(*cmd.env);
  }
  if (input) cmd.input = *input;
  return capture(cmd);
}

rpc::RpcError change_error(const CapturedRun& run) {
  // Git asks for an identity above its hints, so the whole text is searched.
  if (contains_any(run.err, {"Please tell me who you are", "user.email"})) {
    return rpc::RpcError::handler(rpc::RpcErrorKind::Invalid, std::string(kNoIdentity));
  }
  return failure_error(run);
}

tl::expected<void, rpc::RpcError> run_git_paths(const std::string& repo,
                                                const std::vector<std::string>& args,
                                                const std::vector<std::string>& paths, Limit limit,
                                                const std::optional<std::string>& input) {
  auto run = run_git_paths_captured(repo, args, paths, limit, input);
  if (!run) return tl::unexpected(run.error());
  if (!run->ok()) return tl::unexpected(change_error(*run));
  return {};
}

tl::expected<void, rpc::RpcError> run_remote(const std::string& repo, std::string_view word,
                                             const std::vector<std::string>& args) {
  sys::RunOptions cmd = change_command(repo, args, Limit::Change);
  set_env(*cmd.env, "GIT_MERGE_AUTOEDIT", "no");
  // Its own group, so the deadline also ends the SSH or helper git started.
  cmd.group = sys::ProcessGroup::NewGroup;
  cmd.deadline = run_limits().remote;
  auto ran = sys::run(cmd);
  if (!ran) return tl::unexpected(start_error(ran.error()));
  if (ran->timed_out) {
    return tl::unexpected(rpc::RpcError::handler(
        rpc::RpcErrorKind::Io,
        took_over(word, *cmd.deadline) + " Check the host can reach the remote."));
  }
  if (!ran->status.signaled && ran->status.code == 0) return {};
  return tl::unexpected(map_remote_error(word, ran->err, ran->out));
}

std::string git_failure_message(std::string_view err) {
  const std::string text = text::decode_lossy(err);
  std::vector<std::string_view> kept;
  for (std::string_view line : text_lines(text)) {
    if (!text::is_blank(line)) kept.push_back(line);
  }
  if (kept.empty()) return {};
  // The last line says what went wrong (a hook's reason comes last, after
  // whatever it printed before), so it is kept whole, or its end when it
  // alone is too long: a progress bar redrawn on one line can be megabytes.
  const std::string_view last = text::last_code_points(kept.back(), kFailureChars);
  size_t room = kFailureChars - text::count_code_points(last);
  auto fit = [&room](std::string piece) {
    std::string_view cut = text::last_code_points(piece, room);
    while (!cut.empty() && cut.front() == '\n') cut.remove_prefix(1);
    room -= text::count_code_points(cut);
    return std::string(cut);
  };
  const size_t first = kept.size() > kFailureLines ? kept.size() - kFailureLines : 0;
  std::string lock;
  for (size_t i = 0; i < first && lock.empty(); ++i) {
    if (names_lock_in_the_way(kept[i])) lock = fit(std::string(kept[i]) + '\n');
  }
  std::string before;
  for (size_t i = first; i + 1 < kept.size(); ++i) {
    before += kept[i];
    before += '\n';
  }
  return lock + fit(std::move(before)) + std::string(last);
}

bool diff_succeeded(const CapturedRun& run) {
  return run.out_cut || (run.exited && (run.status == 0 || run.status == 1));
}

rpc::RpcError failure_error(const CapturedRun& run) {
  return rpc::RpcError::handler(rpc::RpcErrorKind::Io, failure_text(run.err, run.out));
}

rpc::RpcError map_remote_error(std::string_view word, std::string_view err, std::string_view out) {
  if (auto known = known_remote_failure(word, err)) return *known;
  if (auto known = known_remote_failure(word, out)) return *known;
  return rpc::RpcError::handler(rpc::RpcErrorKind::Io, failure_text(err, out));
}

std::string trimmed_stdout(std::string_view bytes) {
  return std::string(text::trim_white_space(text::decode_lossy(bytes)));
}

std::string printed_path(std::string_view out) {
  if (!out.empty() && out.back() == '\n') out.remove_suffix(1);
  return std::string(out);
}

tl::expected<std::string, rpc::RpcError> answer_path(std::string path) {
  if (text::is_valid_utf8(path)) return path;
  return tl::unexpected(
      rpc::RpcError::handler(rpc::RpcErrorKind::Invalid, std::string(kPathNotUtf8)));
}

std::vector<std::string> output_lines(std::string_view text) {
  std::vector<std::string> lines;
  for (std::string_view line : text_lines(text)) {
    if (!line.empty()) lines.emplace_back(line);
  }
  return lines;
}

bool is_repo_path(std::string_view path) {
  if (path.empty() || path[0] == '-' || path[0] == '/') return false;
  if (path.find('\0') != std::string_view::npos) return false;
  while (!path.empty()) {
    size_t slash = path.find('/');
    if (path.substr(0, slash) == "..") return false;
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  }
  return true;
}

rpc::RpcError not_in_repo_error() {
  return rpc::RpcError::handler(rpc::RpcErrorKind::PathEscape, std::string(kNotInRepository));
}

rpc::RpcError not_a_repository_error() {
  return rpc::RpcError::handler(rpc::RpcErrorKind::Invalid, std::string(kNotARepository));
}

}  // namespace korvat::gitops
