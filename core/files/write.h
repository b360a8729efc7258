// Saving editor text, and creating, deleting and renaming entries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "core/files/errors.h"

namespace korvat::files {

struct TextWritten {
  std::string hash;
  std::string path;  // the file actually written (canonical)
  int64_t mtime = 0;
};

// Saves `text`, keeping the old file's byte-order mark, line ends and
// permission bits. An existing file is replaced only when `expected_hash`
// matches its current content.
tl::expected<TextWritten, FilesError> write_text(const std::string& path, std::string_view text,
                                                 const std::optional<std::string>& expected_hash);

// Half or more of the line feeds end a CRLF pair.
bool count_crlf(std::string_view bytes);

enum class EntryKind { File, Dir };

tl::expected<void, FilesError> create_entry(const std::string& path, EntryKind kind);
// Removes the entry itself: a link is unlinked, never followed; a folder is
// removed with its contents, links inside it removed as links.
tl::expected<void, FilesError> delete_entry(const std::string& path);
tl::expected<void, FilesError> rename_entry(const std::string& from, const std::string& to);

}  // namespace korvat::files
