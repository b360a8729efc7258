#include "core/sys/line_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "core/sys/fd.h"
#include "core/sys/io.h"

namespace korvat::sys {
namespace {

// Every event of a reader over `input`, as text: a line as itself, "<long>"
// for TooLong, "<end>" at the end.
std::vector<std::string> events(const std::string& input, size_t cap, size_t chunk,
                                LineReader::Cap counts = LineReader::Cap::Content) {
  int p[2];
  EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
  UniqueFd r(p[0]), w(p[1]);
  std::thread writer([&] {
    EXPECT_TRUE(write_all(w.get(), input));
    w.reset();
  });
  LineReader in(r.get(), cap, chunk, counts);
  std::vector<std::string> out;
  std::string line;
  for (;;) {
    auto status = in.next(line);
    if (!status) {
      out.push_back("<error>");
      break;
    }
    if (*status == LineReader::Status::End) break;
    out.push_back(*status == LineReader::Status::TooLong ? "<long>" : line);
  }
  writer.join();
  out.push_back("<end>");
  return out;
}

TEST(LineReader, LinesCapAndOverCapPolicy) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string input;
    size_t cap;
    V want;
  } cases[] = {
      {"plain lines", "a\nbc\n", 8, {"a", "bc", "<end>"}},
      {"last line without line feed", "a\nbc", 8, {"a", "bc", "<end>"}},
      {"empty lines and carriage returns kept", "\n\r\n", 8, {"", "\r", "<end>"}},
      {"nothing at all", "", 8, {"<end>"}},
      {"a line of exactly the cap", "abc\nd\n", 3, {"abc", "d", "<end>"}},
      {"a final line of exactly the cap", "abc", 3, {"abc", "<end>"}},
      {"one byte over the cap", "abcd\nxy\n", 3, {"<long>", "xy", "<end>"}},
      {"far over the cap, once", std::string(100, 'z') + "\nxy\n", 3, {"<long>", "xy", "<end>"}},
      {"over the cap at the end without line feed", "ok\nabcdef", 3, {"ok", "<long>", "<end>"}},
      {"two long lines in a row", "abcd\nefgh\ni\n", 3, {"<long>", "<long>", "i", "<end>"}},
      {"a zero cap takes only empty lines", "\na\n\n", 0, {"", "<long>", "", "<end>"}},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {1, 2, 3, 5, 8192}) {
      EXPECT_EQ(events(c.input, c.cap, chunk), c.want) << c.name << ", chunk " << chunk;
    }
  }
}

// A cap that counts the line feed: a line with its line feed fits in the cap;
// a last line without one may fill the cap itself, and the byte after it,
// whatever it is, makes it too long.
TEST(LineReader, CapCountingTheLineFeed) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string input;
    V want;
  } cases[] = {
      {"a line that fills the cap with its line feed", "abc\nd\n", {"abc", "d", "<end>"}},
      {"one byte more with its line feed", "abcd\nxy\n", {"<long>", "xy", "<end>"}},
      {"a last line of exactly the cap", "ok\nabcd", {"ok", "abcd", "<end>"}},
      {"a last line one byte over the cap", "ok\nabcde", {"ok", "<long>", "<end>"}},
      {"the cap and then more", "abcdefgh\ni\n", {"<long>", "i", "<end>"}},
      {"only a line feed", "\n", {"", "<end>"}},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {1, 2, 3, 4, 5, 8192}) {
      EXPECT_EQ(events(c.input, 4, chunk, LineReader::Cap::WithLineFeed), c.want)
          << c.name << ", chunk " << chunk;
    }
  }
}

TEST(LineReader, LongLineStreamedThroughIsSkippedWhole) {
  // Far more than a pipe holds, so the reader must drop it as it arrives.
  std::string input = "first\n" + std::string(1 << 20, 'x') + "\nlast\n";
  EXPECT_EQ(events(input, 64, 4096),
            (std::vector<std::string>{"first", "<long>", "last", "<end>"}));
}

TEST(LineReader, ReadFailureIsAnError) {
  UniqueFd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  LineReader in(dir.get(), 16);
  std::string line;
  auto status = in.next(line);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().kind, IoKind::IsADirectory);
}

}  // namespace
}  // namespace korvat::sys
