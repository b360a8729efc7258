#include "host/lanes_diff.h"

#include <algorithm>
#include <utility>

#include "core/text/utf8.h"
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
  if (next < files_.size()) ++files_[next].sections;
}

void DiffStream::keep(std::string_view bytes) {
  if (!current_ || *current_ >= files_.size()) return;
  std::string& kept = files_[*current_].kept;
  kept.append(bytes.substr(0, gitops::kPatchKeep - std::min(gitops::kPatchKeep, kept.size())));
}

std::vector<rpc::DiffEntry> DiffStream::finish() {
  if (mode_ == Mode::Header) start_section(token_);
  if (mode_ != Mode::Raw) keep(std::exchange(token_, {}));
  std::vector<rpc::DiffEntry> entries;
  entries.reserve(files_.size());
  for (File& f : files_) {
    if (f.path.empty()) continue;
    std::optional<std::string> old_path;
    if (f.has_old) old_path = text::decode_lossy(f.old_path);
    entries.push_back(gitops::parse_patch(text::decode_lossy(f.path), f.kept, change_kind(f.letter),
                                          std::move(old_path)));
    std::string().swap(f.kept);
  }
  return entries;
}

}  // namespace korvat::lanes
