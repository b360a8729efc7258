// What one long request line costs the daemon: whatever its shape, the line
// is answered, the memory it takes at its peak stays within a few times its
// length, and that memory is given back once it has been answered.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "tests/host_wire_support.h"

namespace korvat::testing {
namespace {

using namespace wire;
using ::testing::HasSubstr;

// The long lines are this long, just under the line limit of 32 MiB.
constexpr size_t kLongLine = 31u << 20;
// The most a line may take at its peak, as a multiple of its length.
constexpr size_t kMostPerByte = 8;

// `open`, then `item` repeated with commas between, then `close`, so that the
// request line carrying it as params is about kLongLine bytes.
std::string filled(const std::string& open, std::string_view item, const std::string& close) {
  std::string s = open;
  s.reserve(kLongLine + item.size());
  for (bool first = true; s.size() + close.size() + 128 < kLongLine; first = false) {
    if (!first) s += ',';
    s += item;
  }
  return s + close;
}

std::string nested(int depth) {
  return std::string(static_cast<size_t>(depth), '[') + "0" +
         std::string(static_cast<size_t>(depth), ']');
}

// A daemon answering one long line after a short one of the same method.
struct Answers {
  std::string short_answer;
  std::string long_answer;
};

// Sends the short request, then the long one; checks the daemon's peak and
// that its memory comes back afterwards.
Answers send_both(const std::string& method, const std::string& short_params,
                  const std::string& long_params) {
  DaemonProc d;
  const pid_t pid = d.child().pid();
  Conn c = d.connect();
  Answers a;
  c.send(request(1, method, short_params));
  a.short_answer = c.line().value_or("<none>");
  const size_t before = resident_kib(pid);
  const std::string line = request(1, method, long_params);
  c.send(line);
  a.long_answer = c.line(60s).value_or("<none>");
  if (kKeepsFreedMemory) return a;
  const size_t grew = (peak_resident_kib(pid) - before) * 1024;
  EXPECT_LE(grew, kMostPerByte * line.size())
      << method << ": the daemon's peak grew by " << (grew >> 20) << " MiB for a line of "
      << (line.size() >> 20) << " MiB";
  EXPECT_TRUE(wait_until([&] { return resident_kib(pid) <= before + before / 5 + 4096; }, 10s))
      << method << ": " << before << " KiB before the line, " << resident_kib(pid)
      << " KiB after it was answered";
  return a;
}

// Methods that don't read their params, or don't read the member that is
// large, answer a long line exactly as they answer a short one; so do the
// refusals of params whose large member has the wrong type.
TEST(HostRequestCost, LongLinesOfEveryShapeAreAnsweredAsShortOnes) {
  TempDir dir;
  const std::string root = R"("root":")" + dir.path() + R"(")";
  const struct {
    std::string what;
    std::string method;
    std::string short_params;
    std::string long_params;
  } cases[] = {
      {"small numbers", "pty.list", "[0,0]", filled("[", "0", "]")},
      {"many tiny objects", "pty.list", R"([{"a":0}])", filled("[", R"({"a":0})", "]")},
      {"many members", "pty.list", R"({"k":0})", filled("{", R"("k":0)", "}")},
      {"deep-ish nesting", "pty.list", "[" + nested(20) + "]", filled("[", nested(20), "]")},
      {"strings with escapes", "pty.list", R"(["\n\u00e9"])", filled("[", R"("\n\u00e9\"")", "]")},
      {"a large unknown member", "fs.stat", "{" + root + R"(,"path":".","junk":[0]})",
       filled("{" + root + R"(,"path":".","junk":[)", "0", "]}")},
      {"a large member of the wrong type", "fs.stat", R"({"root":[0],"path":"."})",
       filled(R"({"root":[)", "0", R"(],"path":"."})")},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_GE(k.long_params.size(), kLongLine - 256);
    Answers a = send_both(k.method, k.short_params, k.long_params);
    EXPECT_THAT(a.short_answer, HasSubstr(R"("id":1,)"));
    EXPECT_EQ(a.long_answer, a.short_answer);
  }
}

// A large list that the method does read is refused as too large to read.
TEST(HostRequestCost, LargeListTheMethodReadsIsRefused) {
  TempDir dir;
  const std::string head = R"({"root":")" + dir.path() + R"(","op":"stage","paths":[)";
  Answers a = send_both("git.op", head + R"("a"]})", filled(head, R"("a")", "]}"));
  EXPECT_EQ(a.long_answer,
            error_reply(1, -32600, "Bad parameters: sequence too large to read", "PROTOCOL"));
}

// A file's worth of base64 still goes through in one line.
TEST(HostRequestCost, LargeBase64WriteStillWorks) {
  TempDir dir;
  std::string data_b64;
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  data_b64.reserve(24u << 20);
  for (size_t i = 0; i < (24u << 20); ++i) data_b64 += alphabet[(i * 7) % 64];
  const std::string root = R"({"root":")" + dir.path() + R"(",)";
  Answers a = send_both("fs.write", root + R"("path":"small.bin","data_b64":"AAAA"})",
                        root + R"("path":"big.bin","data_b64":")" + data_b64 + R"("})");
  EXPECT_THAT(a.short_answer, HasSubstr(R"("result":)"));
  EXPECT_THAT(a.long_answer, HasSubstr(R"("result":)"));
  EXPECT_EQ(std::filesystem::file_size(dir.path() + "/big.bin"), (24u << 20) / 4 * 3);
}

}  // namespace
}  // namespace korvat::testing
