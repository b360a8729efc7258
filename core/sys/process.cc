/*
 * Starts child processes and reports how they end. spawn lays out the strings and pointers for
 * exec, forks, and lets child_main set up signals, session, descriptors, folder and limits before
 * it tries the candidate paths in turn. A close-on-exec pipe joins the two sides: a failing step
 * sends its errno through it, while a successful exec just closes it, so spawn itself returns the
 * failure. wait_for then turns the end of a child into an exit code or a signal. Apart from that
 * path, resolve_program searches PATH with stat and access and puts into words why nothing fitted.
 */
#include "core/sys/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/sys/fd.h"

extern char** environ;

namespace korvat::sys {
namespace {

// An absolute name wins over the folder: "/usr" and "/bin/sh" give "/bin/sh", while "/usr" and
// "bin" give "/usr/bin". An empty folder leaves the name relative.
std::string join_path(const std::string& dir, const std::string& name) {
  if (!name.empty() && name[0] == '/') return name;
  if (dir.empty()) return name;
  if (name.empty()) return dir;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Empty entries are kept, since in a PATH they stand for the current folder: "/a::/b" gives "/a",
// "" and "/b", and an empty list gives one empty entry.
std::vector<std::string> split_path_list(const std::string& list) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t colon = list.find(':', start);
    out.push_back(
        list.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return out;
}

// A quoted rendering of a PATH value for messages: backslashes and quotes escaped.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// access checks against the real user and group ids, not the effective ones.
bool is_executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// Past the highest descriptor the process may hold, for kernels without
// close_range; async-signal-safe.
int descriptor_bound() {
  // Caps the loops that walk the descriptors one by one: a soft limit of 1024 gives 1024, an
  // unlimited or unreadable one gives 1048576.
  constexpr rlim_t kMost = 1 << 20;
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return kMost;
  return static_cast<int>(std::min(rl.rlim_cur, kMost));
}

// Every descriptor above 2 closes on exec. Async-signal-safe.
void close_above_stdio_on_exec() {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  const int bound = descriptor_bound();
  for (int fd = 3; fd < bound; ++fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

// Everything the child needs, laid out before fork: the child may only make
// async-signal-safe calls, so it must not allocate.
struct ChildPlan {
  // Paths to hand to execve, in the order they are tried; when empty, the child reports ENOENT.
  std::vector<std::string> candidates;
  // Points into the strings of the SpawnOptions, which must therefore outlive the plan and stay
  // unchanged.
  std::vector<char*> argv;
  std::vector<std::string> env_strings;
  std::vector<char*> envp;
  // Either envp's own array or this process's environ. Moving a plan keeps the array where it is;
  // a copy would still point into the plan it was copied from.
  char** env_ptr = nullptr;
};

// An explicit program_path skips the search, and so does a word with a slash. Otherwise PATH comes
// from the environment the child will get, or from this process's own when none is given.
std::vector<std::string> exec_candidates(const SpawnOptions& opts) {
  if (opts.program_path) return {*opts.program_path};
  const std::string& word = opts.argv[0];
  if (word.empty()) return {};
  if (word.find('/') != std::string::npos) return {word};
  std::optional<std::string> path;
  if (opts.env) {
    path = env_lookup(*opts.env, "PATH");
  } else if (const char* p = ::getenv("PATH")) {
    path = p;
  }
  std::vector<std::string> out;
  for (const auto& dir : split_path_list(path.value_or("/bin:/usr/bin"))) {
    // Relative results such as "./word" are looked up from the child's new folder, because execve
    // runs after the chdir.
    out.push_back(dir.empty() ? "./" + word : join_path(dir, word));
  }
  return out;
}

ChildPlan make_plan(const SpawnOptions& opts) {
  ChildPlan plan;
  plan.candidates = exec_candidates(opts);
  for (const auto& a : opts.argv) plan.argv.push_back(const_cast<char*>(a.c_str()));
  plan.argv.push_back(nullptr);
  if (opts.env) {
    for (const auto& [k, v] : *opts.env) plan.env_strings.push_back(k + "=" + v);
    // A second pass, because growing env_strings may move its strings and leave earlier pointers
    // dangling.
    for (auto& s : plan.env_strings) plan.envp.push_back(s.data());
    plan.envp.push_back(nullptr);
    plan.env_ptr = plan.envp.data();
  } else {
    plan.env_ptr = environ;
  }
  return plan;
}

// The errno travels as a raw int, small enough for a pipe to take in one piece. _exit leaves out
// the exit handlers and stdio buffers copied from the parent, which would otherwise run or be
// flushed twice.
[[noreturn]] void child_fail(int report_fd, int err) {
  ssize_t n = ::write(report_fd, &err, sizeof err);
  (void)n;
  ::_exit(127);
}

// Only ever lowers the soft limit, which needs no privilege. Async-signal-safe.
void lower_data_limit(uint64_t bytes, int report_fd) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_DATA, &rl) != 0) child_fail(report_fd, errno);
  // A limit already as low or lower stays. The hard limit is left alone, and as the soft one never
  // exceeds it, the lowered value fits too.
  if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur <= bytes) return;
  rl.rlim_cur = static_cast<rlim_t>(bytes);
  if (::setrlimit(RLIMIT_DATA, &rl) != 0) child_fail(report_fd, errno);
}

// Runs in the child between fork and exec. Async-signal-safe calls only.
[[noreturn]] void child_main(const SpawnOptions& opts, const ChildPlan& plan, int report_fd) {
  // Ignored signals stay ignored across exec, so without this the program would inherit that
  // choice from this process.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  // spawn forks with every signal blocked and the mask survives exec, so it is cleared here, once
  // no old handler can run any more.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  if (opts.group == ProcessGroup::NewSession) {
    // Without a terminal to take, already leading a session is as good.
    if (::setsid() < 0 && opts.controlling_tty >= 0) child_fail(report_fd, errno);
    // Only a session leader can take a controlling terminal, so this follows setsid; it also
    // precedes the dup2 calls, which could replace the descriptor.
    if (opts.controlling_tty >= 0 && ::ioctl(opts.controlling_tty, TIOCSCTTY, 0) < 0) {
      child_fail(report_fd, errno);
    }
  } else if (opts.group == ProcessGroup::NewGroup) {
    if (::setpgid(0, 0) < 0) child_fail(report_fd, errno);
  }
  // Lift the sources above 2 first so that one dup2 can't clobber another's source.
  int src[3] = {opts.stdin_fd, opts.stdout_fd, opts.stderr_fd};
  for (int& fd : src) {
    // With stdout_fd 2 and stderr_fd 1, copying directly would lose one of them; the copies at 3
    // or above keep both. A negative source leaves that target as inherited.
    if (fd >= 0 && (fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3)) < 0) child_fail(report_fd, errno);
  }
  for (int target = 0; target < 3; ++target) {
    if (src[target] >= 0 && ::dup2(src[target], target) < 0) child_fail(report_fd, errno);
  }
  if (!opts.cwd.empty() && ::chdir(opts.cwd.c_str()) < 0) child_fail(report_fd, errno);
  if (opts.data_limit) lower_data_limit(*opts.data_limit, report_fd);
  // Only 0-2 cross: a descriptor someone left inheritable in this process (it
  // may have been handed to us that way) is no business of the program's.
  close_above_stdio_on_exec();

  int err = ENOENT;
  bool saw_eacces = false;
  // execve returns only on failure. Errors that mean this path is missing or unreachable move on
  // to the next candidate; another one, such as E2BIG, ends the search and is reported.
  for (const auto& cand : plan.candidates) {
    ::execve(cand.c_str(), plan.argv.data(), plan.env_ptr);
    err = errno;
    if (err == EACCES) {
      saw_eacces = true;
    } else if (err != ENOENT && err != ENOTDIR && err != ESTALE && err != ENODEV &&
               err != ETIMEDOUT) {
      break;
    }
  }
  // A file found but refused says more than a later folder without it: EACCES in the first and
  // ENOENT in the last gives EACCES.
  child_fail(report_fd, saw_eacces && (err == ENOENT || err == ENOTDIR) ? EACCES : err);
}

// A word with a NUL byte would reach the system cut short at it, and so name
// another program, folder or value than the one asked for.
bool fits_c_strings(const SpawnOptions& opts) {
  auto clean = [](const std::string& s) { return s.find('\0') == std::string::npos; };
  if (!std::all_of(opts.argv.begin(), opts.argv.end(), clean) || !clean(opts.cwd)) return false;
  if (opts.program_path && !clean(*opts.program_path)) return false;
  // Without a list the child gets environ, whose entries are C strings already.
  if (!opts.env) return true;
  return std::all_of(opts.env->begin(), opts.env->end(),
                     [&](const auto& kv) { return clean(kv.first) && clean(kv.second); });
}

}  // namespace

EnvList current_environment() {
  EnvList out;
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    // The first equals sign splits, so "A=b=c" becomes "A" and "b=c".
    size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    out.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return out;
}

std::optional<std::string> env_lookup(const EnvList& env, const std::string& name) {
  std::optional<std::string> found;
  for (const auto& [k, v] : env) {
    // No early exit: of duplicate names the last one wins.
    if (k == name) found = v;
  }
  return found;
}

tl::expected<std::string, std::string> resolve_program(const std::string& program,
                                                       const EnvList& env, const std::string& cwd) {
  const std::string head = "Unable to spawn " + program + " because";
  struct stat st {};
  if (program.find('/') != std::string::npos) {
    std::string path = join_path(cwd, program);
    if (::stat(path.c_str(), &st) < 0) return tl::unexpected(head + " it does not exist");
    if (S_ISDIR(st.st_mode)) return tl::unexpected(head + " it is a directory");
    if (!is_executable(path)) return tl::unexpected(head + " it is not executable");
    return path;
  }
  std::vector<std::string> reasons;
  if (auto path_list = env_lookup(env, "PATH")) {
    for (const auto& dir : split_path_list(*path_list)) {
      // A relative PATH entry counts from cwd, and an empty one means cwd itself.
      std::string cand = join_path(join_path(cwd, dir), program);
      if (::stat(cand.c_str(), &st) < 0) {
        int err = errno;
        // Plain absence is the normal case in a search and would only swell the message.
        if (err != ENOENT) reasons.push_back(cand + ": " + os_error_text(err));
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        reasons.push_back(cand + " exists but is a directory");
      } else if (!is_executable(cand)) {
        reasons.push_back(cand + " exists but is not executable");
      } else {
        return cand;
      }
    }
    reasons.push_back("No viable candidates found in PATH " + quoted(*path_list));
  } else {
    reasons.push_back("Unable to resolve the PATH");
  }
  std::string text = head + ":\n";
  for (size_t i = 0; i < reasons.size(); ++i) {
    if (i) text += ".\n";
    text += reasons[i];
  }
  return tl::unexpected(text);
}

IoResult<pid_t> spawn(const SpawnOptions& opts) {
  if (opts.argv.empty() || !fits_c_strings(opts))
    return tl::unexpected(IoError::from_errno(EINVAL));
  ChildPlan plan = make_plan(opts);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) < 0) return tl::unexpected(IoError::last());
  UniqueFd report_read(report[0]);
  UniqueFd report_write(report[1]);

  // No handler may run in the child before it resets them all.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::fork();
  if (pid == 0) child_main(opts, plan, report_write.get());
  // Saved at once, before restoring the mask can touch errno.
  int fork_err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return tl::unexpected(IoError::from_errno(fork_err));
  // The parent's write end has to go before the read, which would otherwise never see the end of
  // the pipe after a successful exec.
  report_write.reset();

  int child_err = 0;
  ssize_t n;
  do {
    n = ::read(report_read.get(), &child_err, sizeof child_err);
  } while (n < 0 && errno == EINTR);
  // A full int means the child failed before the program began; it is reaped here because the
  // caller never learns its pid. End of input means exec went through.
  if (n == static_cast<ssize_t>(sizeof child_err)) {
    (void)wait_for(pid);
    return tl::unexpected(IoError::from_errno(child_err));
  }
  return pid;
}

// Closes at once instead of on exec, including whatever this process itself has open above 2.
void close_inherited_descriptors() {
  if (::close_range(3, ~0U, 0) == 0) return;
  const int bound = descriptor_bound();
  for (int fd = 3; fd < bound; ++fd) ::close(fd);
}

IoResult<ExitStatus> wait_for(pid_t pid, bool reap) {
  siginfo_t info{};
  int r;
  do {
    // With reap false the child stays waitable, so its pid isn't reused and a later call gets the
    // same status.
    r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | (reap ? 0 : WNOWAIT));
  } while (r < 0 && errno == EINTR);
  if (r < 0) return tl::unexpected(IoError::last());
  ExitStatus out;
  if (info.si_code == CLD_EXITED) {
    out.code = info.si_status;
  } else {
    out.signaled = true;
    out.signal = info.si_status;
  }
  return out;
}

}  // namespace korvat::sys
