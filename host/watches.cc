#include "host/watches.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "core/files/paths.h"
#include "core/json/text_writer.h"
#include "host/daemon.h"
#include "host/fsops.h"
#include "host/gitops.h"

namespace korvat::watches {
namespace {

using rpc::RpcError;
using rpc::RpcErrorKind;

// The callback of one watch, run on its watcher's thread. The daemon lives
// until the process ends, so holding it by reference is safe; a batch for a
// client that went reaches nobody.
struct Notify {
  std::string id;
  daemon::Daemon* daemon;
  uint64_t owner;

  void operator()(watch::WatchBatch batch) const {
    // Paths for a client that isn't reading would only pile up here. The
    // test before building the line spares the work; the one at the send
    // holds for watches whose batches end together.
    if (!batch.paths.empty() && backlogged_now()) batch = overflow_of(batch);
    std::string line = fs_changed_line(id, batch);
    std::string dropped;  // freed after the lock
    auto lock = daemon->lock();
    if (!batch.paths.empty() && backlogged()) {
      dropped = std::exchange(line, fs_changed_line(id, overflow_of(batch)));
    }
    daemon::send_to_client(daemon->state(), owner, std::move(line));
    lock.unlock();
  }

  // The daemon lock held.
  bool backlogged() const {
    const auto& clients = daemon->state().clients;
    auto it = clients.find(owner);
    return it != clients.end() && it->second.queue &&
           it->second.queue->bytes() > kChangedBacklogBytes;
  }
  bool backlogged_now() const {
    auto lock = daemon->lock();
    return backlogged();
  }

  static watch::WatchBatch overflow_of(const watch::WatchBatch& batch) {
    return watch::WatchBatch{{}, batch.git, true};
  }
};

std::optional<std::string> resolved_folder(const std::string& root) {
  auto canon = files::canonicalize(root);
  if (!canon) return std::nullopt;
  struct stat st;
  if (::stat(canon->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return *canon;
}

// Takes a number for the caller's next watch, unless it owns the most it may.
dispatch::Result<std::string> next_watch_id(daemon::Daemon& d, uint64_t client_id) {
  auto lock = d.lock();
  auto& s = d.state();
  size_t owned = 0;
  for (const auto& [id, entry] : s.watches) {
    if (entry.owner == client_id) ++owned;
  }
  if (owned >= kMaxWatchesPerConnection) {
    return tl::unexpected(
        RpcError::handler(RpcErrorKind::Unsupported, std::string(kTooManyWatches)));
  }
  return "w" + std::to_string(s.next_watch_number++);
}

}  // namespace

watch::WatchConfig daemon_watch_config() {
  using namespace std::chrono_literals;
  // Read once: the environment is the daemon's own from its start.
  static const uint64_t max_folders = [] {
    auto lower = daemon::parse_whole(std::getenv(kMaxFoldersVar));
    return lower ? std::min(*lower, kMaxFolders) : kMaxFolders;
  }();
  return watch::WatchConfig{500ms, max_folders, 500, false};
}

std::string fs_changed_line(std::string_view id, const watch::WatchBatch& batch) {
  // Written straight into the line: a batch may carry megabytes of paths,
  // and a document built first would hold them twice more.
  size_t size = 160 + id.size();
  for (const auto& p : batch.paths) size += p.size() + 3;
  std::string out;
  out.reserve(size);
  json::TextWriter w(out);
  w.begin_object();
  w.key("jsonrpc").string("2.0");
  w.key("method").string(kChangedMethod);
  w.key("params").begin_object();
  w.key("change").begin_object();
  w.key("git").boolean(batch.git);
  w.key("overflow").boolean(batch.overflow);
  w.key("paths").begin_array();
  for (const auto& p : batch.paths) w.string(p);
  w.end_array();
  w.end_object();
  w.key("id").string(id);
  w.end_object();
  w.end_object();
  out += '\n';
  return out;
}

dispatch::Result<rpc::FsWatching> handle_fs_watch(const dispatch::CallContext& ctx,
                                                  const rpc::FsWatch& p) {
  auto root = resolved_folder(p.root);
  if (!root) {
    return tl::unexpected(
        RpcError::handler(RpcErrorKind::NotFound, std::string(fsops::kRemoteFolderMissing)));
  }
  auto id = next_watch_id(ctx.daemon, ctx.client_id);
  if (!id) return tl::unexpected(id.error());

  // Git and the first walk of the tree run without the daemon lock.
  auto started = watch::start_watcher(*root, gitops::git_dirs(*root), daemon_watch_config(),
                                      Notify{*id, &ctx.daemon, ctx.client_id});
  if (!started) return tl::unexpected(fsops::files_error_to_rpc(started.error()));
  auto handle = std::make_shared<watch::FolderWatcher>(std::move(*started));

  auto lock = ctx.daemon.lock();
  auto& s = ctx.daemon.state();
  auto client = s.clients.find(ctx.client_id);
  if (client == s.clients.end() || client->second.closing) {
    lock.unlock();
    daemon::spawn_unwatch({std::move(handle)});
    return tl::unexpected(
        RpcError::handler(RpcErrorKind::NotFound, std::string(kConnectionClosed)));
  }
  s.watches[*id] = daemon::WatchEntry{ctx.client_id, std::move(handle)};
  return rpc::FsWatching{*id};
}

dispatch::Result<void> handle_fs_unwatch(const dispatch::CallContext& ctx,
                                         const rpc::FsWatching& p) {
  std::shared_ptr<void> stopped;
  {
    auto lock = ctx.daemon.lock();
    auto& watches = ctx.daemon.state().watches;
    auto it = watches.find(p.id);
    if (it != watches.end() && it->second.owner == ctx.client_id) {
      stopped = std::move(it->second.watcher);
      watches.erase(it);
    }
  }
  if (stopped) daemon::spawn_unwatch({std::move(stopped)});
  return {};
}

void register_methods(dispatch::Table& table) {
  using dispatch::Runs;
  table.add<rpc::FsWatch>("fs.watch", Runs::CallThread, handle_fs_watch);
  table.add<rpc::FsWatching>("fs.unwatch", Runs::CallThread, handle_fs_unwatch);
}

}  // namespace korvat::watches
