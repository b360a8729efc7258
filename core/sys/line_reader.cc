#include "core/sys/line_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace korvat::sys {

LineReader::LineReader(int fd, size_t max_line, size_t chunk, Cap cap)
    : fd_(fd),
      max_line_(max_line),
      chunk_(chunk == 0 ? 1 : chunk),
      feed_counted_(cap == Cap::WithLineFeed ? 1 : 0) {}

IoResult<size_t> LineReader::fill() {
  // Consumed bytes go first, so the buffer never holds more than one line
  // (up to the cap) and one read.
  if (start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    scanned_ -= start_;
    start_ = 0;
  }
  // The room for a read is made once and kept, not filled again per read.
  if (buf_.size() < end_ + chunk_) buf_.resize(end_ + chunk_);
  for (;;) {
    ssize_t n = ::read(fd_, buf_.data() + end_, chunk_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected(IoError::last());
    end_ += static_cast<size_t>(n);
    return static_cast<size_t>(n);
  }
}

void LineReader::release_room() {
  // A long line grew the buffer; once what is left of the input is small, it
  // moves to a buffer of the usual size instead of keeping the long line's
  // room for ever.
  constexpr size_t kKeptRoom = size_t{1} << 20;
  if (buf_.size() <= std::max(kKeptRoom, 2 * chunk_) || end_ - start_ > chunk_) return;
  std::string rest(buf_, start_, end_ - start_);
  buf_.swap(rest);  // a move would keep the long room when the rest is short
  end_ -= start_;
  scanned_ -= start_;
  start_ = 0;
}

IoResult<LineReader::Status> LineReader::next(std::string& line) {
  for (;;) {
    const std::string_view read(buf_.data(), end_);
    size_t lf = read.find('\n', scanned_);
    size_t end = lf == std::string::npos ? end_ : lf;
    if (skipping_) {
      // Drop what arrived of the long line; it is never held.
      start_ = scanned_ = end;
      if (lf != std::string::npos) {
        start_ = scanned_ = lf + 1;
        skipping_ = false;
        continue;
      }
    } else if (end - start_ + (lf == std::string::npos ? 0 : feed_counted_) > max_line_) {
      // Without a line feed yet, a line of exactly the cap may still be the
      // last one: only the next byte, or the end, tells.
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
      release_room();
      return Status::Line;
    } else {
      scanned_ = end;
    }
    auto n = fill();
    if (!n) return tl::unexpected(n.error());
    if (*n == 0) {
      bool rest = !skipping_ && start_ < end_;
      if (rest) line.assign(buf_, start_, end_ - start_);
      buf_.clear();
      end_ = start_ = scanned_ = 0;
      skipping_ = false;
      return rest ? Status::Line : Status::End;
    }
  }
}

}  // namespace korvat::sys
