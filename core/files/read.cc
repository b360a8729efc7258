#include "core/files/read.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "core/crypto/sha256.h"
#include "core/files/beneath.h"
#include "core/files/paths.h"
#include "core/sys/fd.h"
#include "core/text/base64.h"
#include "core/text/utf8.h"

namespace korvat::files {
namespace {

struct ImageType {
  std::string_view ext;
  std::string_view mime;
};

constexpr ImageType kImages[] = {
    {"png", "image/png"},   {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"},  {"gif", "image/gif"},
    {"webp", "image/webp"}, {"bmp", "image/bmp"},  {"ico", "image/x-icon"}, {"avif", "image/avif"},
};

// Reads until end of file or `cap` bytes, into a buffer sized once from the
// length the file had when it was looked at; one that has grown since is
// read on, in steps, up to the cap.
tl::expected<std::string, FilesError> read_up_to(int fd, uint64_t length, uint64_t cap) {
  constexpr size_t kStep = 1 << 20;
  std::string out;
  size_t filled = 0;
  out.resize(static_cast<size_t>(std::min(length, cap)));
  for (;;) {
    if (filled == out.size()) {
      if (out.size() >= cap) break;
      // Usually the end of the file: a small read says so without growing
      // the buffer.
      char probe[4096];
      ssize_t n =
          ::read(fd, probe, static_cast<size_t>(std::min<uint64_t>(sizeof probe, cap - filled)));
      if (n < 0) {
        if (errno == EINTR) continue;
        return tl::unexpected(FilesError::last_os_error());
      }
      if (n == 0) break;
      out.resize(static_cast<size_t>(std::min<uint64_t>(out.size() + kStep, cap)));
      std::memcpy(out.data() + filled, probe, static_cast<size_t>(n));
      filled += static_cast<size_t>(n);
      continue;
    }
    ssize_t n = ::read(fd, out.data() + filled, out.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(FilesError::last_os_error());
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  out.resize(filled);
  return out;
}

std::string meta_hash(uint64_t size, int64_t mtime) {
  return "meta:" + std::to_string(size) + ":" + std::to_string(mtime);
}

void read_image(int fd, std::string_view mime, FileContent& c, std::optional<FilesError>& err) {
  c.kind = ContentKind::Image;
  c.hash = meta_hash(c.size, c.mtime);
  if (c.size > kTenMiB) return;
  auto bytes = read_up_to(fd, c.size, std::numeric_limits<uint64_t>::max());
  if (!bytes) {
    err = bytes.error();
    return;
  }
  c.hash = sha256_hex(*bytes);
  c.data_url = "data:" + std::string(mime) + ";base64," + text::base64_encode(*bytes);
}

// Text when the bytes hold no zero in the sniff window and decode as UTF-8
// (a character cut by the cap at the very end is dropped): the bytes
// become the text in place, without a leading byte-order mark.
bool take_text(std::string& b, bool cut_short) {
  std::string_view all = b;
  if (all.substr(0, kSniffWindow).find('\0') != std::string_view::npos) return false;
  size_t bom = all.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
  std::string_view body = all.substr(bom);
  auto fault = text::validate_utf8(body);
  if (fault) {
    if (!cut_short || fault->error_len != 0) return false;
    b.resize(bom + fault->valid_up_to);
  }
  b.erase(0, bom);
  return true;
}

void read_other(int fd, FileContent& c, std::optional<FilesError>& err) {
  uint64_t cap = c.size <= kFiveMiB ? kFiveMiB : kTwentyMiB;
  auto bytes = read_up_to(fd, c.size, cap);
  if (!bytes) {
    err = bytes.error();
    return;
  }
  c.hash = c.size <= kFiveMiB ? sha256_hex(*bytes) : meta_hash(c.size, c.mtime);
  bool cut_short = bytes->size() < c.size;
  if (!take_text(*bytes, cut_short)) {  // leaves the bytes as they were
    c.kind = ContentKind::Binary;
    c.hex = hex_preview(std::string_view(*bytes).substr(0, kPreviewBytes));
    return;
  }
  c.kind = ContentKind::Text;
  c.truncated = cut_short;
  if (cut_short) {
    size_t lf = bytes->rfind('\n');
    if (lf != std::string::npos) bytes->resize(lf + 1);
  }
  c.text = std::move(*bytes);
}

}  // namespace

std::string sha256_hex(std::string_view bytes) { return crypto::sha256_hex(bytes); }

int64_t mtime_millis(int64_t seconds, int64_t nanoseconds) {
  if (nanoseconds < 0 || nanoseconds >= 1000000000 || seconds < 0) return 0;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t ms = nanoseconds / 1000000;
  if (seconds > (kMax - ms) / 1000) return kMax;
  return seconds * 1000 + ms;
}

int64_t mtime_millis(const struct stat& st) {
  return mtime_millis(static_cast<int64_t>(st.st_mtim.tv_sec),
                      static_cast<int64_t>(st.st_mtim.tv_nsec));
}

std::string hex_preview(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t line = 0; line * 16 < bytes.size(); ++line) {
    std::string_view group = bytes.substr(line * 16, 16);
    char off[24];
    std::snprintf(off, sizeof off, "%08zx", line * 16);
    out += off;
    out += ' ';
    for (size_t i = 0; i < 16; ++i) {
      if (i == 8) out += ' ';
      if (i < group.size()) {
        auto b = static_cast<unsigned char>(group[i]);
        out += ' ';
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
      } else {
        out += "   ";
      }
    }
    out += "  |";
    for (char ch : group) {
      auto b = static_cast<unsigned char>(ch);
      out += (b >= 0x20 && b <= 0x7E) ? ch : '.';
    }
    out += "|\n";
  }
  return out;
}

std::optional<std::string_view> image_mime(std::string_view path) {
  auto comps = components(path);
  if (comps.empty() || comps.back().kind != Component::Kind::Normal) return std::nullopt;
  std::string_view name = comps.back().name;
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string_view ext = name.substr(dot + 1);
  if (!text::is_valid_utf8(ext)) return std::nullopt;
  std::string low(ext);
  for (char& ch : low) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  for (const ImageType& t : kImages) {
    if (low == t.ext) return t.mime;
  }
  return std::nullopt;
}

bool can_append(const std::string& path) {
  sys::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  return fd.valid();
}

tl::expected<FileContent, FilesError> read_file(const RootDir& root, std::string_view rel) {
  // The lookup alone first: a missing file or a folder is answered without
  // opening anything for reading.
  auto probe = root.open(rel, O_PATH);
  if (!probe) {
    if (probe.error().kind == FilesError::Kind::Io && probe.error().io.errnum == ENOENT) {
      return tl::unexpected(FilesError::not_found());
    }
    return tl::unexpected(probe.error());
  }
  struct stat st;
  if (::fstat(probe->get(), &st) != 0) return tl::unexpected(FilesError::last_os_error());
  if (S_ISDIR(st.st_mode)) return tl::unexpected(FilesError::invalid(std::string(kIsFolderText)));
  // Opening without blocking and checking the opened file keeps a pipe (or
  // a file swapped for one since the lookup) from holding the call.
  auto fd = root.open(rel, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return tl::unexpected(fd.error());
  if (::fstat(fd->get(), &st) != 0) return tl::unexpected(FilesError::last_os_error());
  if (!S_ISREG(st.st_mode)) {
    return tl::unexpected(FilesError::invalid(std::string(kNotRegularText)));
  }
  FileContent c;
  c.size = static_cast<uint64_t>(st.st_size);
  c.mtime = mtime_millis(st);
  c.large = c.size > kFiveMiB;
  c.writable = root.open(rel, O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY).has_value();
  std::optional<FilesError> err;
  // A root that is itself the file has no name beneath it: its own counts.
  if (auto mime = image_mime(rel.empty() ? std::string_view(root.path()) : rel)) {
    read_image(fd->get(), *mime, c, err);
  } else {
    read_other(fd->get(), c, err);
  }
  if (err) return tl::unexpected(std::move(*err));
  return c;
}

tl::expected<FileContent, FilesError> read_file(const std::string& path) {
  auto sys_root = system_root(path);
  if (!sys_root) return tl::unexpected(sys_root.error());
  return read_file(sys_root->first, sys_root->second);
}

}  // namespace korvat::files
