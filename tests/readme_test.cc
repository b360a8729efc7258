// The README's examples, run as a reader would paste them: every shell block
// marked "readme-test" runs, in order, in one bash session in a fresh home
// folder, and what each prints must match the "readme-output" block of the
// same name. In an expected line, "…" stands for any text.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace korvat::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTestMark = "<!-- readme-test: ";
constexpr std::string_view kOutputMark = "<!-- readme-output: ";
constexpr std::string_view kMarkEnd = " -->";
constexpr std::string_view kEllipsis = "…";
constexpr std::string_view kSeparator = "@@@readme-block ";

struct Block {
  std::string name;
  std::string text;
};

struct Readme {
  std::vector<Block> scripts;                  // in file order
  std::map<std::string, std::string> outputs;  // by name
};

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string rtrim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\r' || s.back() == '\t')) s.pop_back();
  return s;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(rtrim(line));
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// A marker line names the fenced block that follows it.
Readme read_readme(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << path;
  Readme r;
  std::string line, pending_name;
  bool pending_is_script = false, in_block = false;
  Block current;
  while (std::getline(in, line)) {
    if (in_block) {
      if (starts_with(line, "```")) {
        in_block = false;
        if (pending_is_script) {
          r.scripts.push_back(current);
        } else {
          EXPECT_FALSE(r.outputs.count(current.name)) << "two outputs named " << current.name;
          r.outputs[current.name] = current.text;
        }
        pending_name.clear();
      } else {
        current.text += line + "\n";
      }
      continue;
    }
    for (auto [mark, is_script] : {std::pair{kTestMark, true}, std::pair{kOutputMark, false}}) {
      if (starts_with(line, mark) && line.size() > mark.size() + kMarkEnd.size()) {
        pending_name = line.substr(mark.size(), line.size() - mark.size() - kMarkEnd.size());
        pending_is_script = is_script;
      }
    }
    if (!pending_name.empty() && starts_with(line, "```")) {
      in_block = true;
      current = Block{pending_name, ""};
    }
  }
  EXPECT_FALSE(in_block) << "unterminated block " << current.name;
  return r;
}

// "…" in the pattern stands for any text.
bool line_matches(std::string_view pattern, std::string_view line) {
  size_t cut = pattern.find(kEllipsis);
  if (cut == std::string_view::npos) return pattern == line;
  std::string_view head = pattern.substr(0, cut);
  std::string_view rest = pattern.substr(cut + kEllipsis.size());
  if (!starts_with(line, head)) return false;
  for (size_t from = head.size(); from <= line.size(); ++from) {
    if (line_matches(rest, line.substr(from))) return true;
  }
  return false;
}

// Every expected line matches one printed line of its own. Replies and
// notifications may arrive in either order, so the lines are matched as a
// set rather than in sequence.
void expect_output(const std::string& name, const std::string& expected,
                   const std::string& printed) {
  std::vector<std::string> want = lines_of(expected), got = lines_of(printed);
  EXPECT_EQ(want.size(), got.size()) << name << " printed:\n" << printed;
  std::vector<bool> used(got.size(), false);
  for (const auto& w : want) {
    bool found = false;
    for (size_t i = 0; i < got.size() && !found; ++i) {
      if (!used[i] && line_matches(w, got[i])) used[i] = found = true;
    }
    EXPECT_TRUE(found) << name << ": no printed line matches\n  " << w << "\nprinted:\n" << printed;
  }
}

TEST(Readme, LineMatching) {
  EXPECT_TRUE(line_matches("a…c", "abbbc"));
  EXPECT_TRUE(line_matches("a…c", "ac"));
  EXPECT_TRUE(line_matches("{\"pid\":…}", "{\"pid\":42}"));
  EXPECT_FALSE(line_matches("a…c", "abbb"));
  EXPECT_FALSE(line_matches("abc", "abcd"));
  EXPECT_TRUE(line_matches("…x…y", "1x2y"));
  EXPECT_FALSE(line_matches("…x…y", "1y2x"));
}

TEST(Readme, ShellExamplesPrintWhatTheReadmeShows) {
  const Readme readme = read_readme(source_path("README.md"));
  ASSERT_FALSE(readme.scripts.empty());
  for (const auto& [name, text] : readme.outputs) {
    bool has_script = false;
    for (const auto& s : readme.scripts) has_script |= s.name == name;
    EXPECT_TRUE(has_script) << "output " << name << " has no example";
  }

  // The first example runs in the repository's top folder and puts its
  // build/bin on PATH: a folder whose build/ is this build stands in for it.
  // The rest run in the scratch folder it makes under TMPDIR.
  TempDir top, home, scratch;
  const std::filesystem::path bin = std::filesystem::path(program("korvat-host")).parent_path();
  std::filesystem::create_directory_symlink(bin.parent_path(), top / "build");

  std::string script = "set -euo pipefail\n";
  for (const auto& b : readme.scripts) {
    script += "echo '" + std::string(kSeparator) + b.name + "'\n" + b.text;
  }
  RunOptions o;
  o.argv = {"/bin/bash", "-c", script};
  o.cwd = top.path();
  o.env_set["HOME"] = home.path();
  o.env_set["TMPDIR"] = scratch.path();
  // The daemons these examples start leave with their last client.
  o.env_set["KORVAT_HOST_LINGER_SECS"] = "0";
  auto r = run(o, "", 120s);
  ASSERT_EQ(r.status, 0) << "stdout:\n" << r.out << "\nstderr:\n" << r.err;
  // A reader pastes them in the repository: they leave nothing there.
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(top.path())) {
    left.push_back(e.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"build"});

  std::map<std::string, std::string> printed;
  std::string* into = nullptr;
  for (const auto& line : lines_of(r.out + "\n")) {
    if (starts_with(line, kSeparator)) {
      into = &printed[line.substr(kSeparator.size())];
    } else if (into) {
      *into += line + "\n";
    }
  }
  for (const auto& b : readme.scripts) {
    auto want = readme.outputs.find(b.name);
    if (want == readme.outputs.end()) continue;
    expect_output(b.name, want->second, printed[b.name]);
  }
}

}  // namespace
}  // namespace korvat::testing
