#include "host/lanes_diff.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <iterator>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "core/files/paths.h"
#include "core/files/write.h"
#include "core/sys/fd.h"
#include "core/sys/io.h"
#include "core/sys/thread.h"
#include "core/text/utf8.h"
#include "host/gitops.h"
#include "host/gitops_hardened.h"
#include "host/gitops_parse.h"

namespace korvat::lanes {
namespace {

constexpr std::string_view kHeaderStart = "diff --git ";
// A header names two paths, each at most a few KiB even fully escaped; a
// longer line is kept no further and matches no file.
constexpr size_t kMaxHeader = 65536;

// How git writes a byte inside a quoted name: nullopt when as it is, else
// the escape.
std::optional<std::string> escape(unsigned char c, bool quote_high) {
  static constexpr char kLetters[] = "abtnvfr";
  if (c >= 7 && c <= 13) return std::string{'\\', kLetters[c - 7]};
  if (c < 0x20 || c == 0x7f || (c >= 0x80 && quote_high)) {
    return std::string{'\\', static_cast<char>('0' + ((c >> 6) & 3)),
                       static_cast<char>('0' + ((c >> 3) & 7)), static_cast<char>('0' + (c & 7))};
  }
  if (c == '"' || c == '\\') return std::string{'\\', static_cast<char>(c)};
  return std::nullopt;
}

std::string quote_two(std::string_view prefix, std::string_view name, bool quote_high) {
  const std::string whole = std::string(prefix) + std::string(name);
  const bool plain = std::none_of(whole.begin(), whole.end(), [&](char c) {
    return escape(static_cast<unsigned char>(c), quote_high).has_value();
  });
  if (plain) return whole;
  std::string out = "\"";
  for (char c : whole) {
    auto e = escape(static_cast<unsigned char>(c), quote_high);
    if (e) {
      out += *e;
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

}  // namespace

rpc::ChangeKind change_kind(char letter) {
  switch (letter) {
    case 'A':
      return rpc::ChangeKind::Added;
    case 'D':
      return rpc::ChangeKind::Deleted;
    case 'R':
      return rpc::ChangeKind::Renamed;
    case 'T':
      return rpc::ChangeKind::TypeChanged;
    default:
      return rpc::ChangeKind::Modified;
  }
}

std::string patch_header(std::string_view old_path, std::string_view path, bool quote_high) {
  return std::string(kHeaderStart) + quote_two("a/", old_path, quote_high) + " " +
         quote_two("b/", path, quote_high);
}

void DiffStream::feed(std::string_view bytes) {
  while (mode_ == Mode::Raw && !bytes.empty()) {
    const size_t nul = bytes.find('\0');
    token_.append(bytes.substr(0, nul));
    if (nul == std::string_view::npos) return;
    bytes.remove_prefix(nul + 1);
    raw_token(std::exchange(token_, {}));
  }
  if (!bytes.empty()) feed_patch(bytes);
}

// A record is ":<modes> <ids> <status>" and then one path, or two for a
// rename or copy; an empty piece ends the records.
void DiffStream::raw_token(std::string token) {
  if (paths_wanted_ > 0) {
    File& f = files_.back();
    if (paths_wanted_ == 2) {
      f.old_path = std::move(token);
      f.has_old = true;
    } else {
      f.path = std::move(token);
    }
    --paths_wanted_;
  } else if (token.empty()) {
    mode_ = Mode::LineHead;
  } else if (token[0] == ':') {
    const size_t space = token.rfind(' ');
    const char letter =
        space == std::string::npos || space + 1 >= token.size() ? 'M' : token[space + 1];
    files_.push_back(File{});
    files_.back().letter = letter;
    paths_wanted_ = letter == 'R' || letter == 'C' ? 2 : 1;
  }
}

// The patch is read line by line only as far as telling a file's header
// line from the rest: every other line of a patch begins with one of
// " +-\@" or a header word, so "diff --git " at a line's start is a header.
void DiffStream::feed_patch(std::string_view bytes) {
  while (!bytes.empty()) {
    if (mode_ == Mode::Body) {
      const size_t nl = bytes.find('\n');
      const size_t take = nl == std::string_view::npos ? bytes.size() : nl + 1;
      keep(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (nl != std::string_view::npos) mode_ = Mode::LineHead;
    } else if (mode_ == Mode::LineHead) {
      const size_t want = kHeaderStart.size() - token_.size();
      std::string_view head = bytes.substr(0, want);
      const size_t nl = head.find('\n');
      if (nl != std::string_view::npos) {
        token_.append(head.substr(0, nl + 1));
        bytes.remove_prefix(nl + 1);
        keep(std::exchange(token_, {}));
        continue;
      }
      token_.append(head);
      bytes.remove_prefix(head.size());
      if (token_.size() < kHeaderStart.size()) continue;
      if (token_ == kHeaderStart) {
        mode_ = Mode::Header;
      } else {
        keep(std::exchange(token_, {}));
        mode_ = Mode::Body;
      }
    } else {
      const size_t nl = bytes.find('\n');
      std::string_view part = bytes.substr(0, nl);
      token_.append(part.substr(0, kMaxHeader - std::min(kMaxHeader, token_.size())));
      if (nl == std::string_view::npos) return;
      bytes.remove_prefix(nl + 1);
      start_section(token_);
      token_ += '\n';
      keep(std::exchange(token_, {}));
      mode_ = Mode::LineHead;
    }
  }
}

bool DiffStream::matches(size_t at, const std::string& header) const {
  const File& f = files_[at];
  const std::string& old_path = f.has_old ? f.old_path : f.path;
  return header == patch_header(old_path, f.path, true) ||
         header == patch_header(old_path, f.path, false);
}

// A file's patch has one part, a type change two. A part is the next
// file's, or that of a later file whose header it carries when files in
// between gave none; a header that names no file still moves on by one.
void DiffStream::start_section(const std::string& header) {
  if (current_) {
    const File& f = files_[*current_];
    const int most = f.letter == 'T' ? 2 : 1;
    if (f.sections < most && matches(*current_, header)) {
      ++files_[*current_].sections;
      return;
    }
  }
  const size_t from = current_ ? *current_ + 1 : 0;
  size_t next = from;
  for (size_t i = from; i < files_.size(); ++i) {
    if (matches(i, header)) {
      next = i;
      break;
    }
  }
  current_ = next;
  complete_before(next);
  if (next < files_.size()) ++files_[next].sections;
}

void DiffStream::keep(std::string_view bytes) {
  if (!current_ || *current_ >= files_.size()) return;
  std::string& kept = files_[*current_].kept;
  kept.append(bytes.substr(0, gitops::kPatchKeep - std::min(gitops::kPatchKeep, kept.size())));
}

// A file is complete once the patch has moved past it: its entry is made
// and fitted then, and its patch let go.
void DiffStream::complete_before(size_t end) {
  for (; completed_ < std::min(end, files_.size()); ++completed_) {
    File& f = files_[completed_];
    if (f.path.empty() || (wanted_ && !wanted_(f.path))) {
      std::string().swap(f.kept);
      continue;
    }
    std::optional<std::string> old_path;
    if (f.has_old) old_path = text::decode_lossy(f.old_path);
    entries_.push_back(gitops::parse_patch(text::decode_lossy(f.path), f.kept,
                                           kind_ ? *kind_ : change_kind(f.letter),
                                           std::move(old_path)));
    if (room_) room_->fit(entries_.back());
    names_.push_back(std::move(f.path));
    std::string().swap(f.kept);
  }
}

std::vector<rpc::DiffEntry> DiffStream::finish() {
  if (mode_ == Mode::Header) start_section(token_);
  if (mode_ != Mode::Raw) keep(std::exchange(token_, {}));
  complete_before(files_.size());
  return std::move(entries_);
}

size_t json_text_size(std::string_view text) {
  size_t size = text.size();
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
      size += 1;
    } else if (c < 0x20) {
      size += 5;
    }
  }
  return size;
}

void PatchRoom::fit(rpc::DiffEntry& entry) {
  if (!spent_) {
    const size_t size = json_text_size(entry.patch);
    if (size <= left_) {
      left_ -= size;
      return;
    }
    spent_ = true;
  }
  std::string().swap(entry.patch);
  entry.truncated = true;
  entry.additions = 0;
  entry.deletions = 0;
}

namespace {

template <class T>
using Result = tl::expected<T, rpc::RpcError>;

// The scratch index's own settings: written whole (a split index would put
// its shared part in the lane's git folder), and the executable bit read as
// the file has it, as a diff of each file against the null device reads it.
constexpr std::string_view kScratchSettings[] = {"-c", "core.splitIndex=false", "-c",
                                                 "core.fileMode=true"};
// git's error output of a scratch-index run is kept no further than this.
constexpr size_t kScratchOutputCap = size_t{1} << 20;
// A checkout's index larger than this isn't copied: the files are diffed
// one by one instead.
constexpr off_t kIndexCopyCap = off_t{1} << 30;
// A ".git" file holds one line naming the git folder.
constexpr size_t kGitFileCap = 4096;

// A folder made new for one request's scratch index (mode 0700, in a folder
// of the daemon's own), removed with what git left in it when this goes.
class ScratchFolder {
 public:
  ScratchFolder() = default;
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ~ScratchFolder() { remove(); }

  // False when it couldn't be made.
  bool make(const std::string& parent) {
    if (made()) return true;
    std::string name = parent + "/lane-diff-XXXXXX";
    if (!::mkdtemp(name.data())) return false;
    path_ = std::move(name);
    // git runs in the checkout: a relative path would lead in there.
    auto absolute = files::canonicalize(path_);
    if (!absolute) {
      remove();
      return false;
    }
    path_ = std::move(*absolute);
    return true;
  }
  bool made() const { return !path_.empty(); }
  // Where the scratch index is made.
  std::string index() const { return path_ + "/index"; }

 private:
  void remove() {
    if (path_.empty()) return;
    (void)files::delete_entry(path_);
    path_.clear();
  }

  std::string path_;
};

// A hardened run in `folder` over the scratch index `index`: the same
// overrides as every read-only run, with the index's own settings first.
Result<gitops::CapturedRun> scratch_run(const std::string& folder, const std::string& index,
                                        const std::vector<std::string>& args, std::string input,
                                        std::function<void(std::string_view)> sink = nullptr) {
  auto made = gitops::detail::hardened_run(folder, args, gitops::Limit::Read);
  if (!made) return tl::unexpected(made.error());
  sys::RunOptions& cmd = *made;
  cmd.argv.insert(cmd.argv.begin() + 1, std::begin(kScratchSettings), std::end(kScratchSettings));
  gitops::detail::set_env(*cmd.env, "GIT_INDEX_FILE", index);
  // The runs' pathspecs carry their magic, each of them "literal": the
  // setting that makes every pathspec literal would read it as a name.
  std::erase_if(*cmd.env, [](const auto& kv) { return kv.first == "GIT_LITERAL_PATHSPECS"; });
  cmd.input = std::move(input);
  cmd.output_cap = kScratchOutputCap;
  cmd.out_sink = std::move(sink);
  return gitops::capture(cmd);
}

// The checkout's index file as git finds it from the top folder's ".git":
// in that folder, or in the one a ".git" file's "gitdir: " line names.
std::optional<std::string> index_file(const std::string& top) {
  const std::string dot_git = top + "/.git";
  sys::UniqueFd fd(::open(dot_git.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0) return std::nullopt;
  if (S_ISDIR(st.st_mode)) return dot_git + "/index";
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  auto text = sys::read_some(fd.get(), kGitFileCap);
  constexpr std::string_view kPrefix = "gitdir: ";
  if (!text || text->substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  std::string dir = text->substr(kPrefix.size());
  // Only line ends are taken off, as git itself does: a folder's name may
  // end in a space.
  while (!dir.empty() && (dir.back() == '\n' || dir.back() == '\r')) dir.pop_back();
  if (dir.empty()) return std::nullopt;
  if (dir[0] != '/') dir = top + "/" + dir;
  return dir + "/index";
}

enum class Copied { Yes, NothingToCopy, No };

// A copy of the checkout's index at `to`, made new there (never through a
// link). The checkout's own is only read: from a regular file, never
// waited on. A checkout without an index has nothing to copy; its files
// are all untracked.
Copied copy_index(const std::string& top, const std::string& to) {
  const auto from = index_file(top);
  if (!from) return Copied::No;
  sys::UniqueFd in(
      ::open(from->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!in) return errno == ENOENT ? Copied::NothingToCopy : Copied::No;
  struct stat st;
  if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kIndexCopyCap) {
    return Copied::No;
  }
  sys::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return Copied::No;
  std::vector<char> buf(size_t{1} << 16);
  off_t copied = 0;
  for (;;) {
    auto n = sys::read_some(in.get(), buf.data(), buf.size());
    if (!n) return Copied::No;
    if (*n == 0) return Copied::Yes;
    copied += static_cast<off_t>(*n);
    if (copied > kIndexCopyCap) return Copied::No;
    if (!sys::write_all(out.get(), std::string_view(buf.data(), *n))) return Copied::No;
  }
}

// One untracked file's entry from a diff of its own against the null device.
// A file git couldn't read (its permissions, the memory bound) fails the
// request with git's message, as a tracked one does: what git wrote before
// it gave up is no whole file.
Result<rpc::DiffEntry> untracked_alone(const std::string& folder, const std::string& name) {
  // Only as much of a file's patch as an entry can hold is read.
  auto patch = gitops::git_command(folder, {"diff", "--no-index", "--", "/dev/null", name},
                                   gitops::Limit::Read, {.cap = gitops::kPatchKeep, .stop = true});
  if (!patch) return tl::unexpected(patch.error());
  if (!gitops::diff_succeeded(*patch)) return tl::unexpected(gitops::failure_error(*patch));
  return gitops::parse_patch(text::decode_lossy(name), patch->out, rpc::ChangeKind::Untracked,
                             std::nullopt);
}

// The untracked files and, for those the scratch index can take, a copy of
// the checkout's index with each of them added as intent-to-add: made while
// the tracked diff runs.
struct Untracked {
  std::optional<Result<gitops::CapturedRun>> listing;
  std::vector<std::string> names;  // as git listed them, in its order
  // A name that leads to a folder (a repository inside, a link to a folder)
  // is diffed on its own: a diff against the null device reads it as a
  // folder, where the index would hold the link or nothing.
  std::vector<bool> alone;
  ScratchFolder scratch;
  std::optional<Result<gitops::CapturedRun>> added;
};

void list_untracked(const std::string& folder, const DiffSettings& settings, Untracked& u) {
  u.names.clear();
  u.alone.clear();
  u.listing = gitops::git_command(folder, {"ls-files", "--others", "--exclude-standard", "-z"});
  if (!*u.listing || !(*u.listing)->ok()) return;
  std::string_view rest = (*u.listing)->out;
  // Every file the copy doesn't track is added, but those diffed alone: a
  // list of the others as pathspecs would be matched against every file,
  // each against each.
  std::string pathspecs = std::string(":(literal).") + '\0';
  bool any_together = false;
  sys::UniqueFd top(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  while (!rest.empty()) {
    const size_t nul = rest.find('\0');
    std::string name(rest.substr(0, nul));
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    if (name.empty()) continue;
    struct stat st;
    const bool alone = name.back() == '/' || !top ||
                       (::fstatat(top.get(), name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode));
    if (alone) pathspecs.append(":(exclude,literal)").append(name).push_back('\0');
    any_together = any_together || !alone;
    u.names.push_back(std::move(name));
    u.alone.push_back(alone);
  }
  std::string().swap((*u.listing)->out);
  if (!any_together || !u.scratch.make(settings.scratch_dir)) return;
  if (copy_index(folder, u.scratch.index()) == Copied::No) return;
  u.added = scratch_run(folder, u.scratch.index(),
                        {"add", "-N", "--sparse", "--pathspec-from-file=-", "--pathspec-file-nul"},
                        std::move(pathspecs));
}

// The untracked files' entries in the listing's order. Those the scratch
// index holds come from one diff of the index against the files, which
// shows them as added; the rest, and all of them when git couldn't make
// the index or read it through, from a diff each.
Result<std::vector<rpc::DiffEntry>> untracked_entries(const std::string& folder, Untracked& u,
                                                      PatchRoom& room) {
  std::vector<std::optional<rpc::DiffEntry>> together(u.names.size());
  if (u.added) {
    if (!*u.added) return tl::unexpected(u.added->error());
    if ((*u.added)->ok()) {
      // Files the checkout's index already holds as intent-to-add show as
      // added too, but were tracked changes.
      std::unordered_map<std::string_view, size_t> at;
      for (size_t i = 0; i < u.names.size(); ++i) {
        if (!u.alone[i]) at.emplace(u.names[i], i);
      }
      PatchRoom left = room;
      DiffStream stream(&left, rpc::ChangeKind::Untracked,
                        [&](std::string_view name) { return at.count(name) > 0; });
      std::vector<std::string> args = {"diff", "--no-renames", "--diff-filter=A"};
      for (std::string_view a : kStreamDiffArgs) {
        if (a != "-M") args.emplace_back(a);
      }
      auto diffed = scratch_run(folder, u.scratch.index(), args, {},
                                [&](std::string_view bytes) { stream.feed(bytes); });
      if (!diffed) return tl::unexpected(diffed.error());
      if (diffed->ok()) {
        room = left;
        std::vector<rpc::DiffEntry> got = stream.finish();
        for (size_t i = 0; i < got.size(); ++i) together[at[stream.names()[i]]] = std::move(got[i]);
        for (size_t i = 0; i < u.names.size(); ++i) {
          if (u.alone[i] || together[i]) continue;
          // Gone before git read it: as a diff of its own finds nothing.
          together[i] = gitops::parse_patch(text::decode_lossy(u.names[i]), "",
                                            rpc::ChangeKind::Untracked, std::nullopt);
          room.fit(*together[i]);
        }
      }
    }
  }
  std::vector<rpc::DiffEntry> entries;
  entries.reserve(u.names.size());
  for (size_t i = 0; i < u.names.size(); ++i) {
    if (together[i]) {
      entries.push_back(std::move(*together[i]));
      continue;
    }
    auto alone = untracked_alone(folder, u.names[i]);
    if (!alone) return tl::unexpected(alone.error());
    room.fit(*alone);
    entries.push_back(std::move(*alone));
  }
  return entries;
}

}  // namespace

Result<std::vector<rpc::DiffEntry>> diff_lane(const std::string& folder, const std::string& base,
                                              const DiffSettings& settings) {
  // The untracked files are listed, and the scratch index made, while the
  // tracked diff runs: git starts are most of the time of a small diff.
  Untracked untracked;
  auto prepare = [&] { list_untracked(folder, settings, untracked); };
  // Joined on every way out, an exception's included.
  struct Joined {
    std::thread t;
    ~Joined() {
      if (t.joinable()) t.join();
    }
  } lister;
  try {
    lister.t = sys::start_thread("lane-untracked", prepare);
  } catch (const std::system_error&) {
    // Prepared after the diff instead.
  }

  // One run lists the changed files and gives all their patches; each
  // file's part is cut as it streams by.
  std::vector<std::string> args = {"diff"};
  args.insert(args.end(), std::begin(kStreamDiffArgs), std::end(kStreamDiffArgs));
  args.push_back(base);
  PatchRoom room(settings.patch_total);
  DiffStream stream(&room);
  auto listed = gitops::git_command(folder, args, gitops::Limit::Read,
                                    {.sink = [&](std::string_view bytes) { stream.feed(bytes); }});
  if (lister.t.joinable()) lister.t.join();
  if (!untracked.listing) prepare();
  if (!listed) return tl::unexpected(listed.error());
  if (!listed->ok()) return tl::unexpected(gitops::failure_error(*listed));
  std::vector<rpc::DiffEntry> entries = stream.finish();

  if (!*untracked.listing) return tl::unexpected(untracked.listing->error());
  // A listing cut short would leave files out of the answer unseen.
  if (!(*untracked.listing)->ok()) {
    return tl::unexpected(gitops::failure_error(**untracked.listing));
  }
  auto more = untracked_entries(folder, untracked, room);
  if (!more) return tl::unexpected(more.error());
  entries.insert(entries.end(), std::make_move_iterator(more->begin()),
                 std::make_move_iterator(more->end()));
  return entries;
}

}  // namespace korvat::lanes
