/*
 * Writes, creates, removes and renames file system entries by way of folder descriptors. A path is
 * resolved to an open root and a relative path, then to an EntryAt, which pairs an open parent
 * folder with one name in it, and the changing system calls act on that pair. A save goes through
 * save_target, which compares the expected hash and gathers what to keep, then build_bytes, then
 * an atomic replacement, with a write in place when that is denied. The overloads taking plain
 * paths resolve them and hand over to the RootDir ones. The file system is the only state, so the
 * order of the checks decides which error a caller gets.
 */
#include "core/files/write.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "core/files/atomic.h"
#include "core/files/beneath.h"
#include "core/files/paths.h"
#include "core/files/read.h"
#include "core/sys/fd.h"
#include "core/sys/io.h"

namespace korvat::files {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

tl::unexpected<FilesError> os_error() { return tl::unexpected(FilesError::last_os_error()); }

// What a save keeps from the file it replaces.
struct Kept {
  // The defaults describe a new file: no mark, plain line feeds, and a mode left to the atomic
  // write.
  bool exists = false;
  // Holds the bits under 07777, so set-user-ID, set-group-ID and sticky are kept too; meaningful
  // only when `exists` is set.
  uint32_t mode = 0;
  bool crlf = false;
  bool bom = false;
};

// Only an Io error is asked for its errnum. An error of another kind is never taken for a missing
// file, so save_target passes it on instead of starting a new one.
bool is_enoent(const FilesError& e) {
  return e.kind == FilesError::Kind::Io && e.io.errnum == ENOENT;
}

// A descriptor just opened, kept only when it is a regular file.
tl::expected<sys::UniqueFd, FilesError> regular(FilesResult<sys::UniqueFd> fd) {
  if (!fd) return tl::unexpected(fd.error());
  struct stat st;
  // The type comes from the descriptor, not from the name, so it is the type of the very file the
  // caller goes on to read or write, even when the name has been given to something else
  // meanwhile.
  if (::fstat(fd->get(), &st) != 0) return os_error();
  if (!S_ISREG(st.st_mode)) {
    return tl::unexpected(FilesError::invalid(std::string(kNotRegularText)));
  }
  return std::move(*fd);
}

// The name of an entry in its folder, opened without blocking and without
// following a link in its place.
FilesResult<sys::UniqueFd> open_entry(const EntryAt& e, int flags) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for its other end, and O_NOCTTY keeps a
  // terminal from becoming the controlling one. With O_NOFOLLOW a link as the last component makes
  // the open fail.
  sys::UniqueFd fd(::openat(e.dir.get(), e.name.c_str(),
                            flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return os_error();
  return fd;
}

// Looks at the entry itself, so a dangling link counts as existing and its name as taken.
bool entry_exists(const EntryAt& e) {
  struct stat st;
  return ::fstatat(e.dir.get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// An empty path, or one whose last component isn't a plain name, gives no entry that could be
// created or removed.
bool has_name(std::string_view rel) {
  auto comps = components(rel);
  return !comps.empty() && comps.back().kind == Component::Kind::Normal;
}

// The order of the checks fixes the error: a folder, a special file and a file over the limit are
// named as such with or without a hash. Only a file that passes those and can be read leads to
// "exists" or "changed".
tl::expected<Kept, FilesError> check_existing(const RootDir& root, std::string_view rel,
                                              const struct stat& st,
                                              const std::optional<std::string>& expected) {
  if (S_ISDIR(st.st_mode)) return tl::unexpected(FilesError::invalid(std::string(kIsFolderText)));
  if (!S_ISREG(st.st_mode)) {
    return tl::unexpected(FilesError::invalid(std::string(kNotRegularText)));
  }
  // A file of exactly the limit still passes. Testing the size first spares loading a huge file
  // just to hash it.
  if (static_cast<uint64_t>(st.st_size) > kFiveMiB) {
    return tl::unexpected(FilesError::read_only(ReadOnlyReason::TooLarge));
  }
  // The probe's O_PATH descriptor can't be read from, so the file is opened again, and its type is
  // tested again because the name may lead elsewhere by now.
  auto fd = regular(root.open(rel, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (!fd) return tl::unexpected(fd.error());
  auto current = sys::read_to_end(fd->get());
  if (!current) return tl::unexpected(FilesError::from_io(current.error()));
  // No expected hash means the caller wants a new file, so a present one is refused whatever it
  // holds.
  if (!expected) return tl::unexpected(FilesError::exists(display_name(root.absolute(rel))));
  // The hash covers the raw bytes on disk, with mark and CRLF. write_text returns the hash of the
  // bytes it wrote in the same form, so a caller can use one save's result as the expectation of
  // the next.
  if (sha256_hex(*current) != *expected) return tl::unexpected(FilesError::changed());
  // The mask drops the file type: 0100644 becomes 0644. For a file shorter than three bytes substr
  // gives what there is, which then doesn't equal the mark.
  return Kept{true, static_cast<uint32_t>(st.st_mode) & 07777, count_crlf(*current),
              std::string_view(*current).substr(0, 3) == kBom};
}

// The target of a save, with what it keeps from the file it replaces.
struct Target {
  EntryAt entry;
  Kept kept;
};

tl::expected<Target, FilesError> save_target(const RootDir& root, std::string_view rel,
                                             const std::optional<std::string>& expected) {
  // O_PATH needs no read permission on the file and doesn't really open a device or FIFO, so its
  // type can be looked at first.
  auto probe = root.open(rel, O_PATH);
  if (probe) {
    struct stat st;
    if (::fstat(probe->get(), &st) != 0) return os_error();
    auto kept = check_existing(root, rel, st, expected);
    if (!kept) return tl::unexpected(kept.error());
    auto entry = root.parent(rel);
    if (!entry) return tl::unexpected(entry.error());
    return Target{std::move(*entry), *kept};
  }
  // Only a missing file leads on to the creation of a new one.
  if (!is_enoent(probe.error())) return tl::unexpected(probe.error());
  if (!has_name(rel)) return tl::unexpected(FilesError::not_found());
  auto entry = root.parent(rel);
  if (!entry) return tl::unexpected(entry.error());
  // Something there that can't be followed: a dangling link.
  if (entry_exists(*entry)) return tl::unexpected(FilesError::not_found());
  // The caller knew some content, but the file is gone. That is a conflict, so a file deleted
  // elsewhere isn't quietly brought back.
  if (expected) return tl::unexpected(FilesError::changed());
  return Target{std::move(*entry), Kept{}};
}

// Builds the path of a file that doesn't exist yet: the parent folder is canonicalized, which also
// proves that it exists, and the name is added unchanged.
tl::expected<std::string, FilesError> new_target(const std::string& path, const sys::IoError& why,
                                                 const std::optional<std::string>& expected) {
  if (!is_not_found(why)) return tl::unexpected(FilesError::from_io(why));
  struct stat st;
  // lstat succeeds where resolving found nothing when the path is a link with a missing target; no
  // file is created through it.
  if (::lstat(path.c_str(), &st) == 0) return tl::unexpected(FilesError::not_found());
  auto comps = components(path);
  // A single component leaves no parent part in front of the name.
  if (comps.size() < 2 || comps.back().kind != Component::Kind::Normal) {
    return tl::unexpected(FilesError::not_found());
  }
  std::string_view name = comps.back().name;
  // The name is a view into `path`, so the distance between the pointers is its offset. For
  // "/a/b.txt" that is 3, and the parent is "/a/".
  std::string parent = path.substr(0, static_cast<size_t>(name.data() - path.data()));
  auto cparent = canonicalize(parent);
  if (!cparent) return tl::unexpected(FilesError::from_io(cparent.error()));
  // Tested after the parent, so a missing folder is reported as such even when a hash was given.
  if (expected) return tl::unexpected(FilesError::changed());
  return join(*cparent, name);
}

std::string build_bytes(std::string_view text, const Kept& kept) {
  std::string out;
  if (kept.bom) out += kBom;
  if (!kept.crlf) {
    out += text;
    return out;
  }
  // Reserves one extra byte for each 16 of text; a text with shorter lines merely makes the string
  // grow again.
  out.reserve(out.size() + text.size() + text.size() / 16);
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Dropping the CR of a pair lets the next line add it back once: "x\r\ny\n" becomes
    // "x\r\ny\r\n". A lone CR is copied as it is.
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;  // CRLF -> LF first
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The temporary file of the atomic write is created under the process's
// file-creation mask; put the old file's bits back exactly.
void restore_mode(const EntryAt& target, uint32_t mode) {
  auto fd = open_entry(target, O_RDONLY);
  struct stat st;
  // The content is already saved at this point, so a failure here is left unreported and the save
  // still counts.
  if (!fd || ::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if ((static_cast<uint32_t>(st.st_mode) & 07777) != mode) (void)::fchmod(fd->get(), mode);
}

// Serves an existing file that can be written while its folder refuses the atomic replacement. The
// inode stays the same, and with it the owner and hard links. The old content goes at the open,
// before the new bytes are written.
tl::expected<void, FilesError> write_in_place(const EntryAt& target, std::string_view bytes) {
  auto fd = regular(open_entry(target, O_WRONLY | O_TRUNC));
  if (!fd) return tl::unexpected(fd.error());
  if (auto r = sys::write_all(fd->get(), bytes); !r) {
    return tl::unexpected(FilesError::from_io(r.error()));
  }
  // A signal may interrupt the flush, which is then repeated; another error fails the save.
  while (::fsync(fd->get()) != 0) {
    if (errno != EINTR) return os_error();
  }
  return {};
}

// Moves the finished temporary file to its name without ever replacing
// what is there. Filesystems without the no-replace rename get a hard link
// instead, which never replaces either.
tl::expected<void, FilesError> publish(const EntryAt& e, const std::string& tmp) {
  int dir = e.dir.get();
  if (::renameat2(dir, tmp.c_str(), dir, e.name.c_str(), RENAME_NOREPLACE) == 0) return {};
  // EINVAL comes from a filesystem that doesn't know the flag, ENOSYS from a kernel without the
  // call. EEXIST, a name already taken, goes straight to the error.
  if (errno == EINVAL || errno == ENOSYS) {
    // After the link both names lead to the same file, so dropping the temporary one completes the
    // move. The file is already in place, so the result of that unlink isn't looked at.
    if (::linkat(dir, tmp.c_str(), dir, e.name.c_str(), 0) == 0) {
      ::unlinkat(dir, tmp.c_str(), 0);
      return {};
    }
  }
  return os_error();
}

// Removes the folder `name` inside the open folder `dfd` and everything in
// it. Every step goes through descriptors opened without following links,
// so a link (even one swapped in meanwhile) is removed as a link and the
// removal never leaves the folder it started in.
tl::expected<void, FilesError> remove_tree_at(int dfd, const std::string& name) {
  sys::UniqueFd fd(::openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    // Either error means the name is no real folder but a file or a link, so the entry itself is
    // unlinked.
    if (errno == ENOTDIR || errno == ELOOP) {
      if (::unlinkat(dfd, name.c_str(), 0) != 0) return os_error();
      return {};
    }
    return os_error();
  }
  // The listing is finished and its stream closed before anything is removed: removals can't
  // disturb the reading, and each level of the recursion holds one descriptor instead of two.
  std::vector<std::pair<std::string, bool>> children;
  {
    // fdopendir takes over the descriptor it is given and closedir closes it. The duplicate leaves
    // `fd` usable for the removals below.
    int dup = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return os_error();
    DIR* d = ::fdopendir(dup);
    if (d == nullptr) {
      // Taken before the close, which may change errno.
      FilesError err = FilesError::last_os_error();
      ::close(dup);
      return tl::unexpected(std::move(err));
    }
    // readdir tells its end from a failure only through errno, and the
    // lookup below may set errno for an entry that vanished meanwhile.
    for (;;) {
      errno = 0;
      struct dirent* e = ::readdir(d);
      if (e == nullptr) break;
      std::string child = e->d_name;
      if (child == "." || child == "..") continue;
      bool is_dir = e->d_type == DT_DIR;
      // Some filesystems don't report the type. When the lookup fails too, the entry is treated as
      // a file, and if it has vanished the removal below accepts that.
      if (e->d_type == DT_UNKNOWN) {
        struct stat st;
        is_dir = ::fstatat(fd.get(), child.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                 S_ISDIR(st.st_mode);
      }
      children.emplace_back(std::move(child), is_dir);
    }
    // Kept before closedir can overwrite it; zero means that the listing reached its end.
    int read_errno = errno;
    ::closedir(d);
    if (read_errno != 0)
      return tl::unexpected(FilesError::from_io(sys::IoError::from_errno(read_errno)));
  }
  // Stops at the first failure, and what is already gone stays gone. A file that vanished since
  // the listing counts as removed.
  for (const auto& [child, is_dir] : children) {
    if (is_dir) {
      if (auto r = remove_tree_at(fd.get(), child); !r) return r;
    } else if (::unlinkat(fd.get(), child.c_str(), 0) != 0 && errno != ENOENT) {
      return os_error();
    }
  }
  // The folder must be empty by now; an entry added since the listing makes this fail and is kept.
  if (::unlinkat(dfd, name.c_str(), AT_REMOVEDIR) != 0) return os_error();
  return {};
}

}  // namespace

bool count_crlf(std::string_view bytes) {
  size_t pairs = 0;
  size_t feeds = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != '\n') continue;
    ++feeds;
    if (i > 0 && bytes[i - 1] == '\r') ++pairs;
  }
  // Doubling avoids a division: 3 pairs in 6 feeds give 6 >= 6 and count, 2 in 5 give 4 >= 5 and
  // don't. Without the first test a text with no line feed would count, as 0 >= 0.
  return pairs > 0 && 2 * pairs >= feeds;
}

tl::expected<TextWritten, FilesError> write_text(const RootDir& root, std::string_view rel,
                                                 std::string_view text,
                                                 const std::optional<std::string>& expected) {
  auto target = save_target(root, rel, expected);
  if (!target) return tl::unexpected(target.error());
  const Kept& kept = target->kept;
  const EntryAt& entry = target->entry;
  std::string bytes = build_bytes(text, kept);
  // A rename needs write permission on the folder only, so it would replace even a write-protected
  // file. Opening the file for writing asks for its own permission, and without O_TRUNC it leaves
  // the content alone.
  if (kept.exists && !root.open(rel, O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY)) {
    return tl::unexpected(FilesError::read_only(ReadOnlyReason::NoPermission));
  }
  auto w = write_atomic_at(entry.dir.get(), entry.name, bytes,
                           kept.exists ? std::optional<uint32_t>(kept.mode) : std::nullopt);
  if (!w) {
    // Only a refused permission on an existing file leads to the write in place; a new file has
    // nothing to write into.
    if (!kept.exists || !is_permission_denied(w.error())) {
      return tl::unexpected(FilesError::from_io(w.error()));
    }
    if (auto r = write_in_place(entry, bytes); !r) return tl::unexpected(r.error());
  } else if (kept.exists) {
    restore_mode(entry, kept.mode);
  }
  struct stat st;
  // Read after the write, since an atomic replacement puts a new file with its own time at the
  // name.
  if (::fstatat(entry.dir.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return os_error();
  }
  return TextWritten{sha256_hex(bytes), root.absolute(rel), mtime_millis(st)};
}

tl::expected<TextWritten, FilesError> write_text(const std::string& path, std::string_view text,
                                                 const std::optional<std::string>& expected) {
  // A save through a link replaces the file it points to: resolve first.
  std::string target;
  if (auto canon = canonicalize(path)) {
    target = std::move(*canon);
  } else {
    // The error of the failed resolving goes along, because only "not found" may turn into a new
    // file.
    auto t = new_target(path, canon.error(), expected);
    if (!t) return tl::unexpected(t.error());
    target = std::move(*t);
  }
  auto sys_root = system_root(target);
  if (!sys_root) return tl::unexpected(sys_root.error());
  return write_text(sys_root->first, sys_root->second, text, expected);
}

tl::expected<void, FilesError> create_entry(const RootDir& root, std::string_view rel,
                                            EntryKind kind) {
  // A path without a plain last name, such as the root itself, is reported as already existing.
  if (!has_name(rel)) return tl::unexpected(FilesError::exists(display_name(root.absolute(rel))));
  auto e = root.parent(rel);
  if (!e) return tl::unexpected(e.error());
  // Gives an error that carries the name. An entry that appears after this look is still refused,
  // by mkdirat or by O_EXCL.
  if (entry_exists(*e)) return tl::unexpected(FilesError::exists(display_name(e->name)));
  if (kind == EntryKind::Dir) {
    if (::mkdirat(e->dir.get(), e->name.c_str(), 0777) != 0) return os_error();
    return {};
  }
  sys::UniqueFd fd(::openat(e->dir.get(), e->name.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return os_error();
  return {};
}

tl::expected<void, FilesError> delete_entry(const RootDir& root, std::string_view rel) {
  if (!has_name(rel)) return tl::unexpected(FilesError::from_io(sys::IoError::from_errno(EINVAL)));
  auto e = root.parent(rel);
  if (!e) {
    // A refused path keeps its own error; other failures to reach the folder mean that the entry
    // can't be found.
    if (e.error().kind == FilesError::Kind::Path) return tl::unexpected(e.error());
    return tl::unexpected(FilesError::not_found());
  }
  struct stat st;
  if (::fstatat(e->dir.get(), e->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return tl::unexpected(FilesError::not_found());
  }
  // The lookup didn't follow links, so a link to a folder lands here and is unlinked.
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(e->dir.get(), e->name.c_str(), 0) != 0) return os_error();
    return {};
  }
  return remove_tree_at(e->dir.get(), e->name);
}

tl::expected<void, FilesError> rename_entry(const RootDir& root, std::string_view from,
                                            std::string_view to) {
  // The source is looked at before the target, so a missing source is reported even when the
  // target name is taken.
  auto f = root.parent(from);
  if (!f) {
    if (f.error().kind == FilesError::Kind::Path) return tl::unexpected(f.error());
    return tl::unexpected(FilesError::not_found());
  }
  if (!entry_exists(*f)) return tl::unexpected(FilesError::not_found());
  auto t = root.parent(to);
  if (!t) return tl::unexpected(t.error());
  if (entry_exists(*t)) return tl::unexpected(FilesError::exists(display_name(t->name)));
  int fd_from = f->dir.get();
  int fd_to = t->dir.get();
  // No-replace closes the gap between the test above and the rename, so an
  // entry created meanwhile is never overwritten.
  if (::renameat2(fd_from, f->name.c_str(), fd_to, t->name.c_str(), RENAME_NOREPLACE) == 0) {
    return {};
  }
  if (errno == EEXIST) return tl::unexpected(FilesError::exists(display_name(t->name)));
  if (errno != EINVAL && errno != ENOSYS) return os_error();
  if (::renameat(fd_from, f->name.c_str(), fd_to, t->name.c_str()) != 0) return os_error();
  return {};
}

tl::expected<int64_t, FilesError> create_file(const RootDir& root, std::string_view rel,
                                              std::string_view bytes) {
  auto comps = components(rel);
  if (comps.empty() || comps.back().kind != Component::Kind::Normal) {
    return tl::unexpected(FilesError::from_io(sys::IoError::from_errno(EINVAL)));
  }
  // Offset arithmetic on a view into `rel`: for "notes/big.bin" the name starts at 6 and the
  // folder is "notes/". A bare name gives an empty folder.
  std::string_view folder =
      rel.substr(0, static_cast<size_t>(comps.back().name.data() - rel.data()));
  if (auto made = root.make_folders(folder); !made) return tl::unexpected(made.error());
  auto e = root.parent(rel);
  if (!e) return tl::unexpected(e.error());
  // The rename below is what guarantees it; looking first spares writing
  // the whole file for a name that is already taken.
  if (entry_exists(*e))
    return tl::unexpected(FilesError::from_io(sys::IoError::from_errno(EEXIST)));
  // The temporary name lies in the target's own folder, so the final rename stays within one
  // filesystem.
  std::string tmp = temp_name(e->name);
  sys::UniqueFd fd(::openat(e->dir.get(), tmp.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return os_error();
  struct stat st;
  auto written = sys::write_all(fd.get(), bytes);
  // The time is read after the last write. Renaming or linking doesn't change it, so it is also
  // the time of the published file.
  if (!written || ::fstat(fd.get(), &st) != 0) {
    // The error is fixed before closing and unlinking, which may change errno.
    auto err = written ? sys::IoError::last() : written.error();
    fd.reset();
    ::unlinkat(e->dir.get(), tmp.c_str(), 0);
    return tl::unexpected(FilesError::from_io(err));
  }
  fd.reset();
  if (auto p = publish(*e, tmp); !p) {
    ::unlinkat(e->dir.get(), tmp.c_str(), 0);
    return tl::unexpected(p.error());
  }
  return mtime_millis(st);
}

tl::expected<void, FilesError> create_entry(const std::string& path, EntryKind kind) {
  auto sys_root = system_root(path);
  if (!sys_root) return tl::unexpected(sys_root.error());
  return create_entry(sys_root->first, sys_root->second, kind);
}

// `name` goes to the removal as it is, so it should be a single entry name, not a path.
tl::expected<void, FilesError> delete_entry_at(int dir, const std::string& name) {
  return remove_tree_at(dir, name);
}

tl::expected<void, FilesError> delete_entry(const std::string& path) {
  auto sys_root = system_root(path);
  if (!sys_root) return tl::unexpected(sys_root.error());
  return delete_entry(sys_root->first, sys_root->second);
}

tl::expected<void, FilesError> rename_entry(const std::string& from, const std::string& to) {
  auto a = system_root(from);
  if (!a) return tl::unexpected(a.error());
  auto b = system_root(to);
  if (!b) return tl::unexpected(b.error());
  // The target's relative part is resolved beneath the root opened for the source.
  return rename_entry(a->first, a->second, b->second);
}

}  // namespace korvat::files
