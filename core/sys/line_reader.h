// Reads a descriptor line by line with a cap on the length of a line.
//
// Lines end at a line feed, which is not part of the line handed out; the
// last line of the input may lack it. A line longer than the cap is reported
// once as TooLong, as soon as that is known (at the latest when one byte more
// than the cap has arrived), and nothing of it is ever handed out: a caller
// that goes on reading gets the line after it (the rest of the long line is
// read and dropped, never held). Memory stays within the cap plus one read.
#pragma once

#include <cstddef>
#include <string>

#include "core/sys/error.h"

namespace korvat::sys {

class LineReader {
 public:
  enum class Status { Line, TooLong, End };
  // What the cap counts. Content: the bytes before the line feed. WithLineFeed:
  // the line with its line feed, so a last line that lacks one may hold one
  // byte more than a line that has it.
  enum class Cap { Content, WithLineFeed };

  // `chunk`: the most one read takes from the descriptor.
  LineReader(int fd, size_t max_line, size_t chunk = 8192, Cap cap = Cap::Content);

  // Line: `line` holds the next line. TooLong: a line over the cap began (it
  // is skipped if reading goes on). End: the input ended. A read failure is
  // an error; an interrupted read is retried.
  IoResult<Status> next(std::string& line);

 private:
  IoResult<size_t> fill();
  void release_room();

  int fd_;
  size_t max_line_;
  size_t chunk_;
  size_t feed_counted_;  // 1 when the cap counts the line feed
  std::string buf_;      // bytes read are buf_[0, end_); the rest is room for reads
  size_t end_ = 0;
  size_t start_ = 0;    // where the current line begins in buf_
  size_t scanned_ = 0;  // no line feed in buf_[start_, scanned_)
  bool skipping_ = false;
};

}  // namespace korvat::sys
