// Saving editor text, and creating, deleting and renaming entries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "core/files/errors.h"

namespace korvat::files {

class RootDir;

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
// As write_text for `rel`, resolved beneath the open root (as the path check
// returns it: links already resolved). The file is read, and replaced in
// its folder, through descriptors of that root.
tl::expected<TextWritten, FilesError> write_text(const RootDir& root, std::string_view rel,
                                                 std::string_view text,
                                                 const std::optional<std::string>& expected_hash);

// Half or more of the line feeds end a CRLF pair.
bool count_crlf(std::string_view bytes);

enum class EntryKind { File, Dir };

tl::expected<void, FilesError> create_entry(const std::string& path, EntryKind kind);
// Removes the entry itself: a link is unlinked, never followed; a folder is
// removed with its contents, links inside it removed as links.
tl::expected<void, FilesError> delete_entry(const std::string& path);
tl::expected<void, FilesError> rename_entry(const std::string& from, const std::string& to);
// Removes the entry `name` of the open folder `dir` as delete_entry does,
// never leaving that folder. A missing entry is an Io error (ENOENT).
tl::expected<void, FilesError> delete_entry_at(int dir, const std::string& name);

// The same three beneath an open root: the entry's folder is resolved
// beneath it and the entry itself is named in that folder.
tl::expected<void, FilesError> create_entry(const RootDir& root, std::string_view rel,
                                            EntryKind kind);
tl::expected<void, FilesError> delete_entry(const RootDir& root, std::string_view rel);
tl::expected<void, FilesError> rename_entry(const RootDir& root, std::string_view from,
                                            std::string_view to);

// Creates the new file `rel` beneath the root holding exactly `bytes`
// (mode 0666 before the mask), with the missing folders on the way. The
// bytes go to a hidden temporary name first and the file appears under its
// name only whole, by a rename that never replaces: a write cut short
// leaves nothing at the name. A name already taken gives an Io error of
// the kind "entity already exists". Returns the new file's modification
// time (milliseconds). The data is not flushed to the device.
tl::expected<int64_t, FilesError> create_file(const RootDir& root, std::string_view rel,
                                              std::string_view bytes);

}  // namespace korvat::files
