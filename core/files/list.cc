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

// What an entry is, found before its place in the listing.
struct Facts {
  bool is_dir = false;
  bool symlink = false;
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
  uint32_t index;    // of the folder item
  uint32_t lowered;  // of its lower-case name when that differs, else kSame
  bool is_dir;
  bool symlink;
  bool ignored;
};

constexpr uint32_t kSame = UINT32_MAX;

SortKey sort_key(std::string_view key, uint32_t index, uint32_t lowered, Facts facts,
                 bool ignored) {
  SortKey k{{0, 0}, index, lowered, facts.is_dir, facts.symlink, ignored};
  for (size_t i = 0; i < 16 && i < key.size(); ++i) {
    k.head[i / 8] |= uint64_t{static_cast<unsigned char>(key[i])} << (56 - 8 * (i % 8));
  }
  return k;
}

tl::expected<Facts, FilesError> facts_of(int dir_fd, const DirItem& item) {
  unsigned char type = item.type;
  if (type != DT_UNKNOWN && type != DT_LNK) return Facts{type == DT_DIR, false};
  if (type == DT_UNKNOWN) {
    struct stat st;
    if (::fstatat(dir_fd, item.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return tl::unexpected(FilesError::last_os_error());
    }
    type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
  }
  if (type != DT_LNK) return Facts{type == DT_DIR, false};
  struct stat st;
  return Facts{::fstatat(dir_fd, item.name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode), true};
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
  // The items are sorted by small keys before any entry is made, so that
  // the entries are built in their final order and nothing large moves.
  std::vector<SortKey> order;
  order.reserve(items->size());
  std::vector<std::string> lowered;  // the lower-case names that differ
  for (uint32_t i = 0; i < items->size(); ++i) {
    const DirItem& item = (*items)[i];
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
    auto facts = facts_of(dir_fd->get(), item);
    if (!facts) return tl::unexpected(facts.error());
    uint32_t low = kSame;
    if (needs_lowering(item.name)) {
      low = static_cast<uint32_t>(lowered.size());
      lowered.push_back(lower(item.name));
    }
    order.push_back(sort_key(low == kSame ? std::string_view(item.name) : lowered[low], i, low,
                             *facts, ignored));
  }
  auto sort_name = [&](const SortKey& k) -> std::string_view {
    return k.lowered == kSame ? std::string_view((*items)[k.index].name) : lowered[k.lowered];
  };
  // Folders first, then by the lower-case name, then by the name.
  std::sort(order.begin(), order.end(), [&](const SortKey& a, const SortKey& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    if (a.head[0] != b.head[0]) return a.head[0] < b.head[0];
    if (a.head[1] != b.head[1]) return a.head[1] < b.head[1];
    return name_before(sort_name(a), (*items)[a.index].name, sort_name(b), (*items)[b.index].name);
  });
  std::vector<ListEntry> result(order.size());
  // The items are taken in an order unrelated to where they lie: asking for
  // those a few steps ahead hides most of the wait for memory.
  constexpr size_t kAhead = 8;
  for (size_t i = 0; i < order.size(); ++i) {
    if (i + kAhead < order.size()) __builtin_prefetch(&(*items)[order[i + kAhead].index]);
    const SortKey& k = order[i];
    ListEntry& e = result[i];
    e.name = std::move((*items)[k.index].name);
    // The folder is normalised and the name is valid UTF-8: nothing to decode.
    e.path = folder->empty() ? e.name : *folder + "/" + e.name;
    e.is_dir = k.is_dir;
    e.symlink = k.symlink;
    e.ignored = k.ignored;
  }
  return result;
}

}  // namespace korvat::files
