#include "wake/listener.h"

#include <unistd.h>

#include <exception>
#include <string>
#include <vector>

#include "core/sys/io.h"
#include "core/sys/signals.h"
#include "core/text/utf8.h"
#include "wake/args.h"
#include "wake/frames.h"
#include "wake/spotter.h"

namespace korvat::wake {
namespace {

constexpr size_t kOutBufferSize = 8 * 1024;

// Output lines go through a small buffer that is flushed after every line,
// so each one reaches the caller at once.
class LineWriter {
 public:
  explicit LineWriter(int fd) : fd_(fd) { buf_.reserve(kOutBufferSize); }
  bool write_line(std::string_view line) {
    buf_.append(line);
    return flush();
  }
  bool flush() {
    if (buf_.empty()) return true;
    const bool ok = sys::write_all(fd_, buf_).has_value();
    buf_.clear();
    return ok;
  }

 private:
  int fd_;
  std::string buf_;
};

void report(int err_fd, std::string_view text) {
  std::string line(kProgramPrefix);
  line.append(text).push_back('\n');
  (void)sys::write_all(err_fd, line);
}

int usage() {
  (void)sys::write_all(STDERR_FILENO, kUsage);
  return 2;
}

int run(int argc, char** argv) {
  std::vector<std::string_view> args;
  for (int i = 0; i < argc; ++i) {
    // The arguments are needed as text; anything else is a wrong command line.
    if (!text::is_valid_utf8(argv[i])) return usage();
    if (i > 0) args.emplace_back(argv[i]);
  }
  const Options opts = parse_args(args);
  if (!opts.model_dir) return usage();
  auto spotter = load_spotter(*opts.model_dir, opts.sensitivity);
  if (!spotter) {
    report(STDERR_FILENO, spotter.error());
    return 1;
  }
  return listen(*spotter, STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO);
}

}  // namespace

int listen(Spotter& spotter, int in_fd, int out_fd, int err_fd) {
  LineWriter out(out_fd);
  if (!out.write_line(kReadyLine)) return 0;
  FrameReader frames(in_fd);
  for (;;) {
    switch (frames.next()) {
      case FrameReader::Next::End:
        out.flush();
        return 0;
      case FrameReader::Next::TooLarge:
        report(err_fd, kFrameTooLarge);
        return 1;
      case FrameReader::Next::Reset:
        spotter.new_stream();
        break;
      case FrameReader::Next::Samples:
        // One line per frame, however many hits the frame held.
        if (spotter.detect_wake(frames.samples()) && !out.write_line(kWakeLine)) return 0;
        break;
    }
  }
}

int main(int argc, char** argv) {
  sys::ignore_sigpipe();
  // The library reports model faults as C++ exceptions; none may end the
  // program without a word.
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    report(STDERR_FILENO, e.what());
  } catch (...) {
    report(STDERR_FILENO, "unexpected failure in the keyword spotter");
  }
  return 1;
}

}  // namespace korvat::wake
