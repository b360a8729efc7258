// A lane's diff against a commit: the tracked changes from one
// `git diff --raw -p -z` run, read as it streams by, then the untracked
// files, all of them from one more diff run over a scratch copy of the
// checkout's index that holds them as intent-to-add entries. Each file's patch is kept only as far
// as a diff entry can hold it, and the answer's patches only as far as a client can take them.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "host/rpc.h"
#include "host/rpc_results.h"

namespace korvat::lanes {

// The most patch text one lane.diff answer carries (64 MiB), counted as the
// answer writes it.
inline constexpr size_t kPatchTotal = size_t{64} << 20;

// What a lane's diff needs of the daemon.
struct DiffSettings {
  // A folder of the daemon's own, which no process of a workspace writes in:
  // the scratch index is made there.
  std::string scratch_dir;
  size_t patch_total = kPatchTotal;
};

// The arguments after "diff" that give the output this reader takes: one
// record per changed file, then every file's patch in the same order. The
// submodule form is fixed here, and the prefixes and colour by every
// hardened diff run, so the repository's settings can't change the headers
// the reader matches.
inline constexpr std::string_view kStreamDiffArgs[] = {"--raw", "-p", "-z", "-M",
                                                       "--submodule=short"};

// The change an entry reports for git's status letter of a changed file
// ("A", "D", "R", "T"; anything else is a modification).
rpc::ChangeKind change_kind(char letter);

// git's header line of a file's patch ("diff --git a/<old> b/<new>"),
// names quoted the way git quotes them; `quote_high` for bytes from 0x80
// up being written as octal escapes (git's default).
std::string patch_header(std::string_view old_path, std::string_view path, bool quote_high);

// The bytes `text` (valid UTF-8) takes inside a JSON string as the answer
// writes it: quote, backslash and the short-escaped controls two each,
// other control bytes six ("\u0001"), every other byte one.
size_t json_text_size(std::string_view text);

// The patch text left for an answer's entries, spent in their order: an
// entry keeps its patch while it fits in what is left; from the first one
// that doesn't on, every entry comes without patch text, marked truncated,
// with no lines counted (none were kept).
class PatchRoom {
 public:
  explicit PatchRoom(size_t bytes) : left_(bytes) {}
  void fit(rpc::DiffEntry& entry);

 private:
  size_t left_;
  bool spent_ = false;
};

class DiffStream {
 public:
  // Entries are fitted into `room`, when given, as they are completed, so a
  // long output never holds more patch text than the answer can carry.
  // `kind`, when given, is every entry's change; `wanted`, when given, says
  // which files (by the name git wrote) get an entry at all.
  explicit DiffStream(PatchRoom* room = nullptr, std::optional<rpc::ChangeKind> kind = {},
                      std::function<bool(std::string_view)> wanted = nullptr)
      : room_(room), kind_(kind), wanted_(std::move(wanted)) {}

  // The next bytes of git's standard output.
  void feed(std::string_view bytes);
  // The entries, in git's order, once the output has ended.
  std::vector<rpc::DiffEntry> finish();
  // The names of finish()'s entries as git wrote them, in the same order.
  const std::vector<std::string>& names() const { return names_; }

 private:
  struct File {
    std::string path, old_path;  // as git wrote them; old_path empty unless renamed or copied
    char letter = 'M';
    bool has_old = false;
    int sections = 0;  // patch parts seen: a type change comes as a deletion and an addition
    std::string kept;  // the start of the file's patch, at most one byte past the cut
  };
  enum class Mode { Raw, LineHead, Header, Body };

  void raw_token(std::string token);
  void feed_patch(std::string_view bytes);
  void start_section(const std::string& header);
  bool matches(size_t at, const std::string& header) const;
  void keep(std::string_view bytes);
  // Makes the entries of the files before `end` that aren't made yet.
  void complete_before(size_t end);

  PatchRoom* room_;
  std::optional<rpc::ChangeKind> kind_;
  std::function<bool(std::string_view)> wanted_;
  Mode mode_ = Mode::Raw;
  std::string token_;  // raw phase: the piece being read; later: the line being decided
  size_t paths_wanted_ = 0;
  std::vector<File> files_;
  std::optional<size_t> current_;
  size_t completed_ = 0;  // files before this one have their entries made
  std::vector<rpc::DiffEntry> entries_;
  std::vector<std::string> names_;
};

// Everything the checkout whose top folder is `folder` changed since `base`
// (a commit id): the tracked changes, then each untracked file as
// `untracked` with all its lines added, in git's listing order.
tl::expected<std::vector<rpc::DiffEntry>, rpc::RpcError> diff_lane(const std::string& folder,
                                                                   const std::string& base,
                                                                   const DiffSettings& settings);

}  // namespace korvat::lanes
