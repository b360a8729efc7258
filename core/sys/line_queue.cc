#include "core/sys/line_queue.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "core/sys/io.h"
#include "core/sys/socket.h"
#include "core/sys/thread.h"

namespace korvat::sys {

bool LineQueue::fits(size_t size, bool tallied) const {
  const Use& u = use_[tallied ? 1 : 0];
  if (u.lines == 0) return true;
  // A half-written line put back by a write-through may leave the bytes over
  // their bound for a moment.
  return u.lines < limits_.max_lines && u.bytes <= limits_.max_bytes &&
         size <= limits_.max_bytes - u.bytes;
}

bool LineQueue::half_full() const {
  return use_[0].lines > limits_.max_lines / 2 || use_[0].bytes > limits_.max_bytes / 2;
}

LineTally::Count LineTally::count() const {
  std::lock_guard l(mu_);
  return count_;
}

bool LineTally::over(Count limit) const {
  std::lock_guard l(mu_);
  return count_.lines > limit.lines || count_.bytes > limit.bytes;
}

void LineTally::wait_while_over(Count limit) { wait(limit, nullptr, std::nullopt); }

void LineTally::wait_while_over(Count limit, const std::atomic<bool>& stop) {
  wait(limit, &stop, std::nullopt);
}

bool LineTally::wait_while_over(Count limit, Clock::time_point deadline) {
  return wait(limit, nullptr, deadline);
}

bool LineTally::wait(Count limit, const std::atomic<bool>* stop,
                     std::optional<Clock::time_point> deadline) {
  std::unique_lock l(mu_);
  auto stopped = [&] { return released_ || (stop && stop->load()); };
  if (stopped() || (count_.lines <= limit.lines && count_.bytes <= limit.bytes)) return true;
  const Count resume{limit.lines / 2, limit.bytes / 2};
  resume_at_ = resume;
  ++waiters_;
  auto done = [&] {
    return stopped() || (count_.lines <= resume.lines && count_.bytes <= resume.bytes);
  };
  bool ended = true;
  if (deadline) {
    ended = drained_.wait_until(l, *deadline, done);
  } else {
    drained_.wait(l, done);
  }
  --waiters_;
  return ended;
}

void LineTally::interrupt() {
  // Taken so that a waiter between its look at `stop` and its wait can't
  // miss the wake-up.
  { std::lock_guard l(mu_); }
  drained_.notify_all();
}

void LineTally::release() {
  {
    std::lock_guard l(mu_);
    released_ = true;
  }
  drained_.notify_all();
}

void LineTally::add(size_t bytes) {
  std::lock_guard l(mu_);
  ++count_.lines;
  count_.bytes += bytes;
}

void LineTally::remove(size_t bytes) {
  bool wake = false;
  {
    std::lock_guard l(mu_);
    --count_.lines;
    count_.bytes -= bytes;
    // Only the crossing to the resume mark wakes the waiters, not every line.
    wake = waiters_ > 0 && count_.lines <= resume_at_.lines && count_.bytes <= resume_at_.bytes;
  }
  if (wake) drained_.notify_all();
}

LineQueue::~LineQueue() { drop_all(); }

void LineQueue::drop_all() {
  for (const Entry& e : lines_) {
    if (e.tally) e.tally->remove(e.line.size());
  }
  lines_.clear();
  use_[0] = use_[1] = Use{};
  front_sent_ = 0;
}

LineQueue::Push LineQueue::admit(Entry&& entry, bool& wake) {
  lines_.push_back(std::move(entry));
  const Entry& queued = lines_.back();
  Use& u = use_of(queued);
  ++u.lines;
  u.bytes += queued.line.size();
  if (queued.tally) queued.tally->add(queued.line.size());
  // While somebody writes, the line waits for them: they look at the queue
  // again before they stop.
  if (writing_ != Writing::Nobody) return Push::Queued;
  if (through_ && lines_.size() == 1) {
    writing_ = Writing::Sender;
    return Push::Claimed;
  }
  wake = true;
  return Push::Queued;
}

LineQueue::Push LineQueue::try_push(std::string line, std::shared_ptr<LineTally> tally) {
  bool wake = false;
  Push result;
  {
    std::lock_guard l(mu_);
    if (closed_ || abandoned_) return Push::Closed;
    if (limits_.max_lines == 0 || line.size() > limits_.max_bytes ||
        !fits(line.size(), tally != nullptr)) {
      return Push::Full;
    }
    result = admit(Entry{std::move(line), std::move(tally)}, wake);
  }
  if (wake) ready_.notify_one();
  return result;
}

LineQueue::Push LineQueue::push(std::string line) {
  bool wake = false;
  Push result;
  {
    std::unique_lock l(mu_);
    room_.wait(l, [&] { return closed_ || abandoned_ || fits(line.size(), false); });
    if (closed_ || abandoned_) return Push::Closed;
    result = admit(Entry{std::move(line), nullptr}, wake);
  }
  if (wake) ready_.notify_one();
  return result;
}

LineQueue::Entry LineQueue::take_front(size_t& sent) {
  Entry e = std::move(lines_.front());
  lines_.pop_front();
  sent = std::exchange(front_sent_, 0);
  Use& u = use_of(e);
  --u.lines;
  u.bytes -= e.line.size() - sent;
  if (e.tally) e.tally->remove(e.line.size());
  return e;
}

std::optional<std::string> LineQueue::pop() {
  size_t sent = 0;
  auto line = pop_unsent(sent);
  if (line && sent > 0) line->erase(0, sent);
  return line;
}

std::optional<std::string> LineQueue::pop_unsent(size_t& sent) {
  sent = 0;
  std::optional<std::string> line;
  {
    std::unique_lock l(mu_);
    // The writer's previous line is written.
    if (writing_ == Writing::Writer) writing_ = Writing::Nobody;
    ready_.wait(l, [&] {
      return abandoned_ || (writing_ == Writing::Nobody && (!lines_.empty() || closed_));
    });
    if (lines_.empty() || abandoned_) return std::nullopt;
    line = std::move(take_front(sent).line);
    writing_ = Writing::Writer;
  }
  room_.notify_all();
  return line;
}

void LineQueue::write_through(std::shared_ptr<const UniqueFd> socket) {
  std::lock_guard l(mu_);
  through_ = std::move(socket);
}

namespace {

// Lines one claiming sender writes at most before it leaves the rest to the
// writer thread, so that a sender isn't kept writing for others for long.
constexpr int kMaxClaimedLines = 64;

// Writes what the socket takes of `line` from `from` without waiting;
// returns how far it got. A failure is left for the writer thread, which
// meets it again and gives the queue up.
size_t send_now(int fd, std::string_view line, size_t from) {
  while (from < line.size()) {
    ssize_t n = ::send(fd, line.data() + from, line.size() - from, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      from += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  return from;
}

}  // namespace

void LineQueue::write_claimed() {
  std::unique_lock l(mu_);
  if (writing_ != Writing::Sender) return;
  std::shared_ptr<const UniqueFd> socket = through_;
  try {
    for (int i = 0; socket && i < kMaxClaimedLines && !abandoned_ && !lines_.empty(); ++i) {
      size_t sent = 0;
      Entry e = take_front(sent);
      l.unlock();
      sent = send_now(socket->get(), e.line, sent);
      l.lock();
      if (sent < e.line.size()) {
        if (!abandoned_) {
          Use& u = use_of(e);
          ++u.lines;
          u.bytes += e.line.size() - sent;
          lines_.push_front(std::move(e));
          const Entry& back = lines_.front();
          if (back.tally) back.tally->add(back.line.size());
          front_sent_ = sent;
        }
        break;
      }
    }
  } catch (...) {
    // Out of memory putting the rest back: the stream can't go on whole.
    if (!l.owns_lock()) l.lock();
    abandoned_ = true;
    drop_all();
  }
  writing_ = Writing::Nobody;
  // The writer thread has something to do only if lines are left or the
  // queue ended meanwhile; waking it otherwise costs a switch for nothing.
  const bool wake = !lines_.empty() || closed_ || abandoned_;
  l.unlock();
  if (wake) ready_.notify_one();
  room_.notify_all();
}

void LineQueue::close() {
  {
    std::lock_guard l(mu_);
    closed_ = true;
  }
  ready_.notify_all();
  room_.notify_all();
}

void LineQueue::abandon() {
  std::shared_ptr<const UniqueFd> socket;  // closed, if it's the last, outside the lock
  {
    std::lock_guard l(mu_);
    abandoned_ = true;
    drop_all();
    socket = std::move(through_);
  }
  ready_.notify_all();
  room_.notify_all();
}

bool LineQueue::more_than_half_full() const {
  std::lock_guard l(mu_);
  return half_full();
}

bool LineQueue::wait_until_half_free(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock l(mu_);
  return room_.wait_until(l, deadline, [&] { return closed_ || abandoned_ || !half_full(); });
}

size_t LineQueue::lines() const {
  std::lock_guard l(mu_);
  return lines_.size();
}

size_t LineQueue::bytes() const {
  std::lock_guard l(mu_);
  return use_[0].bytes + use_[1].bytes;
}

bool LineQueue::closed() const {
  std::lock_guard l(mu_);
  return closed_;
}

namespace {

using Clock = std::chrono::steady_clock;

// How often a writer waiting on a slow peer looks whether the queue closed.
constexpr auto kClosedCheck = std::chrono::milliseconds(200);

// Sends `bytes` whole to a socket, waiting for room in slices so that the
// grace after the queue's close can be kept: once closed, the peer must take
// something at least once per grace.
bool send_within_grace(LineQueue& queue, int fd, std::string_view bytes,
                       std::chrono::milliseconds grace,
                       std::optional<Clock::time_point>& give_up_at) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      if (give_up_at) give_up_at = Clock::now() + grace;  // a slow reader, not a gone one
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    if (!give_up_at && queue.closed()) give_up_at = Clock::now() + grace;
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kClosedCheck);
    if (give_up_at) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*give_up_at - Clock::now());
      if (left.count() <= 0) return false;
      wait = std::min(wait, left);
    }
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) < 0 && errno != EINTR) return false;
  }
  return true;
}

}  // namespace

bool drain_to(LineQueue& queue, int fd, std::optional<std::chrono::milliseconds> close_grace) {
  struct stat st {};
  const bool socket = ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
  std::optional<Clock::time_point> give_up_at;
  try {
    size_t sent = 0;
    while (auto line = queue.pop_unsent(sent)) {
      std::string_view rest = std::string_view(*line).substr(sent);
      bool ok = !socket       ? write_all(fd, rest).has_value()
                : close_grace ? send_within_grace(queue, fd, rest, *close_grace, give_up_at)
                              : send_all(fd, rest).has_value();
      if (!ok) {
        queue.abandon();
        return false;
      }
    }
    return true;
  } catch (...) {
    // Out of memory while writing: the stream can't go on whole.
    queue.abandon();
    return false;
  }
}

QueueWriter::QueueWriter(std::string thread_name, int fd, QueueLimits limits) : queue_(limits) {
  thread_ = start_thread(std::move(thread_name), [this, fd] { drain_to(queue_, fd); });
}

QueueWriter::~QueueWriter() { close(); }

void QueueWriter::send(std::string line) {
  line.push_back('\n');
  queue_.push(std::move(line));
}

void QueueWriter::close() {
  queue_.close();
  if (thread_.joinable()) thread_.join();
}

}  // namespace korvat::sys
