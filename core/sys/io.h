// Whole reads and writes on descriptors, retrying interrupted calls.
#pragma once

#include <string>
#include <string_view>

#include "core/sys/error.h"

namespace korvat::sys {

// Writes every byte; EINTR retried.
IoResult<void> write_all(int fd, std::string_view bytes);
// Reads up to `max` bytes; an empty string means end of file. EINTR retried.
IoResult<std::string> read_some(int fd, size_t max);
// As above into `into`; 0 means end of file.
IoResult<size_t> read_some(int fd, char* into, size_t max);
// Reads to end of file.
IoResult<std::string> read_to_end(int fd);
// Reads a whole file.
IoResult<std::string> read_file(const std::string& path);

}  // namespace korvat::sys
