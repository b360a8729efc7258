/*
 * Reads ignore rules line by line, stores them as patterns and decides for one path whether they
 * ignore it, re-include it or say nothing. add_content cuts a file into lines and add_line turns a
 * line into a Pattern, choosing a plain string comparison where the pattern allows it. match walks
 * the stored patterns from last to first, so the order of adding decides, and falls back on the
 * recursive dowild for real globs. The verdict is about the given path alone: with the rule
 * "build" the path "build/z" gives None, so a caller has to ask about the parent folders too.
 */
#include "core/files/gitignore.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cctype>
#include <cstring>

#include "core/sys/fd.h"
#include "core/sys/io.h"

namespace korvat::files {
namespace {

// kNoMatch lets an enclosing star try a later start. kAbortAll tells enclosing stars to give up,
// as the text ran out or a bracket is malformed. kAbortToStarStar means a single star met a "/",
// so only an enclosing "**" may go on.
enum WildResult { kMatch, kNoMatch, kAbortAll, kAbortToStarStar };

bool class_matches(std::string_view name, unsigned char c) {
  if (name == "alnum") return std::isalnum(c);
  if (name == "alpha") return std::isalpha(c);
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return std::iscntrl(c);
  if (name == "digit") return std::isdigit(c);
  if (name == "graph") return std::isgraph(c);
  if (name == "lower") return std::islower(c);
  if (name == "print") return std::isprint(c);
  if (name == "punct") return std::ispunct(c);
  if (name == "space") return std::isspace(c);
  if (name == "upper") return std::isupper(c);
  if (name == "xdigit") return std::isxdigit(c);
  return false;
}

bool known_class(std::string_view name) {
  static constexpr std::string_view kNames[] = {"alnum", "alpha", "blank", "cntrl",
                                                "digit", "graph", "lower", "print",
                                                "punct", "space", "upper", "xdigit"};
  for (auto n : kNames) {
    if (n == name) return true;
  }
  return false;
}

// A bracket expression starting at p (just after "["). Advances p to its
// closing "]". Returns kMatch / kNoMatch for the character t, or kAbortAll
// for an unterminated or malformed expression.
WildResult bracket(const unsigned char*& p, unsigned char t) {
  unsigned char pc = *++p;
  if (pc == '^') pc = '!';
  bool negated = pc == '!';
  if (negated) pc = *++p;
  unsigned char prev = 0;
  bool matched = false;
  // The body runs before "]" is looked for, so a "]" in first place is a member: "[]-]" holds "]"
  // and "-".
  do {
    if (!pc) return kAbortAll;
    if (pc == '\\') {
      pc = *++p;
      if (!pc) return kAbortAll;
      if (t == pc) matched = true;
    } else if (pc == '-' && prev && p[1] && p[1] != ']') {
      // Tests the range from prev to here with both ends included. A "-" that is first or last
      // never gets here and stands for itself.
      pc = *++p;
      if (pc == '\\') {
        pc = *++p;
        if (!pc) return kAbortAll;
      }
      if (t <= pc && t >= prev) matched = true;
      pc = 0;  // a range can't start the next range
    } else if (pc == '[' && p[1] == ':') {
      const unsigned char* s = p += 2;
      while ((pc = *p) && pc != ']') ++p;
      if (!pc) return kAbortAll;
      // For "[:alpha:]" p is at the "]", 6 past s, so len is 5, without the ":".
      long len = p - s - 1;
      if (len < 0 || p[-1] != ':') {
        // No ":]": the "[" is an ordinary member.
        p = s - 2;
        pc = '[';
        if (t == pc) matched = true;
        continue;
      }
      std::string_view name(reinterpret_cast<const char*>(s), static_cast<size_t>(len));
      if (!known_class(name)) return kAbortAll;
      if (class_matches(name, t)) matched = true;
      // A class can't start a range, so "[[:alpha:]-z]" takes the "-" as a member.
      pc = 0;
    } else if (t == pc) {
      matched = true;
    }
  } while (prev = pc, (pc = *++p) != ']');
  // A "/" is refused even when it is listed or let through by negation.
  if (matched == negated || t == '/') return kNoMatch;
  return kMatch;
}

WildResult dowild(const unsigned char* p, const unsigned char* text) {
  const unsigned char* pattern = p;
  for (unsigned char pc; (pc = *p) != '\0'; ++text, ++p) {
    unsigned char t = *text;
    // Only a star can match nothing; for the rest, a later start would leave even less text.
    if (t == '\0' && pc != '*') return kAbortAll;
    switch (pc) {
      case '\\':
        // A backslash at the very end yields NUL, which differs from t here, so the return comes
        // before p can pass the end.
        pc = *++p;
        [[fallthrough]];
      default:
        if (t != pc) return kNoMatch;
        continue;
      case '?':
        if (t == '/') return kNoMatch;
        continue;
      case '[': {
        WildResult r = bracket(p, t);
        if (r != kMatch) return r;
        continue;
      }
      case '*': {
        bool match_slash = false;
        if (*++p == '*') {
          // p is at the second star, so p[-2] is the byte before the run.
          bool at_start = p - pattern < 2 || p[-2] == '/';
          while (*++p == '*') {
          }
          if (at_start && (*p == '\0' || *p == '/' || (p[0] == '\\' && p[1] == '/'))) {
            // "**/" may also stand for no folder at all.
            if (p[0] == '/' && dowild(p + 1, text) == kMatch) return kMatch;
            match_slash = true;
          }
        }
        if (*p == '\0') {
          if (!match_slash && std::strchr(reinterpret_cast<const char*>(text), '/')) {
            return kNoMatch;
          }
          return kMatch;
        }
        for (;; t = *++text) {
          if (t == '\0') break;
          WildResult r = dowild(p, text);
          if (r != kNoMatch) {
            if (!match_slash || r != kAbortToStarStar) return r;
          } else if (!match_slash && t == '/') {
            return kAbortToStarStar;
          }
        }
        // Without this result the outer stars would retry in vain, and the number of tries would
        // multiply with each further star.
        return kAbortAll;
      }
    }
  }
  return *text ? kNoMatch : kMatch;
}

bool has_glob_chars(std::string_view s) {
  return s.find_first_of("*?[\\") != std::string_view::npos;
}

// Trailing spaces go unless quoted with a backslash.
std::string_view trim_trailing_spaces(std::string_view s) {
  size_t keep = s.size();
  std::optional<size_t> last_space;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == ' ') {
      if (!last_space) last_space = i;
    } else if (s[i] == '\\') {
      ++i;
      if (i >= s.size()) return s;
      last_space.reset();
    } else {
      last_space.reset();
    }
  }
  if (last_space) keep = *last_space;
  return s.substr(0, keep);
}

}  // namespace

bool wildmatch(std::string_view pattern, std::string_view text) {
  std::string p(pattern);
  std::string t(text);
  return dowild(reinterpret_cast<const unsigned char*>(p.c_str()),
                reinterpret_cast<const unsigned char*>(t.c_str())) == kMatch;
}

namespace {

std::optional<std::string> read_if_regular(sys::UniqueFd fd) {
  if (!fd) return std::nullopt;
  struct stat st;
  // Checks the open descriptor, not the path, so the file tested is the file read.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto content = sys::read_to_end(fd.get());
  if (!content) return std::nullopt;
  return std::move(*content);
}

}  // namespace

std::optional<std::string> read_regular_file(const std::string& path) {
  // O_NONBLOCK keeps the open of a pipe from waiting for a writer, and O_NOCTTY keeps a terminal
  // from becoming the controlling one.
  return read_if_regular(
      sys::UniqueFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)));
}

std::optional<std::string> read_regular_file_at(int dir_fd, const std::string& name) {
  return read_if_regular(
      sys::UniqueFd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)));
}

void IgnoreRules::add_file(const std::string& path) {
  if (auto content = read_regular_file(path)) add_content(*content);
}

void IgnoreRules::add_content(std::string_view content) {
  if (content.substr(0, 3) == "\xEF\xBB\xBF") content.remove_prefix(3);
  while (!content.empty()) {
    size_t nl = content.find('\n');
    std::string_view line = content.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    add_line(line);
    if (nl == std::string_view::npos) break;
    content.remove_prefix(nl + 1);
  }
}

void IgnoreRules::add_line(std::string_view line) {
  if (line.empty() || line[0] == '#') return;
  line = trim_trailing_spaces(line);
  Pattern p;
  if (!line.empty() && line[0] == '!') {
    p.negated = true;
    line.remove_prefix(1);
  }
  if (!line.empty() && line.back() == '/') {
    p.dir_only = true;
    line.remove_suffix(1);
  }
  // Set after the trailing "/" goes and before the leading one does: "build/" matches at any
  // depth, "/top" only at the base.
  p.anchored = line.find('/') != std::string_view::npos;
  if (!line.empty() && line[0] == '/') line.remove_prefix(1);
  if (line.empty()) return;
  // A NUL can't be in a path; the pattern ends there.
  line = line.substr(0, line.find('\0'));
  p.glob = std::string(line);
  if (!has_glob_chars(line)) {
    p.form = Form::Literal;
    p.literal = p.glob;
  } else if (!p.anchored && line[0] == '*' && !has_glob_chars(line.substr(1))) {
    p.form = Form::Suffix;
    p.literal = std::string(line.substr(1));
  }
  patterns_.push_back(std::move(p));
}

bool IgnoreRules::matches(const Pattern& p, const std::string& rel, size_t name_at) const {
  auto glob = [&p](const char* text) {
    return dowild(reinterpret_cast<const unsigned char*>(p.glob.c_str()),
                  reinterpret_cast<const unsigned char*>(text)) == kMatch;
  };
  if (p.anchored) {
    if (p.form == Form::Literal) return rel == p.literal;
    return glob(rel.c_str());
  }
  std::string_view name = std::string_view(rel).substr(name_at);
  switch (p.form) {
    case Form::Literal:
      return name == p.literal;
    case Form::Suffix:
      return name.size() >= p.literal.size() &&
             name.substr(name.size() - p.literal.size()) == p.literal;
    case Form::Glob:
      return glob(rel.c_str() + name_at);
  }
  return false;
}

IgnoreMatch IgnoreRules::match(std::string_view rel_view, bool is_dir) const {
  if (patterns_.empty()) return IgnoreMatch::None;
  // One NUL-terminated copy for all the patterns.
  const std::string rel(rel_view);
  size_t slash = rel.rfind('/');
  size_t name_at = slash == std::string::npos ? 0 : slash + 1;
  for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
    if (it->dir_only && !is_dir) continue;
    if (matches(*it, rel, name_at))
      return it->negated ? IgnoreMatch::Whitelist : IgnoreMatch::Ignore;
  }
  return IgnoreMatch::None;
}

IgnoreMatch IgnoreRules::match_absolute(std::string_view path, bool is_dir) const {
  if (patterns_.empty()) return IgnoreMatch::None;
  std::string_view rel;
  if (base_ == "/") {
    if (path.empty() || path[0] != '/') return IgnoreMatch::None;
    rel = path.substr(1);
  } else {
    // The size test excludes the base itself and keeps the index in range; the "/" test tells
    // "/base/x" from "/based/x".
    if (path.size() <= base_.size() + 1 || path.substr(0, base_.size()) != base_ ||
        path[base_.size()] != '/') {
      return IgnoreMatch::None;
    }
    rel = path.substr(base_.size() + 1);
  }
  return match(rel, is_dir);
}

}  // namespace korvat::files
