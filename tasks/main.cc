// korvat-tasks: the task tracker's MCP server for one agent connection.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "core/sys/memory.h"
#include "core/sys/signals.h"
#include "tasks/mcp/command_line.h"
#include "tasks/mcp/serve.h"
#include "tasks/mcp/texts.h"
#include "tasks/store/store.h"

namespace {

using korvat::mcp::ChainedError;

std::optional<std::string> lookup_env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

int fail(const ChainedError& error) {
  std::fputs(korvat::mcp::format_error_report(error).c_str(), stderr);
  return 1;
}

ChainedError store_error(std::string context, const korvat::store::StoreError& e) {
  ChainedError out{std::move(context), {e.text()}};
  if (e.kind == korvat::store::StoreErrorKind::Io) out.causes.push_back(e.cause());
  return out;
}

int serve(const korvat::mcp::McpCommand& cmd) {
  auto store = korvat::store::Store::open(cmd.dir);
  if (!store) return fail(store_error("opening the task store", store.error()));
  try {
    auto outcome = korvat::mcp::serve(std::move(*store), cmd.connection);
    if (!outcome) return fail(ChainedError{outcome.error(), {}});
    if (!outcome->drained) {
      // Work that outlived the drain limit still holds threads; leave now.
      std::fflush(nullptr);
      std::_Exit(0);
    }
    return 0;
  } catch (const std::system_error& e) {
    return fail(ChainedError{"starting the runtime", {e.what()}});
  }
}

}  // namespace

int main(int argc, char** argv) {
  korvat::sys::ignore_sigpipe();
  // A write past a file-size limit then fails with EFBIG and takes the
  // store's failure path (the log cut back, the temporary file removed)
  // instead of killing the process in the middle of it.
  korvat::sys::ignore_sigxfsz();
  korvat::sys::return_freed_memory_promptly();
  std::vector<std::string> args(argv, argv + argc);
  auto cmd = korvat::mcp::parse_command_line(args, lookup_env);
  switch (cmd.kind) {
    case korvat::mcp::Command::Kind::Version:
      std::printf("korvat-tasks %s\n", korvat::mcp::server_version());
      return 0;
    case korvat::mcp::Command::Kind::Usage:
      std::fprintf(stderr, "%s\n", korvat::mcp::kUsageText);
      return 2;
    case korvat::mcp::Command::Kind::Mcp:
      break;
  }
  return serve(cmd.mcp);
}
