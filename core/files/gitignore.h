// git's ignore rules (gitignore(5)): the pattern syntax and matching of one
// ignore file. Which files apply where is ignore_stack.h's business.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvat::files {

// git's wildmatch with the path-name rule: "*", "?" and "[...]" never match
// "/", "**" as a whole component matches any number of folders, "\" quotes
// the next character, "[...]" takes ranges, "!" or "^" negation and
// "[:class:]" names.
bool wildmatch(std::string_view pattern, std::string_view text);

// The bytes of a regular file; nullopt when it can't be read or is anything
// else. A pipe or device left where an ignore or git file belongs is never
// waited on.
std::optional<std::string> read_regular_file(const std::string& path);
// The same for `name` inside the open folder `dir_fd`.
std::optional<std::string> read_regular_file_at(int dir_fd, const std::string& name);

enum class IgnoreMatch { None, Ignore, Whitelist };

class IgnoreRules {
 public:
  IgnoreRules() = default;
  // `base` is the folder the patterns are relative to (absolute, no
  // trailing slash except for "/").
  explicit IgnoreRules(std::string base) : base_(std::move(base)) {}

  // Reads the patterns of an ignore file; a missing or unreadable file adds
  // nothing.
  void add_file(const std::string& path);
  void add_content(std::string_view content);
  void add_line(std::string_view line);

  // `rel` is the path relative to the base ("src/a.o"). The last pattern
  // that matches decides.
  IgnoreMatch match(std::string_view rel, bool is_dir) const;
  // As match, for an absolute path; None when it is not under the base.
  IgnoreMatch match_absolute(std::string_view path, bool is_dir) const;

  const std::string& base() const { return base_; }
  bool empty() const { return patterns_.empty(); }

 private:
  enum class Form { Literal, Suffix, Glob };
  struct Pattern {
    std::string glob;     // with quoting intact, leading "/" and trailing "/" removed
    std::string literal;  // Literal: the name; Suffix: what follows the "*"
    Form form = Form::Glob;
    bool negated = false;
    bool dir_only = false;
    bool anchored = false;  // holds a "/": matched against the whole relative path
  };
  bool matches(const Pattern& p, const std::string& rel, size_t name_at) const;

  std::string base_;
  std::vector<Pattern> patterns_;
};

}  // namespace korvat::files
