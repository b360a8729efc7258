// The reader of one `git diff --raw -p -z` run: the raw records (NUL
// separated, names as they are) list the changed files, the patch that
// follows is cut into each file's part as it streams by, so a file's part
// is kept only as far as a diff entry can hold it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/rpc_results.h"

namespace korvat::lanes {

// The arguments after "diff" that give the output this reader takes: one
// record per changed file, then every file's patch in the same order.
// Prefixes, colour and the submodule form are fixed so the repository's
// settings can't change the headers the reader matches.
inline constexpr std::string_view kStreamDiffArgs[] = {
    "--raw",          "-p", "-z", "-M", "--no-color", "--submodule=short", "--src-prefix=a/",
    "--dst-prefix=b/"};

// The change an entry reports for git's status letter of a changed file
// ("A", "D", "R", "T"; anything else is a modification).
rpc::ChangeKind change_kind(char letter);

// git's header line of a file's patch ("diff --git a/<old> b/<new>"),
// names quoted the way git quotes them; `quote_high` for bytes from 0x80
// up being written as octal escapes (git's default).
std::string patch_header(std::string_view old_path, std::string_view path, bool quote_high);

class DiffStream {
 public:
  // The next bytes of git's standard output.
  void feed(std::string_view bytes);
  // The entries, in git's order, once the output has ended.
  std::vector<rpc::DiffEntry> finish();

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

  Mode mode_ = Mode::Raw;
  std::string token_;  // raw phase: the piece being read; later: the line being decided
  size_t paths_wanted_ = 0;
  std::vector<File> files_;
  std::optional<size_t> current_;
};

}  // namespace korvat::lanes
