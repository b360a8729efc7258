#include "host/watches.h"

#include <sys/stat.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "core/files/paths.h"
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
    if (backlogged()) {
      batch.paths = {};
      batch.overflow = true;
    }
    std::string line = fs_changed_line(id, batch);
    auto lock = daemon->lock();
    daemon::send_to_client(daemon->state(), owner, std::move(line));
  }

  bool backlogged() const {
    auto lock = daemon->lock();
    const auto& clients = daemon->state().clients;
    auto it = clients.find(owner);
    return it != clients.end() && it->second.queue &&
           it->second.queue->bytes() > kChangedBacklogBytes;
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
  return watch::WatchConfig{500ms, 20000, 500, false};
}

std::string fs_changed_line(std::string_view id, const watch::WatchBatch& batch) {
  nlohmann::json change = {
      {"git", batch.git}, {"overflow", batch.overflow}, {"paths", batch.paths}};
  return rpc::notification_line(kChangedMethod, {{"change", std::move(change)}, {"id", id}});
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
