#include "core/sys/line_reader.h"

#include <unistd.h>

#include <cerrno>

namespace korvat::sys {

LineReader::LineReader(int fd, size_t max_line, size_t chunk)
    : fd_(fd), max_line_(max_line), chunk_(chunk == 0 ? 1 : chunk) {}

IoResult<size_t> LineReader::fill() {
  // Consumed bytes go first, so the buffer never holds more than one line
  // (up to the cap) and one read.
  if (start_ > 0) {
    buf_.erase(0, start_);
    scanned_ -= start_;
    start_ = 0;
  }
  size_t old = buf_.size();
  buf_.resize(old + chunk_);
  for (;;) {
    ssize_t n = ::read(fd_, buf_.data() + old, chunk_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      buf_.resize(old);
      return tl::unexpected(IoError::from_errno(e));
    }
    buf_.resize(old + static_cast<size_t>(n));
    return static_cast<size_t>(n);
  }
}

IoResult<LineReader::Status> LineReader::next(std::string& line) {
  for (;;) {
    size_t lf = buf_.find('\n', scanned_);
    size_t end = lf == std::string::npos ? buf_.size() : lf;
    if (skipping_) {
      // Drop what arrived of the long line; it is never held.
      start_ = scanned_ = end;
      if (lf != std::string::npos) {
        start_ = scanned_ = lf + 1;
        skipping_ = false;
        continue;
      }
    } else if (end - start_ > max_line_) {
      skipping_ = true;
      start_ = scanned_ = end;
      if (lf != std::string::npos) {
        start_ = scanned_ = lf + 1;
        skipping_ = false;
      }
      return Status::TooLong;
    } else if (lf != std::string::npos) {
      line.assign(buf_, start_, lf - start_);
      start_ = scanned_ = lf + 1;
      return Status::Line;
    } else {
      scanned_ = end;
    }
    auto n = fill();
    if (!n) return tl::unexpected(n.error());
    if (*n == 0) {
      bool rest = !skipping_ && start_ < buf_.size();
      if (rest) line.assign(buf_, start_, buf_.size() - start_);
      buf_.clear();
      start_ = scanned_ = 0;
      skipping_ = false;
      return rest ? Status::Line : Status::End;
    }
  }
}

}  // namespace korvat::sys
