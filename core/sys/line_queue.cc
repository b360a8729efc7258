#include "core/sys/line_queue.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "core/sys/io.h"
#include "core/sys/socket.h"
#include "core/sys/thread.h"

namespace korvat::sys {

bool LineQueue::fits(size_t size) const {
  if (lines_.empty()) return true;
  return lines_.size() < limits_.max_lines && size <= limits_.max_bytes - bytes_;
}

bool LineQueue::half_full() const {
  return lines_.size() > limits_.max_lines / 2 || bytes_ > limits_.max_bytes / 2;
}

LineQueue::Push LineQueue::try_push(std::string line) {
  {
    std::lock_guard l(mu_);
    if (closed_ || abandoned_) return Push::Closed;
    if (limits_.max_lines == 0 || line.size() > limits_.max_bytes || !fits(line.size())) {
      return Push::Full;
    }
    bytes_ += line.size();
    lines_.push_back(std::move(line));
  }
  ready_.notify_one();
  return Push::Queued;
}

LineQueue::Push LineQueue::push(std::string line) {
  {
    std::unique_lock l(mu_);
    room_.wait(l, [&] { return closed_ || abandoned_ || fits(line.size()); });
    if (closed_ || abandoned_) return Push::Closed;
    bytes_ += line.size();
    lines_.push_back(std::move(line));
  }
  ready_.notify_one();
  return Push::Queued;
}

std::optional<std::string> LineQueue::pop() {
  std::optional<std::string> line;
  {
    std::unique_lock l(mu_);
    ready_.wait(l, [&] { return !lines_.empty() || closed_ || abandoned_; });
    if (lines_.empty() || abandoned_) return std::nullopt;
    line = std::move(lines_.front());
    lines_.pop_front();
    bytes_ -= line->size();
  }
  room_.notify_all();
  return line;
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
  {
    std::lock_guard l(mu_);
    abandoned_ = true;
    lines_.clear();
    bytes_ = 0;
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
  return bytes_;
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
    while (auto line = queue.pop()) {
      bool ok = !socket       ? write_all(fd, *line).has_value()
                : close_grace ? send_within_grace(queue, fd, *line, *close_grace, give_up_at)
                              : send_all(fd, *line).has_value();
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
