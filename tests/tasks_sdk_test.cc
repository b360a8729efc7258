// korvat-tasks under a real MCP client: the official TypeScript SDK, driven
// by Node (tests/node/sdk_client.mjs).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "tests/support/process.h"

namespace korvat::testing {
namespace {

// Tries the PATH entries in order and returns the first candidate that access() reports as
// executable. An empty entry stands for the current folder, so ":/usr/bin" tries "./node" first.
std::optional<std::string> find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

TEST(TasksSdkTest, OfficialClientWorksEndToEnd) {
  std::string modules = source_path("tests/node/node_modules/@modelcontextprotocol/sdk");
  if (!exists(modules)) {
    GTEST_SKIP() << "the MCP SDK isn't installed: run scripts/setup (npm install in tests/node)";
  }
  auto node = find_on_path("node");
  if (!node) GTEST_SKIP() << "node isn't on PATH: run scripts/setup";

  TempDir dir;
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before the client starts. The key has to match the connection id passed as the last argument
  // below.
  std::ofstream(dir / "connections.json")
      << R"({"agent-1": {"id": "agent-1", "created_at": 1, "label": "sdk", "actor": "me"}})";
  RunOptions opts;
  opts.argv = {*node, source_path("tests/node/sdk_client.mjs"), program("korvat-tasks"), dir.path(),
               "agent-1"};
  RunResult r = run(opts, "", std::chrono::seconds(60));
  EXPECT_EQ(r.status, 0) << "stdout:\n" << r.out << "\nstderr:\n" << r.err;
  // The closing line is checked as well as the status, so a script that stops early yet exits with
  // 0 still fails.
  EXPECT_NE(r.out.find("all checks passed"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace korvat::testing
