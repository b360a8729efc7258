/*
 * Collects lines from many threads and writes them out in batches from one. The mutex guards the
 * queue and both flags, and the condition variable wakes the writer for new lines or closing.
 */
#include "tasks/mcp/line_writer.h"

#include "core/sys/io.h"
#include "core/sys/thread.h"

namespace korvat::mcp {

LineWriter::LineWriter(int fd) : fd_(fd) {
  thread_ = sys::start_thread("stdout-writer", [this] { run(); });
}

LineWriter::~LineWriter() { close(); }

void LineWriter::send(std::string line) {
  line.push_back('\n');
  {
    std::lock_guard lock(mu_);
    if (closing_ || broken_) return;
    queue_.push_back(std::move(line));
  }
  cv_.notify_one();
}

void LineWriter::close() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void LineWriter::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return closing_ || !queue_.empty(); });
    // Closing alone doesn't stop the loop: it ends once the queue is empty too.
    if (queue_.empty()) return;
    std::string batch;
    while (!queue_.empty()) {
      batch += queue_.front();
      queue_.pop_front();
    }
    // Unlocked while writing, so send() doesn't wait for a slow reader.
    lock.unlock();
    bool ok = sys::write_all(fd_, batch).has_value();
    lock.lock();
    if (!ok) {
      broken_ = true;
      queue_.clear();
    }
  }
}

}  // namespace korvat::mcp
