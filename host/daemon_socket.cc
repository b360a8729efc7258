/*
 * Prepares and checks the run folder, and connects to the daemon socket with a check on who
 * answers. Both folder functions apply the same type and owner test, one to an open descriptor and
 * the other to the path. Failures come back as IoError values, so a caller can stop before it uses
 * the folder or the connection.
 */
#include "host/daemon_socket.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace korvat::daemon {
namespace {

sys::IoError not_a_folder(const std::string& run) {
  return sys::IoError::custom(sys::IoKind::Other, "the run folder " + run + " is not a folder");
}

sys::IoError foreign_folder(const std::string& run) {
  return sys::IoError::custom(sys::IoKind::PermissionDenied,
                              "the run folder " + run + " belongs to another user");
}

sys::IoResult<void> check_owned_folder(const std::string& run, const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) return tl::unexpected(not_a_folder(run));
  if (st.st_uid != ::geteuid()) return tl::unexpected(foreign_folder(run));
  return {};
}

}  // namespace

sys::IoResult<void> prepare_run_dir(const std::string& run) {
  std::error_code ec;
  std::filesystem::create_directories(run, ec);
  if (ec) return tl::unexpected(sys::IoError::from_errno(ec.value()));
  // O_NOFOLLOW covers only the last path component; links among the parents are still followed.
  sys::UniqueFd dir(::open(run.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    if (errno == ELOOP || errno == ENOTDIR) return tl::unexpected(not_a_folder(run));
    return tl::unexpected(sys::IoError::last());
  }
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return tl::unexpected(sys::IoError::last());
  if (auto r = check_owned_folder(run, st); !r) return r;
  // Applied to existing folders too, since create_directories leaves their mode alone.
  if (::fchmod(dir.get(), 0700) != 0) return tl::unexpected(sys::IoError::last());
  return {};
}

sys::IoResult<void> check_run_dir(const std::string& run) {
  struct stat st {};
  // lstat reports a link as itself, so a link to a folder fails S_ISDIR.
  if (::lstat(run.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return tl::unexpected(sys::IoError::last());
  }
  return check_owned_folder(run, st);
}

sys::IoResult<sys::UniqueFd> connect_daemon(const std::string& socket) {
  auto conn = sys::connect_unix(socket);
  if (!conn) return conn;
  // Asked of the open connection, so the answer concerns the process actually reached.
  auto uid = sys::peer_uid(conn->get());
  if (!uid) return tl::unexpected(uid.error());
  if (*uid != ::geteuid()) {
    return tl::unexpected(sys::IoError::custom(
        sys::IoKind::PermissionDenied, "the daemon socket " + socket + " is another user's"));
  }
  return conn;
}

}  // namespace korvat::daemon
