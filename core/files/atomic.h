#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/sys/error.h"

namespace korvat::files {

// Replaces the file at `path` with exactly `bytes`: a reader sees the old file
// or the new one, never a mix. Writes ".<name>.<pid>.<counter>.tmp" beside
// the target, syncs it, renames it over the target and syncs the folder.
// `mode` defaults to 0644 (before the file-creation mask).
sys::IoResult<void> write_atomic(const std::filesystem::path& path, std::string_view bytes,
                                 std::optional<uint32_t> mode = std::nullopt);

}  // namespace korvat::files
