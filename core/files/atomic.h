#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/sys/error.h"

namespace korvat::files {

// Replaces the file at `path` with exactly `bytes`: a reader sees the old file
// or the new one, never a mix. Writes ".<name>.<pid>.<counter>.tmp" beside
// the target, syncs it, renames it over the target and syncs the folder. A
// temporary name that is already taken (left by a killed writer whose pid
// came round again) is never removed: the next counter value is tried, a
// few times. `mode` defaults to 0644 (before the file-creation mask).
sys::IoResult<void> write_atomic(const std::filesystem::path& path, std::string_view bytes,
                                 std::optional<uint32_t> mode = std::nullopt);

// As write_atomic, for the entry `name` of the open folder `dir_fd` (which
// must exist): the temporary file and the rename both stay in that folder.
sys::IoResult<void> write_atomic_at(int dir_fd, std::string_view name, std::string_view bytes,
                                    std::optional<uint32_t> mode = std::nullopt);

// A fresh hidden temporary name for `name` in the form above, taking the
// next counter value. A long name is cut (at a character boundary) so the
// whole fits the system's limit on a name; the process id and the counter
// keep it unique.
std::string temp_name(std::string_view name);

}  // namespace korvat::files
