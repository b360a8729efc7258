/*
 * Detects engines in two stages. A generated script runs in the login shell and prints marked
 * lines with an id and a path; those lines are picked out of the output, and each path found is
 * then run for its version. Both stages go through the same deadline runner, but a failed shell
 * run fails the whole request, whereas a failed version run only leaves that engine without a
 * version.
 */
#include "host/engines.h"

#include <atomic>
#include <cstdlib>
#include <exception>

#include "core/crypto/sha256.h"
#include "core/text/hex.h"
#include "core/text/utf8.h"
#include "host/dispatch.h"

namespace korvat::engines {
namespace {

constexpr const char* kDefaultShell = "/bin/sh";
// Once the login shell has ended, how long a job its login files left
// behind may keep its output open before the probe reads what came.
constexpr std::chrono::seconds kProbeAfterExit{1};

// Atomic because detection runs on call threads, which may read the limit while another thread
// sets it.
std::atomic<int64_t> probe_limit_ms{std::chrono::milliseconds(kProbeLimit).count()};

bool is_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// The first line of `text` (split at "\n", one "\r" before it dropped);
// nullopt for an empty text, which has no lines.
std::optional<std::string_view> first_line(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view line = text.substr(0, text.find('\n'));
  // The "\r" goes only when a newline followed it: "v1\r\n" gives "v1", but "v1\r" at the end of
  // the text stays as it is.
  if (line.size() < text.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

bool is_safe_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes) return false;
  // A leading "-" could be taken for an option by the commands that receive the name.
  if (name.front() == '-' || name.front() == '.') return false;
  for (char c : name) {
    if (!is_name_byte(c)) return false;
  }
  return true;
}

std::string engine_probe_script(const std::vector<rpc::DetectWanted>& wanted,
                                std::string_view marker) {
  std::string script;
  for (const auto& w : wanted) {
    if (!is_safe_name(w.id)) continue;
    std::string names;
    for (const auto& c : w.commands) {
      if (!is_safe_name(c)) continue;
      if (!names.empty()) names += ' ';
      names += c;
    }
    if (names.empty()) continue;
    // The leading newline ends whatever line a login file left open, so
    // the marker always begins a line.
    script += "for c in " + names +
              "; do p=$(command -v \"$c\" 2>/dev/null) && case \"$p\" in /*) printf "
              "'\\n%s\\t%s\\t%s\\n' " +
              std::string(marker) + " " + w.id + " \"$p\"; break;; esac; done\n";
  }
  return script;
}

void set_probe_limit(std::chrono::milliseconds limit) { probe_limit_ms = limit.count(); }

std::chrono::milliseconds probe_limit() { return std::chrono::milliseconds(probe_limit_ms.load()); }

std::string shell_didnt_answer(std::chrono::milliseconds limit) {
  std::string text(kShellDidntAnswerHead);
  // Adding 999 before dividing rounds up: 1500 ms reads as 2 s, while 10000 ms stays 10 s.
  text += std::to_string((limit.count() + 999) / 1000);
  text += kShellDidntAnswerTail;
  return text;
}

std::string probe_marker() { return text::to_hex(crypto::random_bytes(16)); }

std::string login_shell() {
  const char* shell = std::getenv("SHELL");
  if (shell && *shell == '/' && text::is_valid_utf8(shell)) return shell;
  return kDefaultShell;
}

std::optional<std::string> run_with_deadline(sys::RunOptions command,
                                             std::chrono::milliseconds limit) {
  command.input.clear();
  command.deadline = limit;
  // Only the started process is killed at the limit; what a login file
  // started on its own is left alone.
  command.group = sys::ProcessGroup::Inherit;
  // A login file may print without end: past the cap the run is ended.
  command.output_cap = kOutputCap;
  command.stop_at_cap = true;
  auto run = sys::run(command);
  // The exit status isn't consulted, so a command that fails but prints valid text still yields
  // that text.
  if (!run || run->timed_out || run->out_cut || !text::is_valid_utf8(run->out)) {
    return std::nullopt;
  }
  return std::move(run->out);
}

std::optional<FoundPair> split_probe_line(std::string_view line) {
  // Only the first tab splits, so a path that itself contains tabs stays whole.
  size_t tab = line.find('\t');
  if (tab == std::string_view::npos) return std::nullopt;
  return FoundPair(std::string(line.substr(0, tab)), std::string(line.substr(tab + 1)));
}

std::vector<FoundPair> parse_probe_output(std::string_view output, std::string_view marker) {
  std::vector<FoundPair> found;
  while (!output.empty()) {
    // The loop condition rules out empty text, so first_line has a value here.
    std::string_view line = *first_line(output);
    size_t nl = output.find('\n');
    output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
    // The length test comes first so that the byte after the marker exists when it is read.
    if (line.size() <= marker.size() || line.substr(0, marker.size()) != marker ||
        line[marker.size()] != '\t') {
      continue;
    }
    if (auto pair = split_probe_line(line.substr(marker.size() + 1))) {
      found.push_back(std::move(*pair));
    }
  }
  return found;
}

std::optional<std::string> version_text(std::string_view output) {
  // Output that starts with a newline has an empty first line and gives an empty version, not
  // nullopt.
  auto line = first_line(output);
  if (!line) return std::nullopt;
  return std::string(text::first_code_points(text::trim_white_space(*line), kMaxVersionChars));
}

std::vector<rpc::DetectedEngine> probe_versions(const std::vector<FoundPair>& found,
                                                const std::vector<rpc::DetectWanted>& wanted) {
  std::vector<rpc::DetectedEngine> out;
  // Runs go one after another, so three tools that hang add about 15 s at the 5 s limit. If two
  // wanted entries share an id, the pairs found for both use the first entry's version arguments.
  for (const auto& [id, path] : found) {
    const rpc::DetectWanted* w = nullptr;
    for (const auto& candidate : wanted) {
      if (candidate.id == id) {
        w = &candidate;
        break;
      }
    }
    if (!w) continue;
    rpc::DetectedEngine e{id, path, std::nullopt};
    if (!w->version_args.empty()) {
      sys::RunOptions cmd;
      cmd.argv.push_back(path);
      cmd.argv.insert(cmd.argv.end(), w->version_args.begin(), w->version_args.end());
      // On failure the engine is still listed, with its path and no version.
      if (auto output = run_with_deadline(std::move(cmd), kVersionLimit)) {
        e.version = version_text(*output);
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

tl::expected<std::vector<rpc::DetectedEngine>, rpc::RpcError> detect_engines(
    const rpc::EnginesDetect& request) {
  // Read once, so the error text names the limit this run actually had.
  const auto limit = probe_limit();
  const auto no_answer = [limit] {
    return tl::unexpected(rpc::RpcError::handler(rpc::RpcErrorKind::Io, shell_didnt_answer(limit)));
  };
  std::string marker;
  try {
    marker = probe_marker();
  } catch (const std::exception&) {
    return no_answer();  // no randomness: the shell's output couldn't be told apart
  }
  sys::RunOptions shell;
  shell.argv = {login_shell(), "-lc", engine_probe_script(request.engines, marker)};
  shell.after_exit = kProbeAfterExit;
  auto output = run_with_deadline(std::move(shell), limit);
  // Empty output is still an answer: it gives an empty list, not an error.
  if (!output) return no_answer();
  return probe_versions(parse_probe_output(*output, marker), request.engines);
}

void register_methods(dispatch::Table& table) {
  // A call thread, because the shell and version runs can block for seconds.
  table.add<rpc::EnginesDetect>("engines.detect", dispatch::Runs::CallThread, detect_engines);
}

}  // namespace korvat::engines
