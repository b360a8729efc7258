#include "core/sys/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "core/sys/fd.h"

namespace korvat::sys {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadChunk = 65536;
// Without a pidfd, how often a run that watches for the child's end looks
// whether it has come.
constexpr int kExitPollMs = 10;

struct Pipe {
  UniqueFd read, write;
};

IoResult<Pipe> make_pipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return tl::unexpected(IoError::last());
  return Pipe{UniqueFd(p[0]), UniqueFd(p[1])};
}

// A write to a pipe whose reader is gone raises SIGPIPE at the writing
// thread. Blocking it around the write and taking back the one the write
// raised leaves the process's disposition alone, so a child that closes its
// input early can't end us whatever that disposition is.
ssize_t write_without_sigpipe(int fd, std::string_view bytes) {
  sigset_t pipe_only, old, pending;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  sigpending(&pending);
  const bool already_pending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t n = ::write(fd, bytes.data(), bytes.size());
  const int saved = errno;
  if (n < 0 && saved == EPIPE && !already_pending) {
    const timespec zero{};
    while (::sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return n;
}

// Whether the child has ended, leaving it unreaped (its pid, and so its
// group id, stay ours until the final wait).
bool has_exited(pid_t pid) {
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  return r < 0 || info.si_pid == pid;
}

void signal_child(pid_t pid, ProcessGroup group, int sig) {
  if (group != ProcessGroup::Inherit) ::kill(-pid, sig);
  ::kill(pid, sig);
}

// One run after the spawn: the parent's ends of the three pipes, fed and
// drained in one poll loop until every stream is done (and, with a deadline,
// the child has ended) or the deadline passes.
class Session {
 public:
  Session(const RunOptions& opts, pid_t pid, UniqueFd feed, UniqueFd out, UniqueFd err)
      : opts_(opts), pid_(pid), feed_(std::move(feed)), out_(std::move(out)), err_(std::move(err)) {
    if (opts_.input.empty()) feed_.reset();
    if (feed_) ::fcntl(feed_.get(), F_SETFL, ::fcntl(feed_.get(), F_GETFL) | O_NONBLOCK);
    if (opts_.deadline) until_ = Clock::now() + *opts_.deadline;
    // Only a deadline needs to see the end of a child whose pipes closed
    // early, and only a bound on reading after the end needs to see it while
    // they are open; otherwise the final wait blocks until it ends.
    watch_exit_ = opts_.deadline || opts_.after_exit;
    // A pidfd is close-on-exec from the start.
    if (watch_exit_) pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  }

  IoResult<RunResult> finish() {
    RunResult result;
    auto looped = loop(result);
    // After a grace too: what the child started and left behind is ended.
    if (!looped || result.timed_out || result.stopped_at_cap) {
      signal_child(pid_, opts_.group, SIGKILL);
    }
    feed_.reset();
    out_.reset();
    err_.reset();
    auto status = wait_for(pid_);
    if (!looped) return tl::unexpected(looped.error());
    if (!status) return tl::unexpected(status.error());
    result.status = *status;
    if (opts_.keep_last) {
      keep_last(result.out, result.out_cut);
      keep_last(result.err, result.err_cut);
    }
    return result;
  }

 private:
  IoResult<void> loop(RunResult& result) {
    while (feed_ || out_ || err_ || (until_ && !exited_)) {
      // Stopping, the child has ended: what else holds its pipes is killed.
      if (result.timed_out && exited_) return {};
      int timeout = -1;
      const auto now = Clock::now();
      if (until_) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*until_ - now);
        if (left.count() <= 0) {
          if (result.timed_out || !opts_.stop_grace) {
            result.timed_out = true;
            return {};
          }
          result.timed_out = true;
          signal_child(pid_, opts_.group, SIGTERM);
          feed_.reset();
          until_ = now + *opts_.stop_grace;
          continue;
        }
        timeout = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
      }
      if (exited_ && opts_.after_exit) {
        if (!drain_until_) drain_until_ = now + *opts_.after_exit;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*drain_until_ - now);
        // What is left behind keeps the pipes; the run is over all the same.
        if (left.count() <= 0) return {};
        timeout = timeout < 0 ? static_cast<int>(left.count())
                              : std::min(timeout, static_cast<int>(left.count()));
      }
      if (watch_exit_ && !exited_ && !pidfd_) {
        if ((exited_ = has_exited(pid_))) continue;
        timeout = timeout < 0 ? kExitPollMs : std::min(timeout, kExitPollMs);
      }
      pollfd fds[4];
      nfds_t n = 0;
      auto add = [&](const UniqueFd& fd, short events) {
        fds[n] = {fd.get(), events, 0};
        return fd ? static_cast<int>(n++) : -1;
      };
      const int feed_at = add(feed_, POLLOUT);
      const int out_at = add(out_, POLLIN);
      const int err_at = add(err_, POLLIN);
      const int exit_at = exited_ ? -1 : add(pidfd_, POLLIN);
      if (::poll(fds, n, timeout) < 0) {
        if (errno == EINTR) continue;
        return tl::unexpected(IoError::last());
      }
      auto ready = [&](int at) { return at >= 0 && fds[at].revents != 0; };
      if (ready(feed_at)) feed();
      if (ready(out_at))
        drain(out_, result.out, result.out_cut, opts_.out_sink ? &opts_.out_sink : nullptr);
      if (ready(err_at)) drain(err_, result.err, result.err_cut);
      if (result.out_cut && opts_.stop_at_cap) {
        result.stopped_at_cap = true;
        return {};
      }
      if (ready(exit_at)) {
        exited_ = true;
        pidfd_.reset();
      }
    }
    return {};
  }

  void feed() {
    std::string_view rest = std::string_view(opts_.input).substr(fed_);
    ssize_t n = write_without_sigpipe(feed_.get(), rest);
    if (n < 0) {
      // EPIPE and the like: the child closed its input; it gets no more.
      if (errno != EAGAIN && errno != EINTR) feed_.reset();
      return;
    }
    fed_ += static_cast<size_t>(n);
    if (fed_ == opts_.input.size()) feed_.reset();
  }

  void keep_last(std::string& sink, bool& cut) const {
    if (sink.size() <= opts_.output_cap) return;
    sink.erase(0, sink.size() - opts_.output_cap);
    cut = true;
  }

  void drain(UniqueFd& fd, std::string& sink, bool& cut,
             const std::function<void(std::string_view)>* pass_to = nullptr) {
    char buf[kReadChunk];
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0 && pass_to) {
      (*pass_to)(std::string_view(buf, static_cast<size_t>(n)));
    } else if (n > 0 && opts_.keep_last) {
      sink.append(buf, static_cast<size_t>(n));
      // Cut once it holds twice the cap, so each byte is moved at most once.
      if (sink.size() > opts_.output_cap + std::max(opts_.output_cap, kReadChunk)) {
        keep_last(sink, cut);
      }
    } else if (n > 0) {
      const size_t room = opts_.output_cap - std::min(opts_.output_cap, sink.size());
      const size_t kept = std::min(room, static_cast<size_t>(n));
      sink.append(buf, kept);
      if (kept < static_cast<size_t>(n)) cut = true;
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      fd.reset();
    }
  }

  const RunOptions& opts_;
  pid_t pid_;
  UniqueFd feed_, out_, err_, pidfd_;
  std::optional<Clock::time_point> until_, drain_until_;
  size_t fed_ = 0;
  bool watch_exit_ = false, exited_ = false;
};

}  // namespace

IoResult<RunResult> run(const RunOptions& opts) {
  auto in = make_pipe();
  if (!in) return tl::unexpected(in.error());
  auto out = make_pipe();
  if (!out) return tl::unexpected(out.error());
  auto err = make_pipe();
  if (!err) return tl::unexpected(err.error());

  SpawnOptions spawn_opts;
  spawn_opts.argv = opts.argv;
  spawn_opts.cwd = opts.cwd;
  spawn_opts.env = opts.env;
  spawn_opts.group = opts.group;
  spawn_opts.data_limit = opts.data_limit;
  spawn_opts.stdin_fd = in->read.get();
  spawn_opts.stdout_fd = out->write.get();
  spawn_opts.stderr_fd = err->write.get();
  auto pid = spawn(spawn_opts);
  if (!pid) return tl::unexpected(pid.error());
  // Only the child may hold these, or the streams would never end.
  in->read.reset();
  out->write.reset();
  err->write.reset();

  Session session(opts, *pid, std::move(in->write), std::move(out->read), std::move(err->read));
  return session.finish();
}

}  // namespace korvat::sys
