#include "host/run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "core/sys/fd.h"
#include "core/sys/io.h"
#include "core/sys/process.h"
#include "core/sys/signals.h"
#include "core/sys/thread.h"
#include "host/child_env.h"
#include "host/paths.h"

namespace korvat::run {
namespace {

constexpr std::string_view kMissingDashes = "missing -- before the command";
constexpr std::string_view kNeedsKeyValue = "--env needs K=V";
constexpr std::string_view kNothingToRun = "nothing to run";
constexpr std::string_view kCwdRequired = "--cwd is required";
constexpr std::string_view kUnknownArgument = "unknown argument ";
constexpr std::string_view kNoFolder = "korvat-host: the remote folder doesn't exist\n";
constexpr size_t kCopyBuffer = 65536;
constexpr auto kTermGrace = std::chrono::seconds(3);
constexpr auto kKillGrace = std::chrono::seconds(2);

bool is_folder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool file_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Thread "relay": our input to the command's, then the end of input is the
// command's cue to finish; one that outlives it is ended with its group.
void run_stdin_thread(sys::UniqueFd input, pid_t pid) {
  while (true) {
    auto chunk = sys::read_some(STDIN_FILENO, kCopyBuffer);
    if (!chunk || chunk->empty()) break;
    if (!sys::write_all(input.get(), *chunk)) break;
  }
  input.reset();
  std::this_thread::sleep_for(kTermGrace);
  ::kill(-pid, SIGTERM);
  std::this_thread::sleep_for(kKillGrace);
  ::kill(-pid, SIGKILL);
}

// The signals that would end `run` from a terminal or a supervisor. The
// command sits in a process group of its own, so Ctrl-C at the terminal
// reaches only `run`; passing them on ends the command with it instead of
// leaving it behind.
sigset_t forwarded_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// Thread "signals": every forwarded signal that reaches `run` goes to the
// command's process group. The group stays ours until `run` exits, since the
// command is not reaped before then.
void forward_signals_thread(sigset_t set, pid_t pid) {
  while (true) {
    int sig = 0;
    if (::sigwait(&set, &sig) != 0) return;
    ::kill(-pid, sig);
  }
}

}  // namespace

tl::expected<RunRequest, std::string> parse_run_args(const std::vector<std::string>& words) {
  RunRequest req;
  bool have_cwd = false;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--cwd") {
      if (i + 1 >= words.size()) break;
      req.cwd = words[++i];
      have_cwd = true;
    } else if (w == "--env") {
      if (i + 1 >= words.size()) return tl::unexpected(std::string(kNeedsKeyValue));
      const std::string& pair = words[++i];
      size_t eq = pair.find('=');
      if (eq == std::string::npos) return tl::unexpected(std::string(kNeedsKeyValue));
      req.env[pair.substr(0, eq)] = pair.substr(eq + 1);
    } else if (w == "--") {
      req.command.assign(words.begin() + static_cast<long>(i) + 1, words.end());
      if (req.command.empty()) return tl::unexpected(std::string(kNothingToRun));
      if (!have_cwd) return tl::unexpected(std::string(kCwdRequired));
      return req;
    } else {
      return tl::unexpected(std::string(kUnknownArgument) + w);
    }
  }
  return tl::unexpected(std::string(kMissingDashes));
}

sys::IoResult<int> run_client(const RunRequest& req, const std::string& home) {
  if (!is_folder(req.cwd)) {
    (void)sys::write_all(STDERR_FILENO, kNoFolder);
    return kStatusCantStart;
  }
  std::optional<std::string> status_url;
  std::string status_path = paths::status_socket_path(paths::run_dir(home));
  if (file_exists(status_path)) status_url = "unix://" + status_path;

  // Blocked before any thread starts, so that every thread inherits the mask
  // and only the forwarding thread takes these signals; the command itself
  // starts with an empty mask.
  const sigset_t forwarded = forwarded_signals();
  ::pthread_sigmask(SIG_BLOCK, &forwarded, nullptr);

  int p[2];
  if (::pipe2(p, O_CLOEXEC) < 0) return tl::unexpected(sys::IoError::last());
  sys::UniqueFd child_in(p[0]), input(p[1]);

  sys::SpawnOptions opts;
  opts.argv = req.command;
  opts.cwd = req.cwd;
  opts.env = child_env::to_env_list(
      child_env::terminal_env(sys::current_environment(), req.env, status_url));
  opts.stdin_fd = child_in.get();
  opts.group = sys::ProcessGroup::NewGroup;
  auto pid = sys::spawn(opts);
  if (!pid) return tl::unexpected(pid.error());
  child_in.reset();

  pid_t child = *pid;
  if (!sys::start_detached("signals",
                           [forwarded, child] { forward_signals_thread(forwarded, child); })) {
    return tl::unexpected(
        sys::IoError::custom(sys::IoKind::Other, "failed to start the signal thread"));
  }
  auto shared_input = std::make_shared<sys::UniqueFd>(std::move(input));
  if (!sys::start_detached(
          "relay", [shared_input, child] { run_stdin_thread(std::move(*shared_input), child); })) {
    return tl::unexpected(
        sys::IoError::custom(sys::IoKind::Other, "failed to start the relay thread"));
  }
  // Not reaped: the relay may still signal the command's group, whose id must
  // not pass to another process before this one exits.
  auto st = sys::wait_for(child, /*reap=*/false);
  if (!st) return tl::unexpected(st.error());
  return st->signaled ? kStatusSignaled : st->code;
}

int main(const std::vector<std::string>& args) {
  sys::ignore_sigpipe();
  auto req = parse_run_args(args);
  if (!req) {
    std::string line = "korvat-host run: " + req.error() + "\n";
    (void)sys::write_all(STDERR_FILENO, line);
    return 2;
  }
  auto status = run_client(*req, paths::home_dir());
  if (!status) {
    std::string line = "korvat-host: " + status.error().text() + "\n";
    (void)sys::write_all(STDERR_FILENO, line);
    return kStatusCantStart;
  }
  return *status;
}

}  // namespace korvat::run
