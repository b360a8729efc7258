/*
 * Cuts git's output into records and the records into fields, and fills the result structures from
 * them. parse_status works on NUL-separated records and passes them to read_header and
 * read_change, while parse_branches and parse_patch go through text_lines. Field counts and
 * lengths are checked before use, so short input gives empty texts and zero counts. The splitting
 * helpers and gitlink_paths return views into their argument, which has to outlive them; the
 * result structures own their text.
 */
#include "host/gitops_parse.h"

#include <algorithm>
#include <charconv>

#include "core/text/utf8.h"

namespace korvat::gitops {
namespace {

using rpc::ChangeKind;

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

// An unsigned 32-bit decimal with at most one leading "+"; 0 for anything else.
uint32_t read_count(std::string_view text) {
  if (starts_with(text, "+")) text.remove_prefix(1);
  uint32_t value = 0;
  // One plus is already gone, so another sign here gives 0.
  if (text.empty() || text[0] < '0' || text[0] > '9') return 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The digits must reach the end of the text: "4x" gives 0, and so does 4294967296, which is one
  // too large for 32 bits, instead of wrapping around.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

// Splits at single `sep` characters into at most `max` fields, the last
// holding the rest.
std::vector<std::string_view> split_n(std::string_view s, char sep, size_t max) {
  std::vector<std::string_view> fields;
  // Keeps one field free for the rest, so a path with spaces stays whole: "? a b" with a max of 2
  // gives "?" and "a b".
  while (fields.size() + 1 < max) {
    size_t at = s.find(sep);
    if (at == std::string_view::npos) break;
    fields.push_back(s.substr(0, at));
    s.remove_prefix(at + 1);
  }
  fields.push_back(s);
  return fields;
}

std::vector<std::string_view> split_all(std::string_view s, char sep) {
  // The limit is never reached. An empty text gives one empty field, not an empty list.
  return split_n(s, sep, SIZE_MAX);
}

// A copy counts as an addition. Other letters, among them the "." for an unchanged side, give no
// value, and the caller then adds no entry.
std::optional<ChangeKind> status_letter(char c) {
  switch (c) {
    case 'A':
    case 'C':
      return ChangeKind::Added;
    case 'D':
      return ChangeKind::Deleted;
    case 'M':
      return ChangeKind::Modified;
    case 'R':
      return ChangeKind::Renamed;
    case 'T':
      return ChangeKind::TypeChanged;
    default:
      return std::nullopt;
  }
}

void read_header(std::string_view record, rpc::RepoSummary& s) {
  std::string_view rest = record.substr(2);
  size_t space = rest.find(' ');
  std::string_view name = rest.substr(0, space);
  std::string_view value = space == std::string_view::npos ? "" : rest.substr(space + 1);
  if (name == "branch.oid") {
    s.no_commits = value == "(initial)";
  } else if (name == "branch.head") {
    s.branch = value == "(detached)" ? std::nullopt : std::optional<std::string>(value);
  } else if (name == "branch.upstream") {
    s.upstream = std::string(value);
  } else if (name == "branch.ab") {
    // "+2 -1" gives ahead 2 and behind 1; a piece without a sign is ignored. The sign is cut off
    // before the number is read.
    for (std::string_view piece : split_all(value, ' ')) {
      if (starts_with(piece, "+")) s.ahead = read_count(piece.substr(1));
      if (starts_with(piece, "-")) s.behind = read_count(piece.substr(1));
    }
  }
}

// An ordinary ("1") or rename ("2") record; `before` is the path a "2"
// record's file had.
void read_change(std::string_view record, bool renamed, std::optional<std::string> before,
                 rpc::RepoSummary& s) {
  // The path comes last, after eight other fields in an ordinary record and nine in a rename
  // record, which also has a similarity score.
  const size_t fields_max = renamed ? 10 : 9;
  auto fields = split_n(record, ' ', fields_max);
  // ".." means unchanged on both sides, so a record without this field adds nothing.
  std::string_view xy = fields.size() > 1 ? fields[1] : "..";
  std::string path = fields.size() >= fields_max ? std::string(fields[fields_max - 1]) : "";
  // Two spaces in a row give an empty field, and xy[0] below needs a character.
  if (xy.empty()) return;
  if (auto x = status_letter(xy[0])) {
    rpc::StatusEntry e{*x, std::nullopt, path};
    // The old path is kept for a staged rename only; a copy also comes with a source path, which
    // is dropped here.
    if (xy[0] == 'R' && renamed) e.old_path = std::move(before);
    s.staged.push_back(std::move(e));
  }
  // Both sides are looked at separately, so "MM" puts the same path in both lists.
  if (xy.size() >= 2) {
    if (auto y = status_letter(xy[1])) s.unstaged.push_back({*y, std::nullopt, path});
  }
}

}  // namespace

// Lines split at "\n", one trailing "\r" removed; a last line without "\n"
// counts, an empty text has none.
std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The loop ends when nothing follows the newline, so a final "\n" adds no empty line, while
    // blank lines in between are kept.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
  }
  return lines;
}

rpc::RepoSummary parse_status(std::string_view bytes) {
  std::vector<std::string> records;
  for (std::string_view piece : split_all(bytes, '\0')) {
    // The terminator of the last record leaves an empty piece behind. Skipping empty pieces also
    // makes r[0] valid in the loop below. Decoding copies the text, and a path that isn't UTF-8
    // gets replacement characters.
    if (!piece.empty()) records.push_back(text::decode_lossy(piece));
  }
  rpc::RepoSummary s;
  for (size_t i = 0; i < records.size(); ++i) {
    const std::string& r = records[i];
    if (starts_with(r, "# ")) {
      read_header(r, s);
    } else if (r[0] == '1') {
      read_change(r, false, std::nullopt, s);
    } else if (r[0] == '2') {
      std::optional<std::string> before;
      // The old path is a record of its own after the rename. Moving i past it matters, because a
      // file named "1 x" would otherwise be read as a change record.
      if (i + 1 < records.size()) before = records[++i];
      read_change(r, true, std::move(before), s);
    } else if (r[0] == 'u') {
      // A conflict record has ten fields before the path, since it carries modes and object ids
      // for three stages.
      auto fields = split_n(r, ' ', 11);
      std::string path = fields.size() >= 11 ? std::string(fields[10]) : "";
      s.unstaged.push_back({ChangeKind::Conflicted, std::nullopt, std::move(path)});
    } else if (r[0] == '?') {
      // "? <path>"; the path is the field after the space, so a record
      // without one can't split a character.
      auto fields = split_n(r, ' ', 2);
      std::string path = fields.size() == 2 ? std::string(fields[1]) : "";
      s.unstaged.push_back({ChangeKind::Untracked, std::nullopt, std::move(path)});
    }
  }
  return s;
}

// The first piece with the prefix decides. For "ahead 1, behind 5" and "behind ", the second piece
// is trimmed to "behind 5" and gives 5.
uint32_t track_count(std::string_view track, std::string_view prefix) {
  for (std::string_view piece : split_all(track, ',')) {
    piece = text::trim_white_space(piece);
    if (starts_with(piece, prefix)) {
      return read_count(text::trim_white_space(piece.substr(prefix.size())));
    }
  }
  return 0;
}

std::vector<rpc::BranchEntry> parse_branches(std::string_view text) {
  std::vector<rpc::BranchEntry> locals;
  // Remote branches wait here until the last line is read, because whether one is covered depends
  // on the complete list of local branches.
  std::vector<std::string> candidates;
  for (std::string_view line : text_lines(text)) {
    auto f = split_all(line, '\0');
    if (f.size() < 2) continue;
    if (starts_with(f[0], "refs/heads/")) {
      rpc::BranchEntry b;
      b.name = std::string(f[0].substr(11));
      b.current = f[1] == "*";
      if (f.size() > 2 && !f[2].empty()) b.upstream = std::string(f[2]);
      std::string_view track = f.size() > 3 ? f[3] : "";
      b.ahead = track_count(track, "ahead ");
      b.behind = track_count(track, "behind ");
      locals.push_back(std::move(b));
    } else if (starts_with(f[0], "refs/remotes/")) {
      std::string_view c = f[0].substr(13);
      // A name such as origin/HEAD points at another branch and isn't listed. The size test comes
      // first because the subtraction would wrap around for a shorter name.
      if (c.size() < 5 || c.substr(c.size() - 5) != "/HEAD") candidates.emplace_back(c);
    }
  }
  std::vector<rpc::BranchEntry> out = locals;
  for (const auto& c : candidates) {
    // Only the part up to the first slash is taken as the remote: "origin/feat/x" is compared as
    // "feat/x".
    size_t slash = c.find('/');
    std::string_view short_name =
        slash == std::string::npos ? c : std::string_view(c).substr(slash + 1);
    // An equal name is enough, even when the local branch tracks something else or nothing at all.
    bool covered = std::any_of(locals.begin(), locals.end(), [&](const rpc::BranchEntry& b) {
      return b.upstream == c || b.name == short_name;
    });
    if (covered) continue;
    rpc::BranchEntry b;
    b.name = c;
    b.remote = true;
    out.push_back(std::move(b));
  }
  return out;
}

rpc::DiffEntry parse_patch(const std::string& path, std::string_view patch,
                           std::optional<rpc::ChangeKind> kind,
                           std::optional<std::string> old_path) {
  rpc::DiffEntry d;
  d.path = path;
  d.old_path = std::move(old_path);
  // Measured on the raw bytes. Decoding can make the kept text slightly longer than the cap, when
  // the cut splits a character and a replacement takes its place.
  d.truncated = patch.size() > kPatchCap;
  std::string kept = text::decode_lossy(patch.substr(0, kPatchCap));
  std::optional<ChangeKind> marked;
  // Tells headers from content. "--- a/f" ahead of the first "@@" is no deletion, but inside a
  // hunk the same start is a removed line beginning with "--". Content lines there carry a marker
  // in front, so "diff --git" at the start of a line begins the next file's headers.
  bool in_hunk = false;
  for (std::string_view line : text_lines(kept)) {
    if (line.size() >= 2 && starts_with(line, "@@")) {
      in_hunk = true;
    } else if (line.size() >= 10 && starts_with(line, "diff --git")) {
      in_hunk = false;
    } else if (in_hunk) {
      if (starts_with(line, "+")) ++d.additions;
      if (starts_with(line, "-")) ++d.deletions;
    } else if (starts_with(line, "new file mode")) {
      marked = ChangeKind::Added;
    } else if (starts_with(line, "deleted file mode")) {
      marked = ChangeKind::Deleted;
    } else if (starts_with(line, "rename from")) {
      marked = ChangeKind::Renamed;
    } else if (starts_with(line, "Binary files") || starts_with(line, "GIT binary patch")) {
      d.binary = true;
    }
  }
  // The caller's kind comes first, then the one from the headers, then Modified.
  d.change = kind ? *kind : marked.value_or(ChangeKind::Modified);
  if (!d.binary) d.patch = std::move(kept);
  return d;
}

std::vector<std::string_view> gitlink_paths(std::string_view ls_files_stage) {
  std::vector<std::string_view> paths;
  std::string_view rest = ls_files_stage;
  while (!rest.empty()) {
    const size_t nul = rest.find('\0');
    const std::string_view record = rest.substr(0, nul);
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    const size_t tab = record.find('\t');
    // A record is mode, object id and stage, then a tab and the path. Only the first tab
    // separates, so a path may contain tabs, and a path with several stages is returned once for
    // each.
    if (tab != std::string_view::npos && record.substr(0, 7) == "160000 ") {
      paths.push_back(record.substr(tab + 1));
    }
  }
  return paths;
}

}  // namespace korvat::gitops
