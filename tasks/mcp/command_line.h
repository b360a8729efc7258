// The korvat-tasks command line and the report of a start-up failure.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace korvat::mcp {

inline constexpr const char* kUsageText =
    "usage: korvat-tasks mcp --dir <tasks dir> (--connection <id> | --connection-env <VAR>)";

struct McpCommand {
  std::string dir;
  std::string connection;
};

struct Command {
  enum class Kind { Version, Mcp, Usage } kind = Kind::Usage;
  McpCommand mcp;
};

// Reads argv (the program's own path first). `getenv` looks a variable up.
Command parse_command_line(const std::vector<std::string>& argv,
                           std::optional<std::string> (*getenv)(const std::string&));

// An error with its chain of causes, outermost first.
struct ChainedError {
  std::string message;
  std::vector<std::string> causes;
};

// "Error: <message>", then when there are causes a blank line, "Caused by:"
// and the causes; ends with a line feed.
std::string format_error_report(const ChainedError& error);

}  // namespace korvat::mcp
