/*
 * Turns the program's arguments into a Command and a start-up error into printable text. In an mcp
 * command, an unknown word, or a missing dir or connection, gives the default Command, whose kind
 * is Usage, without saying what was wrong. The two functions share no state.
 */
#include "tasks/mcp/command_line.h"

#include <cstdio>
#include <string_view>

#include "core/text/utf8.h"

namespace korvat::mcp {
namespace {

// Continuation lines of a multi-line cause line up under its first line.
std::string indent_lines(std::string_view text, std::string_view indent) {
  std::string out;
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out.append(indent);
  }
  return out;
}

}  // namespace

Command parse_command_line(const std::vector<std::string>& argv,
                           std::optional<std::string> (*getenv)(const std::string&)) {
  Command usage;
  for (const auto& a : argv) {
    if (!text::is_valid_utf8(a)) return usage;
  }
  if (argv.size() < 2) return usage;
  if (argv[1] == "version" || argv[1] == "--version") return Command{Command::Kind::Version, {}};
  if (argv[1] != "mcp" || argv.size() < 3) return usage;
  std::optional<std::string> dir;
  std::optional<std::string> connection;
  for (size_t i = 2; i < argv.size(); ++i) {
    const std::string& word = argv[i];
    bool has_value = i + 1 < argv.size();
    std::optional<std::string> value;
    // The next word is the value whatever it looks like: `--dir --connection` makes "--connection"
    // the dir. A trailing `--dir` resets dir to nothing, so the check after the loop gives usage.
    if (has_value) value = argv[++i];
    if (word == "--dir") {
      dir = value;
    } else if (word == "--connection") {
      connection = value;
    } else if (word == "--connection-env") {
      std::optional<std::string> env = value ? getenv(*value) : std::nullopt;
      // An unset variable, text that isn't UTF-8 or a missing name makes the connection empty, and
      // parsing still succeeds.
      connection = (env && text::is_valid_utf8(*env)) ? *env : std::string();
    } else {
      return usage;
    }
  }
  if (!dir || !connection) return usage;
  return Command{Command::Kind::Mcp, McpCommand{*dir, *connection}};
}

std::string format_error_report(const ChainedError& error) {
  std::string out = "Error: " + error.message;
  if (!error.causes.empty()) {
    out += "\n\nCaused by:";
    if (error.causes.size() == 1) {
      out += "\n    " + indent_lines(error.causes[0], "    ");
    } else {
      for (size_t i = 0; i < error.causes.size(); ++i) {
        char index[32];
        // Five columns of index plus ": " make 7, the width of the indent passed below.
        std::snprintf(index, sizeof index, "%5zu: ", i);
        out += "\n" + std::string(index) + indent_lines(error.causes[i], "       ");
      }
    }
  }
  out += "\n";
  return out;
}

}  // namespace korvat::mcp
