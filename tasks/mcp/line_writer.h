// The one writer of a stream of JSON-RPC lines: every answer goes through its
// queue and out on its own thread, so lines never interleave and no request
// waits on a slow reader. A stream that fails (the client went away) drops
// the rest quietly.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace korvat::mcp {

class LineWriter {
 public:
  explicit LineWriter(int fd);
  ~LineWriter();  // close()
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Queues one line; "\n" is added.
  void send(std::string line);
  // Writes what is queued, then stops the thread.
  void close();

 private:
  void run();

  int fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  bool closing_ = false;
  bool broken_ = false;
  std::thread thread_;
};

}  // namespace korvat::mcp
