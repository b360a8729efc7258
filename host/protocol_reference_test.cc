// docs/protocol.md against the method table: every method the daemon serves
// has a section there, every section it presents as available names a method
// the daemon serves, and each section's example asks for its own method.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host/dispatch.h"
#include "tests/support/process.h"

namespace korvat {
namespace {

constexpr std::string_view kMethodsHeading = "## Methods";
constexpr std::string_view kNotYetMark = "> Not yet available";
constexpr std::string_view kRequestMark = "→ ";
constexpr std::string_view kReplyMark = "← ";

struct Section {
  std::vector<std::string> lines;
  bool not_yet_available = false;
};

bool starts_with(const std::string& s, std::string_view prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// The "### `name`" sections of the "## Methods" part, by name. A name given
// two sections is recorded under "" so the caller can report it.
std::map<std::string, Section> method_sections(std::istream& in, std::vector<std::string>& twice) {
  std::map<std::string, Section> out;
  bool in_methods = false;
  Section* current = nullptr;
  std::string line;
  while (std::getline(in, line)) {
    if (starts_with(line, "## ")) {
      in_methods = line == kMethodsHeading;
      current = nullptr;
      continue;
    }
    if (!in_methods) continue;
    if (starts_with(line, "### ")) {
      std::string heading = line.substr(4);
      current = nullptr;
      if (heading.size() < 3 || heading.front() != '`' || heading.back() != '`') {
        ADD_FAILURE() << "a method heading must read ### `name`: " << line;
        continue;
      }
      std::string name = heading.substr(1, heading.size() - 2);
      if (out.count(name)) twice.push_back(name);
      current = &out[name];
      continue;
    }
    if (!current) continue;
    if (starts_with(line, kNotYetMark)) current->not_yet_available = true;
    current->lines.push_back(line);
  }
  return out;
}

std::map<std::string, Section> read_reference(std::vector<std::string>& twice) {
  std::ifstream in(testing::source_path("docs/protocol.md"));
  EXPECT_TRUE(in) << "docs/protocol.md is missing";
  return method_sections(in, twice);
}

TEST(ProtocolReference, EveryMethodOfTheTableAndOnlyThoseIsDescribed) {
  std::vector<std::string> twice;
  const auto sections = read_reference(twice);
  EXPECT_TRUE(twice.empty()) << "described twice: " << ::testing::PrintToString(twice);

  const std::vector<std::string> names = dispatch::build_table().method_names();
  const std::set<std::string> served(names.begin(), names.end());
  for (const auto& name : served) {
    auto it = sections.find(name);
    EXPECT_NE(it, sections.end()) << name << " is served but has no section in docs/protocol.md";
  }
  for (const auto& [name, section] : sections) {
    // A section marked "Not yet available" describes a method still being
    // built; it may lag behind a landing, so it is only checked for its form.
    if (section.not_yet_available) continue;
    EXPECT_TRUE(served.count(name))
        << name << " is described as available but the daemon doesn't serve it";
  }
}

// Each section shows one request for its own method and the reply to it.
TEST(ProtocolReference, EachSectionsExampleAsksForItsOwnMethod) {
  std::vector<std::string> twice;
  const auto sections = read_reference(twice);
  ASSERT_FALSE(sections.empty());
  for (const auto& [name, section] : sections) {
    std::optional<uint64_t> asked_id;
    bool answered = false;
    for (const auto& line : section.lines) {
      if (starts_with(line, kRequestMark)) {
        auto msg = nlohmann::json::parse(line.substr(kRequestMark.size()), nullptr, false);
        ASSERT_TRUE(msg.is_object()) << name << ": " << line;
        if (msg.value("method", "") == name && msg.contains("id") && !asked_id) {
          asked_id = msg["id"].get<uint64_t>();
        }
      } else if (starts_with(line, kReplyMark)) {
        auto msg = nlohmann::json::parse(line.substr(kReplyMark.size()), nullptr, false);
        ASSERT_TRUE(msg.is_object()) << name << ": " << line;
        if (asked_id && msg.contains("id") && msg["id"] == *asked_id) {
          EXPECT_NE(msg.contains("result"), msg.contains("error")) << name << ": " << line;
          answered = true;
        }
      }
    }
    EXPECT_TRUE(asked_id) << name << " has no example request";
    EXPECT_TRUE(answered) << name << " has no reply to its example request";
  }
}

}  // namespace
}  // namespace korvat
