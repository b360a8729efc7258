// Folder watches of the daemon's clients: fs.watch starts a folder watcher on
// a root for the calling connection, fs.unwatch stops one, and every batch of
// changes reaches the watch's owner as an fs.changed notification.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/files/watch/watcher.h"
#include "host/dispatch.h"
#include "host/rpc_params.h"

namespace korvat::watches {

inline constexpr size_t kMaxWatchesPerConnection = 32;
inline constexpr std::string_view kTooManyWatches =
    "Too many folders are being watched on this host";
inline constexpr std::string_view kConnectionClosed = "The connection closed";
inline constexpr std::string_view kChangedMethod = "fs.changed";
// While more than this waits unsent to a watch's owner, its batches go out
// as overflow without paths: a client that doesn't read gets small lines
// (which in the end close it, at its queue's line bound) instead of making
// the daemon hold every path it was told of.
inline constexpr size_t kChangedBacklogBytes = 4u << 20;

// The folders one watch may watch in its life, its tree's and git's refs
// together. The variable may lower it (for the tests, which show the cap
// with small trees), never raise it.
inline constexpr uint64_t kMaxFolders = 20000;
inline constexpr const char* kMaxFoldersVar = "KORVAT_HOST_WATCH_MAX_FOLDERS";

// The settings of every watch the daemon starts.
watch::WatchConfig daemon_watch_config();

// The fs.changed notification line for one batch of the watch `id`.
std::string fs_changed_line(std::string_view id, const watch::WatchBatch& batch);

// Resolves the root, applies the per-connection cap, names the watch ("w1",
// "w2", ...), starts its watcher and registers it for the calling client.
dispatch::Result<rpc::FsWatching> handle_fs_watch(const dispatch::CallContext& ctx,
                                                  const rpc::FsWatch& p);

// Stops the caller's own watch; an unknown or foreign id changes nothing.
// Answers null either way.
dispatch::Result<void> handle_fs_unwatch(const dispatch::CallContext& ctx,
                                         const rpc::FsWatching& p);

void register_methods(dispatch::Table& table);

}  // namespace korvat::watches
