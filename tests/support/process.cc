/*
 * Starts programs for tests with their standard streams on pipes, and collects output and exit
 * status under deadlines. `Child` owns the process and the parent's pipe ends; its readers share
 * one polling helper, and standard output gathers in a buffer that line reads and whole reads both
 * draw from. `run` combines these into one call, feeding input and draining both outputs at once.
 * The rest finds built programs and sources, makes temporary folders, and polls for conditions or
 * kernel state.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace korvat::testing {
namespace {

// Tests write to children that may have exited: that must be an error, not a signal.
const bool kSigpipeIgnored = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

using Clock = std::chrono::steady_clock;

// Clamped at zero because a negative timeout makes `poll` wait forever.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Reads what is available into buf; false at end of file or error.
bool read_into(int fd, std::string& buf, Clock::time_point deadline, bool* timed_out) {
  pollfd p{fd, POLLIN, 0};
  int r = ::poll(&p, 1, remaining_ms(deadline));
  if (r == 0) {
    *timed_out = true;
    return false;
  }
  // An interrupted call counts as progress: the caller loops and polls again against the same
  // deadline.
  if (r < 0) return errno == EINTR;
  char tmp[65536];
  ssize_t n = ::read(fd, tmp, sizeof tmp);
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  if (n == 0) return false;
  buf.append(tmp, static_cast<size_t>(n));
  return true;
}

}  // namespace

// `KORVAT_BIN` overrides the folder compiled in, so with `/b` the name "korvat-host" gives
// "/b/korvat-host".
std::string program(const std::string& name) {
  const char* bin = std::getenv("KORVAT_BIN");
  return std::string(bin ? bin : KORVAT_DEFAULT_BIN) + "/" + name;
}

std::string source_path(const std::string& rel) {
  const char* src = std::getenv("KORVAT_SOURCE");
  return std::string(src ? src : KORVAT_DEFAULT_SOURCE) + "/" + rel;
}

TempDir::TempDir() {
  // `mkdtemp` writes the chosen name over the X's, so this must be a writable array.
  char tmpl[] = "/tmp/kvt.XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error code overload keeps a failed removal from throwing out of a destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

Child::Child(const RunOptions& opts) {
  int in[2] = {-1, -1}, out[2], err[2];
  // Close-on-exec matters here: a child that inherited the write end of its own stdin would never
  // see end of input.
  if (opts.pipe_stdin && ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");

  std::vector<std::string> env_store;
  if (opts.env) {
    env_store = *opts.env;
  } else {
    for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  }
  auto drop = [&](const std::string& name) {
    std::erase_if(env_store, [&](const std::string& kv) {
      // The "=" is part of the match, so dropping "PATH" leaves "PATHEXT=x" alone.
      return kv.compare(0, name.size() + 1, name + "=") == 0;
    });
  };
  // Removals come first, so a name in both lists ends up set. Setting also drops the old entry,
  // which avoids duplicates.
  for (const auto& n : opts.env_unset) drop(n);
  for (const auto& [k, v] : opts.env_set) {
    drop(k);
    env_store.push_back(k + "=" + v);
  }
  std::vector<char*> envp;
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = opts.argv;
  if (opts.arg0) args[0] = *opts.arg0;
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (opts.pipe_stdin) {
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  // The folder changes before the program is executed, so a relative `argv[0]` is looked up from
  // `cwd`.
  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigemptyset(&all);
  // Despite its name, the set holds just SIGPIPE. The ignored state would otherwise survive exec
  // and hide broken pipes from the child.
  sigaddset(&all, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  int rc = ::posix_spawn(&pid_, opts.argv[0].c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent must drop its copies of the child's ends; while it held a write end, reading the
  // output would never reach end of file.
  if (opts.pipe_stdin) ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // Handed over before `rc` is checked, so the members close these descriptors if the constructor
  // throws.
  in_.reset(in[1]);
  out_.reset(out[0]);
  err_.reset(err[0]);
  if (rc != 0) throw std::runtime_error("posix_spawn " + opts.argv[0] + ": " + std::strerror(rc));
}

Child::~Child() {
  // A reaped pid may already belong to another process, so it is not signalled.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void Child::write(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(in_.get(), bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("write to child: ") + std::strerror(errno));
    }
    off += static_cast<size_t>(n);
  }
}

void Child::close_stdin() { in_.reset(); }

// Buffered lines are returned before the deadline is looked at. On nullopt a partial line stays
// buffered for the next read.
std::optional<std::string> Child::read_line(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto nl = out_buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = out_buf_.substr(0, nl);
      out_buf_.erase(0, nl + 1);
      return line;
    }
    bool timed_out = false;
    if (!read_into(out_.get(), out_buf_, deadline, &timed_out)) return std::nullopt;
  }
}

// Starts with whatever `read_line` left over and empties the buffer. On timeout it returns what
// has arrived so far.
std::string Child::read_all(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  bool timed_out = false;
  while (read_into(out_.get(), out_buf_, deadline, &timed_out)) {
  }
  return std::exchange(out_buf_, {});
}

std::string Child::read_stderr_all(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  std::string buf;
  bool timed_out = false;
  while (read_into(err_.get(), buf, deadline, &timed_out)) {
  }
  return buf;
}

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
  // A child can be waited for once, so the status is kept for later calls. A timeout returns
  // nullopt and leaves the child running.
  if (reaped_) return status_;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

RunResult run(const RunOptions& opts, const std::string& input, std::chrono::milliseconds timeout) {
  Child c(opts);
  std::thread writer;
  if (opts.pipe_stdin) {
    // Input and both outputs move at the same time, because a child blocked on one full pipe would
    // stop serving the others. A child may exit without reading its input, so write errors are
    // dropped.
    writer = std::thread([&] {
      try {
        c.write(input);
      } catch (...) {
      }
      c.close_stdin();
    });
  }
  std::string err;
  std::thread err_reader([&] { err = c.read_stderr_all(timeout); });
  RunResult r;
  r.out = c.read_all(timeout);
  err_reader.join();
  if (writer.joinable()) writer.join();
  auto st = c.wait(timeout);
  // -1 means no exit within the timeout; `c` then kills the child as it goes out of scope.
  r.status = st ? *st : -1;
  r.err = std::move(err);
  return r;
}

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (cond()) return true;
    // One last check, in case the condition came true after the previous one.
    if (Clock::now() >= deadline) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

size_t kernel_watches(pid_t pid) {
  namespace fs = std::filesystem;
  std::string proc = "/proc/" + std::to_string(pid);
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(proc + "/fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::error_code lec;
    // A descriptor closed during the walk yields an empty link and is skipped.
    if (fs::read_symlink(it->path(), lec).string() != "anon_inode:inotify") continue;
    std::ifstream info(proc + "/fdinfo/" + it->path().filename().string());
    // The kernel lists one such line per watch, so a descriptor with three watches adds 3.
    for (std::string line; std::getline(info, line);) n += line.starts_with("inotify wd:");
  }
  return n;
}

}  // namespace korvat::testing
