// libFuzzer target for the readers of git's output. The first byte picks the
// reader (status, branches, patch, tracking count); the rest is git's output
// as the daemon would receive it. Beyond not crashing and not reading past
// the input: every text in a result is valid UTF-8 (the reply writer refuses
// anything else), status records give at most one staged and one unstaged
// entry each and only a staged rename keeps its old path, remote branches
// follow the local ones and carry no tracking data, and a patch counts no
// more changed lines than it has, is cut exactly when over the cap, and keeps
// no text when it is binary.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/text/utf8.h"
#include "host/gitops_parse.h"

namespace {

namespace gitops = korvat::gitops;
namespace rpc = korvat::rpc;
namespace text = korvat::text;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "gitops_parse_fuzz: %s\n", what);
  std::abort();
}

void check_text(std::string_view s, const char* what) {
  if (!text::is_valid_utf8(s)) fail(what);
}

void check_optional(const std::optional<std::string>& s, const char* what) {
  if (s) check_text(*s, what);
}

void check_status(std::string_view bytes) {
  const rpc::RepoSummary s = gitops::parse_status(bytes);
  check_optional(s.branch, "branch is not UTF-8");
  check_optional(s.upstream, "upstream is not UTF-8");
  const size_t records = static_cast<size_t>(std::count(bytes.begin(), bytes.end(), '\0')) + 1;
  if (s.staged.size() > records || s.unstaged.size() > records) fail("more entries than records");
  for (const auto& e : s.staged) {
    check_text(e.path, "staged path is not UTF-8");
    check_optional(e.old_path, "old path is not UTF-8");
    if (e.old_path && e.change != rpc::ChangeKind::Renamed) fail("old path on a non-rename");
    if (e.change == rpc::ChangeKind::Untracked || e.change == rpc::ChangeKind::Conflicted) {
      fail("untracked or conflicted entry staged");
    }
  }
  for (const auto& e : s.unstaged) {
    check_text(e.path, "unstaged path is not UTF-8");
    if (e.old_path) fail("old path on an unstaged entry");
  }
}

void check_branches(std::string_view raw) {
  // The daemon decodes git's output before reading it.
  const std::string decoded = text::decode_lossy(raw);
  const auto branches = gitops::parse_branches(decoded);
  bool seen_remote = false;
  for (const auto& b : branches) {
    check_text(b.name, "branch name is not UTF-8");
    check_optional(b.upstream, "upstream is not UTF-8");
    if (b.name.find('\n') != std::string::npos || b.name.find('\0') != std::string::npos) {
      fail("branch name spans a record");
    }
    if (b.remote) {
      seen_remote = true;
      if (b.current || b.upstream || b.ahead || b.behind) fail("remote branch with local data");
    } else if (seen_remote) {
      fail("local branch after a remote one");
    }
  }
}

void check_patch(std::string_view rest) {
  // The byte after the selector chooses the given kind (or none).
  std::optional<rpc::ChangeKind> kind;
  if (!rest.empty()) {
    const auto k = static_cast<unsigned char>(rest[0]);
    if (k < 7) kind = static_cast<rpc::ChangeKind>(k);
    rest.remove_prefix(1);
  }
  const rpc::DiffEntry d = gitops::parse_patch("p", rest, kind, std::nullopt);
  check_text(d.patch, "patch is not UTF-8");
  if (kind && d.change != *kind) fail("a given kind did not win");
  if (d.truncated != (rest.size() > gitops::kPatchCap)) fail("cut flag disagrees with the size");
  if (d.binary && !d.patch.empty()) fail("binary patch kept text");
  const size_t lines = gitops::text_lines(rest.substr(0, gitops::kPatchCap)).size();
  if (size_t{d.additions} + d.deletions > lines) fail("more changed lines than lines");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      check_status(rest);
      break;
    case 1:
      check_branches(rest);
      break;
    case 2:
      check_patch(rest);
      break;
    default: {
      const size_t comma = rest.find('\0');
      const std::string decoded = text::decode_lossy(rest.substr(0, comma));
      (void)gitops::track_count(decoded, "ahead ");
      (void)gitops::track_count(decoded, "behind ");
      break;
    }
  }
  return 0;
}
