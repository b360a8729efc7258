// Unix-domain stream sockets, close-on-exec.
#pragma once

#include <string>

#include "core/sys/error.h"
#include "core/sys/fd.h"

namespace korvat::daemon {

sys::IoResult<sys::UniqueFd> connect_unix(const std::string& path);
// Binds and listens at `path` under a 077 file-creation mask, then sets the
// file's mode to 0600.
sys::IoResult<sys::UniqueFd> listen_unix(const std::string& path);
// Writes every byte without raising SIGPIPE; EINTR retried.
sys::IoResult<void> send_all(int fd, std::string_view bytes);

}  // namespace korvat::daemon
