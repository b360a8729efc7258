// The method table's choice of thread for each request.
#include "host/dispatch.h"

#include <gtest/gtest.h>

namespace korvat {
namespace {

// The prefix is compared byte for byte: "pty" lacks the dot and "Pty.list" differs in case, so
// both get call threads. "host.hello" counts only as a whole name, so "host.hello2" gets one too.
TEST(DispatchThreads, HelloAndPtyMethodsRunInOrder) {
  struct {
    const char* method;
    bool reading;
  } cases[] = {
      {"host.hello", true}, {"pty.spawn", true}, {"pty.", true},         {"pty.LIST", true},
      {"pty", false},       {"Pty.list", false}, {"host.hello2", false}, {"Host.hello", false},
      {"", false},          {"fs.read", false},  {"mcp.open", false},
  };
  const dispatch::Table table = dispatch::build_table();
  for (const auto& c : cases) {
    EXPECT_EQ(table.runs(c.method) == dispatch::Runs::ReadingThread, c.reading) << c.method;
  }
}

}  // namespace
}  // namespace korvat
