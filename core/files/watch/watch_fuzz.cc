// libFuzzer target for the watcher's folding of change events into a batch.
// The input is a list of events (one per line: a byte of kind flags, then
// NUL-separated absolute paths) folded against the root "/r" with git data in
// "/r/.git". Every path of the batch is relative, has no empty, "." or ".."
// names, lies outside the lanes' folders and came from an event under the
// root; the batch stays within its path limit, says it overflowed when
// events were lost, and flags git only for an event inside the git data.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/files/paths.h"
#include "core/files/watch/inotify.h"
#include "core/files/watch/internal.h"

namespace {

namespace watch = korvat::watch;

constexpr std::string_view kRoot = "/r";
constexpr std::string_view kGit = "/r/.git";

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "watch_fuzz: %s\n", what);
  std::abort();
}

watch::Item item_of(std::string_view line) {
  const auto flags = static_cast<unsigned char>(line.empty() ? 0 : line[0]);
  if (!line.empty()) line.remove_prefix(1);
  std::vector<std::string> paths;
  while (!line.empty()) {
    const size_t nul = line.find('\0');
    paths.emplace_back(line.substr(0, nul));
    if (nul == std::string_view::npos) break;
    line.remove_prefix(nul + 1);
  }
  // Events as the notifier makes them from a kernel mask, or built directly.
  if (flags & 0x80) {
    if (paths.empty()) paths.emplace_back(kRoot);
    const uint32_t mask = uint32_t{flags & 0x7Fu} * 0x01010101u;
    return watch::event_from_mask(mask, paths.front());
  }
  if (flags == 0x7F) return watch::NotifyError::other("lost");
  watch::Event e;
  e.kind = static_cast<watch::EventKind>(flags % 6);
  e.create = static_cast<watch::CreateKind>((flags >> 3) % 4);
  e.modify = static_cast<watch::ModifyKind>((flags >> 5) % 5);
  e.rescan = flags == 0x7E;
  e.paths = std::move(paths);
  return e;
}

bool plain_relative(std::string_view p) {
  if (p.empty() || p.front() == '/') return false;
  size_t start = 0;
  for (;;) {
    const size_t slash = p.find('/', start);
    const std::string_view name = p.substr(start, slash - start);
    if (name.empty() || name == "." || name == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  watch::WatchContext ctx;
  ctx.root = std::string(kRoot);
  if (data[0] & 1) ctx.git_dirs = watch::GitDirs{std::string(kGit), std::string(kGit)};
  ctx.config.max_paths = data[0] >> 4;
  // Folders that appear are not looked for on disk: a recursive watch covers them.
  ctx.config.recursive = true;
  ctx.count = std::make_shared<watch::FolderCount>();

  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  watch::Batch batch;
  std::vector<watch::Item> items;
  bool lost = false;
  while (!in.empty()) {
    const size_t lf = in.find('\n');
    items.push_back(item_of(in.substr(0, lf)));
    lost = lost || items.back().failed || items.back().event.rescan;
    watch::handle_events(ctx, items.back(), batch);
    in.remove_prefix(lf == std::string_view::npos ? in.size() : lf + 1);
  }
  if (lost && !batch.overflow) fail("lost events without overflow");
  if (batch.paths.size() > ctx.config.max_paths) fail("a batch over its path limit");
  for (const std::string& p : batch.paths) {
    if (!plain_relative(p)) fail("a batch path that is not plain and relative");
    if (p == ".korvat/worktrees" || p.starts_with(".korvat/worktrees/")) fail("a lane's path");
    bool seen = false;
    for (const auto& item : items) {
      for (const auto& path : item.event.paths) {
        seen = seen || korvat::files::relative_path(kRoot, path) == p;
      }
    }
    if (!seen) fail("a batch path no event named");
  }
  if (batch.git) {
    bool inside = false;
    for (const auto& item : items) {
      for (const auto& path : item.event.paths) {
        inside = inside || (ctx.git_dirs && korvat::files::lies_under(path, kGit));
      }
    }
    if (!inside) fail("git flagged without an event in its data");
  }
  return 0;
}
