/*
 * Turns a client's root and path into a checked pair, then acts through a descriptor opened on
 * that root, so the path is confined both when it is checked and when it is used. Most handlers
 * run the same steps: resolve the path, open the root, hand the relative path to the files library
 * and translate its error into an RPC error. Browsing with handle_fs_dirs is the exception: it
 * takes any absolute folder on the host and knows no workspace root. The function at the end binds
 * the handlers to their method names.
 */
#include "host/fsops.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/files/beneath.h"
#include "core/files/list.h"
#include "core/files/paths.h"
#include "core/files/read.h"
#include "core/files/unicode.h"
#include "core/files/write.h"
#include "core/sys/fd.h"
#include "core/sys/io.h"
#include "core/text/base64.h"
#include "core/text/utf8.h"
#include "host/daemon.h"
#include "host/dispatch.h"
#include "host/gitops.h"

namespace korvat::fsops {
namespace {

using rpc::RpcError;
using rpc::RpcErrorKind;

// The result converts to a Result of any value type, so handlers with different answers share this
// helper.
tl::unexpected<RpcError> fail(RpcErrorKind kind, std::string_view message) {
  return tl::unexpected(RpcError::handler(kind, std::string(message)));
}

tl::unexpected<RpcError> fail_files(const files::FilesError& e) {
  return tl::unexpected(files_error_to_rpc(e));
}

// Reads the error of the last system call, so it must come straight after the call that failed,
// before anything else can change errno.
tl::unexpected<RpcError> fail_os() { return fail_files(files::FilesError::last_os_error()); }

// Any failure to canonicalize the root, not just a missing folder, is reported as NotFound with
// the same text.
Result<std::string> canonical_root(const std::string& root) {
  auto c = files::canonicalize(root);
  if (!c) return fail(RpcErrorKind::NotFound, kRemoteFolderMissing);
  return *c;
}

// The checked path's root held open, and the path relative to it: every
// use resolves beneath that descriptor again, so a folder swapped for a
// link since the check can't lead the use out of the root.
struct Beneath {
  files::RootDir dir;
  // Computed against dir, so it is meaningful only together with that descriptor.
  std::string rel;
};

// The root may be a file: it answers fs.stat and fs.read for itself, and a
// folder is asked of it only where one is needed.
Result<files::RootDir> open_root(const std::string& croot) {
  auto dir = files::RootDir::open(croot, files::RootKind::Any);
  if (!dir) return fail(RpcErrorKind::NotFound, kRemoteFolderMissing);
  return std::move(*dir);
}

// Expects the canonical root and checked path that resolve_with returns, since the relative path
// is worked out from the two.
Result<Beneath> beneath(const ResolvedPath& r) {
  auto dir = open_root(r.root);
  if (!dir) return tl::unexpected(dir.error());
  // Has to be taken before the next line moves dir away.
  std::string rel = dir->relative(r.path);
  return Beneath{std::move(*dir), std::move(rel)};
}

// Letter case is ignored because a case-insensitive file system opens git's folder under ".GIT"
// too. The name must match whole: ".Git" does, while ".gitx" has five characters and fails the
// length test.
bool is_git_component(std::string_view name) {
  if (name.size() != 4) return false;
  std::string low(name);
  // The cast to unsigned char matters: std::tolower is undefined for the negative values a plain
  // char can hold in non-ASCII names.
  for (char& ch : low) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return low == ".git";
}

// The check passed in decides how the last name is treated, and it gets the canonical root, never
// the client's spelling. Errors come in a fixed order: a missing root first, then an empty path,
// then the check's own refusal, and last the limits on changes.
template <class Check>
Result<ResolvedPath> resolve_with(const std::string& root, const std::string& path, bool change,
                                  Check check) {
  auto croot = canonical_root(root);
  if (!croot) return tl::unexpected(croot.error());
  // Callers for which an empty path means the root must deal with it before they get here, as
  // handle_fs_list and handle_fs_stat do.
  if (path.empty()) return fail(RpcErrorKind::Invalid, kNoPath);
  auto checked = check(*croot, path);
  if (!checked) return tl::unexpected(path_error_to_rpc(checked.error()));
  if (change) {
    // The git test looks at the checked path rather than at what the client typed. Should that
    // path not lie under the root, the components of the whole path are examined instead.
    std::string rel = files::lies_under(*checked, *croot) ? files::relative_path(*croot, *checked)
                                                          : text::decode_lossy(*checked);
    // A match at any depth refuses the change, so "src/.Git/x" is turned down just like
    // ".git/config".
    for (const auto& c : files::components(rel)) {
      if (c.kind == files::Component::Kind::Normal && is_git_component(c.name)) {
        return fail(RpcErrorKind::ReadOnly, kGitOwnFiles);
      }
    }
    // Paths such as "." or "src/.." hold no git component and pass the loop, yet they name the
    // root, which a change must not touch.
    if (files::same_path(*checked, *croot)) return fail(RpcErrorKind::Invalid, kWorkspaceItself);
  }
  return ResolvedPath{*croot, *checked};
}

// Sub-folder names of an open folder (links to folders count); names that
// aren't UTF-8 are left out.
std::vector<std::string> list_subfolders(DIR* d, const std::string& folder) {
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // stat follows links, so a link to a folder passes, while a broken link, or an entry removed
    // since readdir returned it, fails and is skipped without an error.
    if (::stat(files::join(folder, name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (!text::is_valid_utf8(name)) continue;
    // The view points into the dirent, which the next readdir may overwrite, so the name is copied
    // here.
    names.emplace_back(name);
  }
  return names;
}

// Visible names come before hidden ones, and each group is ordered by lower-case key. The sort is
// stable, so names that differ only in case keep their incoming order: b, .a, B, A becomes A, b,
// B, .a. Keys are built once up front instead of in each comparison.
void sort_folder_names(std::vector<std::string>& names) {
  struct Keyed {
    bool hidden;
    std::string key;
    std::string name;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(names.size());
  for (auto& n : names) keyed.push_back({!n.empty() && n[0] == '.', files::lower(n), n});
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.hidden != b.hidden) return !a.hidden;
    return a.key < b.key;
  });
  for (size_t i = 0; i < names.size(); ++i) names[i] = std::move(keyed[i].name);
}

// Trimming comes first, so "  ~ " still means home. Only a bare "~" or a leading "~/" is expanded:
// "~/docs" becomes docs under home, while "~root" and relative names are refused.
Result<std::string> dirs_folder(const std::string& raw, const std::string& home) {
  std::string t(text::trim_white_space(raw));
  if (t.empty() || t == "~") return home;
  if (t.rfind("~/", 0) == 0) return files::join(home, t.substr(2));
  // The first test has returned for an empty string, so there is a character to look at.
  if (t[0] == '/') return t;
  return fail(RpcErrorKind::Invalid, kUseAbsolutePath);
}

// Takes the content by value so that its strings, which may be large, are moved into the answer
// and not copied.
rpc::FileRead to_file_read(files::FileContent c, std::string path) {
  rpc::FileRead r;
  r.data_url = std::move(c.data_url);
  r.hash = std::move(c.hash);
  r.hex = std::move(c.hex);
  // Whatever is neither Text nor Binary comes out as Image, so a kind added to files::ContentKind
  // needs its own branch here.
  r.kind = c.kind == files::ContentKind::Text     ? rpc::ContentKind::Text
           : c.kind == files::ContentKind::Binary ? rpc::ContentKind::Binary
                                                  : rpc::ContentKind::Image;
  r.large = c.large;
  r.mtime = c.mtime;
  r.path = std::move(path);
  r.size = c.size;
  r.text = std::move(c.text);
  r.truncated = c.truncated;
  r.writable = c.writable;
  return r;
}

// A raw write only ever creates a file, and one cut short leaves nothing
// under its name (see files::create_file).
Result<rpc::FileWritten> write_raw(const Beneath& at, const std::string& bytes) {
  auto mtime = files::create_file(at.dir, at.rel, bytes);
  if (!mtime) {
    const files::FilesError& e = mtime.error();
    // A name already taken arrives as an Io error, which the general mapping would report as plain
    // Io; exists_error turns it into Exists.
    if (e.kind == files::FilesError::Kind::Io) return tl::unexpected(exists_error(e.io));
    return fail_files(e);
  }
  // The hash is of the bytes handed in; the file isn't read back.
  return rpc::FileWritten{files::sha256_hex(bytes), *mtime};
}

}  // namespace

Result<ResolvedPath> resolve_workspace_path(const std::string& root, const std::string& path,
                                            bool change) {
  return resolve_with(root, path, change, files::check_path);
}

Result<ResolvedPath> resolve_entry_path(const std::string& root, const std::string& path) {
  return resolve_with(root, path, true, files::check_entry_path);
}

// The switch has no default, so a compiler that checks enum switches can point out a new kind. The
// return after it covers a value that matches no case.
RpcError path_error_to_rpc(const files::PathError& e) {
  using K = files::PathError::Kind;
  switch (e.kind) {
    case K::MissingFolder:
      return RpcError::handler(RpcErrorKind::NotFound, std::string(kRemoteFolderMissing));
    case K::Outside:
    case K::LookAlike:
      return RpcError::handler(RpcErrorKind::PathEscape, e.display());
    case K::Io:
      return RpcError::handler(RpcErrorKind::Io, e.io_text);
  }
  return RpcError::handler(RpcErrorKind::Io, e.display());
}

RpcError files_error_to_rpc(const files::FilesError& e) {
  using K = files::FilesError::Kind;
  switch (e.kind) {
    case K::NotFound:
      return RpcError::handler(RpcErrorKind::NotFound, e.display());
    case K::Changed:
      return RpcError::handler(RpcErrorKind::Conflict, e.display());
    case K::Exists:
      return RpcError::handler(RpcErrorKind::Exists, e.display());
    case K::ReadOnly:
      return RpcError::handler(RpcErrorKind::ReadOnly, e.display());
    case K::Invalid:
      return RpcError::handler(RpcErrorKind::Invalid, e.text);
    case K::Path:
      return path_error_to_rpc(e.path);
    case K::Io:
      // Io errors are sorted by cause: a missing entry becomes NotFound and a denied permission
      // becomes ReadOnly, each with a fixed text. The rest keep the system's own text, as a full
      // disk does with "No space left on device (os error 28)".
      if (files::is_not_found(e.io)) {
        return RpcError::handler(RpcErrorKind::NotFound, std::string(kNotFound));
      }
      if (files::is_permission_denied(e.io)) {
        return RpcError::handler(RpcErrorKind::ReadOnly, std::string(kNoPermission));
      }
      return RpcError::handler(RpcErrorKind::Io, e.io.text());
  }
  return RpcError::handler(RpcErrorKind::Io, e.display());
}

RpcError exists_error(const sys::IoError& e) {
  // A real errno decides alone; the portable kind is consulted only when errnum is 0. Anything
  // else, such as EACCES, falls through to the general mapping and becomes ReadOnly.
  bool exists = e.errnum != 0 ? e.errnum == EEXIST : e.kind == sys::IoKind::AlreadyExists;
  if (exists) return RpcError::handler(RpcErrorKind::Exists, std::string(kFileExists));
  return files_error_to_rpc(files::FilesError::from_io(e));
}

int64_t mtime_millis(int64_t seconds, int64_t nanoseconds) {
  return files::mtime_millis(seconds, nanoseconds);
}

// The folder is made canonical before it is opened, so the path and parent in the answer have
// links and dots resolved. The home folder is a parameter, which lets tests supply their own.
Result<rpc::FolderList> handle_fs_dirs(const rpc::FsDirs& p, const std::string& home) {
  auto chosen = dirs_folder(p.path, home);
  if (!chosen) return tl::unexpected(chosen.error());
  auto folder = files::canonicalize(*chosen);
  if (!folder) return fail(RpcErrorKind::NotFound, kFolderMissingOnHost);
  struct stat st;
  if (::stat(folder->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return fail(RpcErrorKind::Invalid, kNotAFolder);
  }
  // O_DIRECTORY makes the open fail if something else took the folder's place since the stat, and
  // O_CLOEXEC keeps the descriptor out of programs the process starts.
  int fd = ::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail_os();
  // On success the stream owns fd and closedir closes it; on failure fd is still ours to close.
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    // Saved before close, which may overwrite errno.
    auto err = sys::IoError::last();
    ::close(fd);
    return fail_files(files::FilesError::from_io(err));
  }
  std::vector<std::string> names = list_subfolders(d, *folder);
  ::closedir(d);
  sort_folder_names(names);
  rpc::FolderList r;
  r.dirs = std::move(names);
  // A folder's name may hold bytes that aren't UTF-8; the lossy decoding keeps the answer valid
  // text.
  r.path = text::decode_lossy(*folder);
  // The file system root has no parent, so the field stays unset there. Otherwise "/srv/app" gives
  // "/srv", and "/srv" gives "/".
  if (*folder != "/") {
    auto parent = std::filesystem::path(*folder).parent_path().string();
    r.parent = text::decode_lossy(parent.empty() ? "/" : parent);
  }
  return r;
}

Result<std::vector<rpc::DirEntry>> handle_fs_list(const rpc::FsList& p) {
  auto croot = canonical_root(p.root);
  if (!croot) return tl::unexpected(croot.error());
  // An empty path lists the root itself and would be refused by the resolver, so the check is
  // skipped for it.
  if (!p.path.empty()) {
    auto check = resolve_workspace_path(p.root, p.path, false);
    if (!check) return tl::unexpected(check.error());
  }
  auto dir = open_root(*croot);
  if (!dir) return tl::unexpected(dir.error());
  // The check above only decides whether to go on; the listing gets the client's own path together
  // with the open root.
  auto entries = files::list_folder(*dir, p.path, p.show_ignored);
  if (!entries) return fail_files(entries.error());
  std::vector<rpc::DirEntry> out;
  out.reserve(entries->size());
  for (auto& e : *entries) {
    rpc::DirEntry d;
    d.ignored = e.ignored;
    d.kind = e.is_dir ? rpc::EntryKind::Dir : rpc::EntryKind::File;
    d.name = std::move(e.name);
    d.path = std::move(e.path);
    d.symlink = e.symlink;
    out.push_back(std::move(d));
  }
  return out;
}

// Resolves without the change limits, so git's own files can be read though they can't be written.
Result<rpc::FileRead> handle_fs_read(const rpc::FsPath& p) {
  auto r = resolve_workspace_path(p.root, p.path, false);
  if (!r) return tl::unexpected(r.error());
  auto at = beneath(*r);
  if (!at) return tl::unexpected(at.error());
  auto content = files::read_file(at->dir, at->rel);
  if (!content) return fail_files(content.error());
  // The answer names the checked path relative to the canonical root, which may differ from the
  // client's spelling.
  return to_file_read(std::move(*content), files::relative_path(r->root, r->path));
}

Result<rpc::FileStat> handle_fs_stat(const rpc::FsPath& p) {
  struct stat st;
  // Both spellings stand for the root, which may be a file. The empty one has to be caught here
  // because the resolver refuses it.
  if (p.path.empty() || p.path == ".") {
    auto croot = canonical_root(p.root);
    if (!croot) return tl::unexpected(croot.error());
    auto dir = open_root(*croot);
    if (!dir) return tl::unexpected(dir.error());
    // Asks the descriptor already held, so the name isn't looked up a second time.
    if (::fstat(dir->fd(), &st) != 0) return fail_os();
  } else {
    auto r = resolve_workspace_path(p.root, p.path, false);
    if (!r) return tl::unexpected(r.error());
    auto at = beneath(*r);
    if (!at) return tl::unexpected(at.error());
    // O_PATH yields a descriptor good for fstat without opening the content, so a file without
    // read permission can be described and a pipe doesn't block.
    auto fd = at->dir.open(at->rel, O_PATH);
    if (!fd) return fail_files(fd.error());
    if (::fstat(fd->get(), &st) != 0) return fail_os();
  }
  rpc::FileStat s;
  // Everything that isn't a folder counts as File, pipes and devices included.
  s.kind = S_ISDIR(st.st_mode) ? rpc::EntryKind::Dir : rpc::EntryKind::File;
  s.size = static_cast<uint64_t>(st.st_size);
  s.mtime = mtime_millis(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  return s;
}

// Two kinds of write share this method: text, which may carry the hash the client expects, and
// base64 data, which can only create a file. The path is checked before the body, so a bad path is
// the error reported when both are wrong.
Result<rpc::FileWritten> handle_fs_write(const rpc::FsWrite& p) {
  auto r = resolve_workspace_path(p.root, p.path, true);
  if (!r) return tl::unexpected(r.error());
  // Equal flags mean that both fields are set or neither is, and both cases are refused. Past this
  // line exactly one holds a value, so data_b64 can be read once the text branch has returned.
  if (p.text.has_value() == p.data_b64.has_value()) return fail(RpcErrorKind::Invalid, kTextOrData);
  if (p.text) {
    auto at = beneath(*r);
    if (!at) return tl::unexpected(at.error());
    auto w = files::write_text(at->dir, at->rel, *p.text, p.expected_hash);
    if (!w) return fail_files(w.error());
    return rpc::FileWritten{std::move(w->hash), w->mtime};
  }
  auto bytes = text::base64_decode(*p.data_b64);
  if (!bytes) return tl::unexpected(rpc::bad_base64_error());
  // An expected hash speaks of a file that exists, which a raw write can't replace.
  if (p.expected_hash) return fail(RpcErrorKind::Invalid, kRawNewOnly);
  auto at = beneath(*r);
  if (!at) return tl::unexpected(at.error());
  auto w = write_raw(*at, *bytes);
  if (!w) return w;
  // Reached only once the file is written, and it takes no result from the call, so the answer
  // stays that of the write.
  if (p.path.rfind(".korvat/", 0) == 0) gitops::exclude_korvat_dir(p.root);
  return w;
}

Result<void> handle_fs_create(const rpc::FsCreate& p) {
  auto r = resolve_workspace_path(p.root, p.path, true);
  if (!r) return tl::unexpected(r.error());
  auto at = beneath(*r);
  if (!at) return tl::unexpected(at.error());
  // Any kind other than Dir creates a file.
  auto kind = p.kind == rpc::EntryKind::Dir ? files::EntryKind::Dir : files::EntryKind::File;
  if (auto c = files::create_entry(at->dir, at->rel, kind); !c) return fail_files(c.error());
  return {};
}

// Uses the entry check so that a link leading out of the root can itself be deleted; the check
// that follows links would refuse it as an escape.
Result<void> handle_fs_delete(const rpc::FsPath& p) {
  auto r = resolve_entry_path(p.root, p.path);
  if (!r) return tl::unexpected(r.error());
  auto at = beneath(*r);
  if (!at) return tl::unexpected(at.error());
  if (auto d = files::delete_entry(at->dir, at->rel); !d) return fail_files(d.error());
  return {};
}

// Both names are checked before anything is opened, so a bad target leaves the source untouched.
Result<void> handle_fs_rename(const rpc::FsRename& p) {
  auto from = resolve_entry_path(p.root, p.from);
  if (!from) return tl::unexpected(from.error());
  auto to = resolve_entry_path(p.root, p.to);
  if (!to) return tl::unexpected(to.error());
  auto at = beneath(*from);
  if (!at) return tl::unexpected(at.error());
  // One descriptor serves both ends: the two paths were resolved from the same p.root, so the
  // target can be expressed relative to the source's root.
  std::string to_rel = at->dir.relative(to->path);
  if (auto m = files::rename_entry(at->dir, at->rel, to_rel); !m) return fail_files(m.error());
  return {};
}

namespace {

// Adapts the handler to the dispatcher: browsing needs the daemon's home folder, which comes from
// the call context.
Result<rpc::FolderList> dirs(const dispatch::CallContext& ctx, const rpc::FsDirs& p) {
  return handle_fs_dirs(p, ctx.daemon.home());
}

}  // namespace

void register_methods(dispatch::Table& table) {
  using dispatch::Runs;
  // The template argument is the parameter type the handler receives, and the string is the name
  // the method is called by. Reading, stat and deletion share FsPath.
  table.add<rpc::FsDirs>("fs.dirs", Runs::CallThread, dirs);
  table.add<rpc::FsList>("fs.list", Runs::CallThread, handle_fs_list);
  table.add<rpc::FsPath>("fs.read", Runs::CallThread, handle_fs_read);
  table.add<rpc::FsPath>("fs.stat", Runs::CallThread, handle_fs_stat);
  table.add<rpc::FsWrite>("fs.write", Runs::CallThread, handle_fs_write);
  table.add<rpc::FsCreate>("fs.create", Runs::CallThread, handle_fs_create);
  table.add<rpc::FsPath>("fs.delete", Runs::CallThread, handle_fs_delete);
  table.add<rpc::FsRename>("fs.rename", Runs::CallThread, handle_fs_rename);
}

}  // namespace korvat::fsops
