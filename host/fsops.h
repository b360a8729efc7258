// Handlers of the workspace file methods (fs.dirs, fs.list, fs.read, fs.stat,
// fs.write, fs.create, fs.delete, fs.rename). They check every path against
// the workspace root, keep no state and take no daemon lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "core/files/errors.h"
#include "host/rpc.h"
#include "host/rpc_params.h"
#include "host/rpc_results.h"

namespace korvat::dispatch {
class Table;
}

namespace korvat::fsops {

inline constexpr std::string_view kRemoteFolderMissing = "The remote folder doesn't exist";
inline constexpr std::string_view kNoPath = "No path";
inline constexpr std::string_view kGitOwnFiles = "Pelmora doesn't change git's own files";
inline constexpr std::string_view kWorkspaceItself = "That's the workspace folder itself";
inline constexpr std::string_view kUseAbsolutePath = "Use an absolute path";
inline constexpr std::string_view kFolderMissingOnHost = "That folder doesn't exist on the host";
inline constexpr std::string_view kNotAFolder = "That's not a folder";
inline constexpr std::string_view kTextOrData = "Send text or data, not both";
inline constexpr std::string_view kRawNewOnly = "Raw writes create new files only";
inline constexpr std::string_view kFileExists = "That file already exists";
inline constexpr std::string_view kNotFound = "That file or folder doesn't exist";
inline constexpr std::string_view kNoPermission = "You don't have permission to change this file";

struct ResolvedPath {
  std::string root;  // canonical
  std::string path;  // absolute
};

// Checks a client's path against the root. With `change`, refuses the root
// itself and anything under a ".git" component.
tl::expected<ResolvedPath, rpc::RpcError> resolve_workspace_path(const std::string& root,
                                                                 const std::string& path,
                                                                 bool change);
// As resolve_workspace_path with `change`, for the methods that act on an
// entry itself: a last name that is a symbolic link is kept, not followed.
tl::expected<ResolvedPath, rpc::RpcError> resolve_entry_path(const std::string& root,
                                                             const std::string& path);

rpc::RpcError path_error_to_rpc(const files::PathError& e);
rpc::RpcError files_error_to_rpc(const files::FilesError& e);
rpc::RpcError exists_error(const sys::IoError& e);
int64_t mtime_millis(int64_t seconds, int64_t nanoseconds);

template <class T>
using Result = tl::expected<T, rpc::RpcError>;

Result<rpc::FolderList> handle_fs_dirs(const rpc::FsDirs& p, const std::string& home);
Result<std::vector<rpc::DirEntry>> handle_fs_list(const rpc::FsList& p);
Result<rpc::FileRead> handle_fs_read(const rpc::FsPath& p);
Result<rpc::FileStat> handle_fs_stat(const rpc::FsPath& p);
Result<rpc::FileWritten> handle_fs_write(const rpc::FsWrite& p);
Result<void> handle_fs_create(const rpc::FsCreate& p);
Result<void> handle_fs_delete(const rpc::FsPath& p);
Result<void> handle_fs_rename(const rpc::FsRename& p);

// Adds the file methods to the dispatcher's table.
void register_methods(dispatch::Table& table);

}  // namespace korvat::fsops
