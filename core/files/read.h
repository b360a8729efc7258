// Reading one file for the editor: text, image or binary preview, with the
// facts a later save needs (hash, size, time, writability).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "core/files/errors.h"

namespace korvat::files {

inline constexpr uint64_t kFiveMiB = 5ull * 1024 * 1024;
inline constexpr uint64_t kTenMiB = 10ull * 1024 * 1024;
inline constexpr uint64_t kTwentyMiB = 20ull * 1024 * 1024;
inline constexpr size_t kSniffWindow = 8000;
inline constexpr size_t kPreviewBytes = 256;

inline constexpr std::string_view kIsFolderText = "That's a folder";
// Pipes, sockets and devices are never opened for reading or saving: a
// pipe without a writer would hold the call forever.
inline constexpr std::string_view kNotRegularText = "That isn't a regular file";

class RootDir;

enum class ContentKind { Text, Binary, Image };

struct FileContent {
  std::string hash;
  std::optional<std::string> text;
  std::optional<std::string> data_url;
  std::optional<std::string> hex;
  uint64_t size = 0;
  int64_t mtime = 0;
  bool truncated = false;
  bool large = false;
  bool writable = false;
  ContentKind kind = ContentKind::Text;
};

tl::expected<FileContent, FilesError> read_file(const std::string& path);
// Reads `rel`, resolved beneath the open root: every open of the read goes
// through the root's descriptor.
tl::expected<FileContent, FilesError> read_file(const RootDir& root, std::string_view rel);

std::string sha256_hex(std::string_view bytes);
// Milliseconds since the epoch; 0 before it or for a bad nanosecond part.
int64_t mtime_millis(int64_t seconds, int64_t nanoseconds);
int64_t mtime_millis(const struct stat& st);
std::string hex_preview(std::string_view bytes);

// The MIME name when the file name's extension is one of the image types.
std::optional<std::string_view> image_mime(std::string_view path);

// True when the path can be opened for appending right now (nothing is
// written; the handle is closed at once). Never blocks on a pipe.
bool can_append(const std::string& path);

}  // namespace korvat::files
