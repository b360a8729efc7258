/*
 * Picks one of two modes from the program's own name, then, as a hook, turns an agent's arguments
 * and, for claude, its standard input into one signed status post. Both modes take the pane's id,
 * secret and URL from the environment through pane_env. Hook mode returns 0 on every path, so a
 * missing variable, an ignored event or a failed post doesn't show in the exit status.
 */
#include "engines/hook.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <vector>

#include "core/sys/io.h"
#include "core/sys/signals.h"
#include "core/text/ascii.h"
#include "core/text/utf8.h"
#include "engines/client.h"
#include "engines/events.h"
#include "engines/run.h"
#include "engines/status.h"

namespace korvat::hook {
namespace {

constexpr std::string_view kPaneCommandName = "pelmora";
constexpr std::string_view kClaude = "claude";
constexpr std::string_view kCodex = "codex";

std::optional<std::string> env_text(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v || !text::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// An argument that isn't UTF-8 reads as the empty text.
std::string_view arg_text(const char* arg) {
  std::string_view a(arg);
  return text::is_valid_utf8(a) ? a : std::string_view();
}

}  // namespace

std::optional<PaneEnv> pane_env() {
  auto pane_id = env_text(kPaneIdVar);
  auto secret = env_text(kSecretVar);
  auto url = env_text(kUrlVar);
  if (!pane_id || !secret || !url) return std::nullopt;
  return PaneEnv{std::move(*pane_id), std::move(*secret), std::move(*url)};
}

int64_t now_millis() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return 0;
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::optional<std::string> program_stem(std::string_view program) {
  // Components as a path sees them: empty ones and "." don't count.
  std::string_view name;
  size_t pos = 0;
  // `<=` allows a last pass at the end of the text: for "a/", pos 2 gives an empty part, which is
  // skipped, and pos 3 ends the loop with "a" kept.
  while (pos <= program.size()) {
    size_t slash = program.find('/', pos);
    if (slash == std::string_view::npos) slash = program.size();
    std::string_view part = program.substr(pos, slash - pos);
    if (!part.empty() && part != ".") name = part;
    pos = slash + 1;
  }
  if (name.empty() || name == "..") return std::nullopt;
  size_t dot = name.rfind('.');
  // A leading dot is part of the name, so ".x" stays whole, while "pelmora.tar.gz" loses just
  // ".gz".
  if (dot == std::string_view::npos || dot == 0) return std::string(name);
  return std::string(name.substr(0, dot));
}

bool is_pane_command(std::string_view program) {
  auto stem = program_stem(program);
  return stem && text::ascii_iequal(*stem, kPaneCommandName);
}

std::string read_capped(int fd, size_t keep) {
  std::string kept;
  for (;;) {
    auto chunk = sys::read_some(fd, 65536);
    if (!chunk || chunk->empty()) break;
    // Past the cap, chunks are read and dropped, so a process writing to a pipe can finish. A read
    // error ends the loop like end of input and keeps what came before.
    if (kept.size() < keep) kept.append(*chunk, 0, std::min(chunk->size(), keep - kept.size()));
  }
  return kept;
}

int hook_mode(int argc, char** argv) {
  auto env = pane_env();
  if (!env) return 0;
  // Taken before standard input is read, so waiting for the agent's input doesn't shift the
  // event's time.
  int64_t ts = now_millis();
  if (argc < 3) return 0;
  std::string_view agent = arg_text(argv[1]);
  std::string_view second = arg_text(argv[2]);
  std::optional<StatusEvent> event;
  if (agent == kClaude) {
    std::string input = read_capped(STDIN_FILENO, kMaxHookInput);
    event = claude_event(second, input, env->pane_id, ts);
  } else if (agent == kCodex) {
    event = codex_event(second, env->pane_id, ts);
  }
  if (!event) return 0;
  (void)post(env->url, status_request(*event, env->secret), kHookTimeout, kHookReplyCap);
  return 0;
}

int main(int argc, char** argv) {
  // Must come before either mode writes: by default, a write to a closed pipe or socket would kill
  // the process instead of returning an error.
  sys::ignore_sigpipe();
  if (argc > 0 && argv[0] && is_pane_command(argv[0])) return run_command(argc, argv);
  return hook_mode(argc, argv);
}

}  // namespace korvat::hook
