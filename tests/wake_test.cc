// korvat-wake end to end: the command line, model loading errors and the
// frame protocol.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace korvat::testing {
namespace {

const std::string kUsage = "usage: korvat-wake --model <dir> [--sensitivity low|medium|high]\n";
const char* const kModelFiles[] = {"encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx",
                                   "tokens.txt"};

RunOptions wake_options(std::vector<std::string> args) {
  RunOptions o;
  o.argv = {program("korvat-wake")};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  // onnxruntime keeps allocations for the life of the process; a sanitized
  // build must not turn them into a failing exit status.
  o.env_set["ASAN_OPTIONS"] = "detect_leaks=0";
  return o;
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

TEST(WakeCommandLine, WithoutAModelFolderPrintsUsage) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--sensitivity", "high"},
      {"--model"},
      {"--model", "/tmp", "--model"},
      {"--sensitivity", "--model", "/tmp"},
      {"model", "/tmp"},
      {"--model", "/tmp\xff"},  // arguments must be text
  };
  for (const auto& args : cases) {
    RunResult r = run(wake_options(args));
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(args);
    EXPECT_EQ(r.err, kUsage) << ::testing::PrintToString(args);
    EXPECT_EQ(r.out, "") << ::testing::PrintToString(args);
  }
}

TEST(WakeModelFolder, MissingFilesAreNamedInOrder) {
  struct Case {
    std::vector<std::string> present;
    std::string missing;
  } cases[] = {
      {{}, "encoder.int8.onnx"},
      {{"decoder.int8.onnx", "joiner.int8.onnx", "tokens.txt"}, "encoder.int8.onnx"},
      {{"encoder.int8.onnx", "joiner.int8.onnx"}, "decoder.int8.onnx"},
      {{"encoder.int8.onnx", "decoder.int8.onnx", "tokens.txt"}, "joiner.int8.onnx"},
      {{"encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx"}, "tokens.txt"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& f : c.present) write_file(dir / f, "x");
    RunResult r = run(wake_options({"--model", dir.path()}));
    EXPECT_EQ(r.status, 1) << c.missing;
    EXPECT_EQ(r.err, "korvat-wake: wake model file missing: " + c.missing + "\n");
    EXPECT_EQ(r.out, "");
  }
  RunResult r = run(wake_options({"--model", "/nonexistent/korvat-wake-model"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "korvat-wake: wake model file missing: encoder.int8.onnx\n");
}

TEST(WakeModelFolder, DamagedModelDidNotLoad) {
  struct Case {
    const char* name;
    std::string encoder;  // empty: a folder in the file's place
  } cases[] = {
      {"empty files", "\n"},
      {"not a model", "this is not an onnx model"},
      {"a folder", ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const char* f : kModelFiles) write_file(dir / f, "");
    if (c.encoder.empty()) {
      std::remove((dir / "encoder.int8.onnx").c_str());
      ASSERT_EQ(::mkdir((dir / "encoder.int8.onnx").c_str(), 0700), 0);
    } else {
      write_file(dir / "encoder.int8.onnx", c.encoder);
    }
    RunResult r = run(wake_options({"--model", dir.path()}));
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    // The library may add diagnostics of its own before our line.
    const std::string line = "korvat-wake: the wake model didn't load\n";
    ASSERT_GE(r.err.size(), line.size()) << c.name << ": " << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - line.size()), line) << c.name << ": " << r.err;
  }
}

}  // namespace
}  // namespace korvat::testing
