#include "core/files/list.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string_view>

#include "core/files/beneath.h"
#include "core/files/ignore_stack.h"
#include "core/files/paths.h"
#include "core/files/unicode.h"
#include "core/files/walk.h"
#include "core/text/utf8.h"

namespace korvat::files {
namespace {

// The folder as normal names joined with "/"; nullopt for "/" or "..".
std::optional<std::string> normalise(const std::string& path) {
  std::string out;
  for (const Component& c : components(path)) {
    if (c.kind == Component::Kind::CurDir) continue;
    if (c.kind != Component::Kind::Normal) return std::nullopt;
    if (!out.empty()) out += '/';
    out += c.name;
  }
  return out;
}

struct Sorted {
  ListEntry entry;
  std::string key;  // the lower-case name when it differs from the name, else empty

  std::string_view sort_name() const { return key.empty() ? entry.name : key; }
};

// The lower-case form differs from the name (or may: anything beyond ASCII
// goes through the full mapping).
bool needs_lowering(std::string_view name) {
  for (unsigned char c : name) {
    if (c >= 0x80 || (c >= 'A' && c <= 'Z')) return true;
  }
  return false;
}

// Where an entry goes in the listing: small, so that sorting moves little.
// Names within one folder differ, so the order is total and an unstable
// sort gives the one answer.
struct SortKey {
  uint64_t head[2];  // the sort name's first 16 bytes, big-endian, zero-padded
  uint32_t index;    // of the entry
  bool is_dir;
};

SortKey sort_key(std::string_view key, bool is_dir, uint32_t index) {
  SortKey k{{0, 0}, index, is_dir};
  for (size_t i = 0; i < 16 && i < key.size(); ++i) {
    k.head[i / 8] |= uint64_t{static_cast<unsigned char>(key[i])} << (56 - 8 * (i % 8));
  }
  return k;
}

tl::expected<ListEntry, FilesError> make_entry(int dir_fd, const std::string& folder,
                                               DirItem&& item) {
  ListEntry e;
  // The folder is normalised and the name is valid UTF-8: nothing to decode.
  e.path = folder.empty() ? item.name : folder + "/" + item.name;
  unsigned char type = item.type;
  if (type != DT_UNKNOWN && type != DT_LNK) {
    e.is_dir = type == DT_DIR;
    e.name = std::move(item.name);
    return e;
  }
  if (type == DT_UNKNOWN) {
    struct stat st;
    if (::fstatat(dir_fd, item.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return tl::unexpected(FilesError::last_os_error());
    }
    type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
  }
  if (type == DT_LNK) {
    e.symlink = true;
    struct stat st;
    e.is_dir = ::fstatat(dir_fd, item.name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
  } else {
    e.is_dir = type == DT_DIR;
  }
  e.name = std::move(item.name);
  return e;
}

}  // namespace

bool name_before(std::string_view a_lower, std::string_view a, std::string_view b_lower,
                 std::string_view b) {
  if (a_lower != b_lower) return a_lower < b_lower;
  return a < b;
}

tl::expected<std::vector<ListEntry>, FilesError> list_folder(const std::string& root,
                                                             const std::string& path,
                                                             bool show_ignored) {
  auto dir = RootDir::open(root);
  if (!dir) return tl::unexpected(dir.error());
  return list_folder(*dir, path, show_ignored);
}

tl::expected<std::vector<ListEntry>, FilesError> list_folder(const RootDir& root,
                                                             const std::string& path,
                                                             bool show_ignored) {
  auto folder = normalise(path);
  if (!folder) return tl::unexpected(FilesError::invalid(std::string(kNotInsideText)));
  std::string dir = root.absolute(*folder);
  // The folder that the rules were read for, when the chain to it holds no
  // link; otherwise the folder the path leads to (its entries then all
  // count as ignored).
  FolderRules rules = stack_for_folder(root, *folder);
  FilesResult<sys::UniqueFd> dir_fd = std::move(rules.dir);
  if (!dir_fd->valid()) dir_fd = root.open(*folder, O_PATH);
  if (!dir_fd) {
    const FilesError& e = dir_fd.error();
    if (e.kind == FilesError::Kind::Io && e.io.errnum == ENOENT) {
      return tl::unexpected(FilesError::not_found());
    }
    return tl::unexpected(e);
  }
  struct stat st;
  if (::fstat(dir_fd->get(), &st) != 0) return tl::unexpected(FilesError::last_os_error());
  if (!S_ISDIR(st.st_mode)) {
    return tl::unexpected(FilesError::invalid(std::string(kNotAFolderText)));
  }
  const auto& stack = rules.stack;
  auto items = read_dir_at(dir_fd->get());
  if (!items) return tl::unexpected(FilesError::from_io(items.error()));

  // The entries' absolute paths for the ignore rules, built in one buffer.
  std::string abs = join(dir, "");
  const size_t abs_folder = abs.size();
  std::vector<Sorted> out;
  out.reserve(items->size());
  for (DirItem& item : *items) {
    // Names that aren't UTF-8 can't travel in the protocol; they are skipped.
    if (!text::is_valid_utf8(item.name)) continue;
    if (item.name == ".git") continue;
    bool is_dir_entry = item.type == DT_DIR;
    if (item.type == DT_UNKNOWN) {
      struct stat lst;
      is_dir_entry = ::fstatat(dir_fd->get(), item.name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0 &&
                     S_ISDIR(lst.st_mode);
    }
    abs.resize(abs_folder);
    abs += item.name;
    bool ignored = !stack || stack->ignored(abs, is_dir_entry);
    if (ignored && !show_ignored) continue;
    auto e = make_entry(dir_fd->get(), *folder, std::move(item));
    if (!e) return tl::unexpected(e.error());
    e->ignored = ignored;
    std::string key = needs_lowering(e->name) ? lower(e->name) : std::string();
    out.push_back({std::move(*e), std::move(key)});
  }
  // Compact sort keys, the entries themselves staying where they are. Most
  // comparisons end at the sort names' first sixteen bytes, held as integers.
  std::vector<SortKey> order;
  order.reserve(out.size());
  for (uint32_t i = 0; i < out.size(); ++i) {
    order.push_back(sort_key(out[i].sort_name(), out[i].entry.is_dir, i));
  }
  // Folders first, then by the lower-case name, then by the name.
  std::sort(order.begin(), order.end(), [&out](const SortKey& a, const SortKey& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    if (a.head[0] != b.head[0]) return a.head[0] < b.head[0];
    if (a.head[1] != b.head[1]) return a.head[1] < b.head[1];
    const Sorted& x = out[a.index];
    const Sorted& y = out[b.index];
    return name_before(x.sort_name(), x.entry.name, y.sort_name(), y.entry.name);
  });
  std::vector<ListEntry> result;
  result.reserve(out.size());
  // The entries are taken in an order unrelated to where they lie: asking
  // for those a few steps ahead hides most of the wait for memory.
  constexpr size_t kAhead = 8;
  for (size_t i = 0; i < order.size(); ++i) {
    if (i + kAhead < order.size()) __builtin_prefetch(&out[order[i + kAhead].index]);
    result.push_back(std::move(out[order[i].index].entry));
  }
  return result;
}

}  // namespace korvat::files
