/*
 * Answers whether a path is ignored by climbing a chain of levels, one per folder, from the walked
 * folder up to the repository's top or "/". for_root builds the chain top first, so that each
 * level can point to its finished parent, and looks up git's global excludes file once; descend
 * and descend_at hang one more level beneath an existing one and share its global rules. The free
 * functions read just enough of git's ".git" files and configuration to find where the exclude
 * files lie.
 */
#include "core/files/ignore_stack.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>

#include "core/files/paths.h"
#include "core/text/ascii.h"

namespace korvat::files {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// A git configuration value: quotes removed, escapes read, a comment cut.
std::string config_value(std::string_view v) {
  std::string out;
  bool quoted = false;
  // Unquoted blanks are counted, not written, until another character follows, so those before a
  // comment or at the end vanish: a b  # c gives "a b".
  size_t pending_space = 0;
  v = trim(v);
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (!quoted && (c == '#' || c == ';')) break;
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    if (!quoted && (c == ' ' || c == '\t')) {
      ++pending_space;
      continue;
    }
    if (pending_space && !out.empty()) out.append(pending_space, ' ');
    pending_space = 0;
    // An unknown escape gives the character itself, so \" adds a quote without ending the quoted
    // part. A backslash at the very end has nothing to escape and is kept.
    if (c == '\\' && i + 1 < v.size()) {
      char n = v[++i];
      out += n == 'n' ? '\n' : n == 't' ? '\t' : n == 'b' ? '\b' : n;
      continue;
    }
    out += c;
  }
  return out;
}

// A variable set to nothing counts as unset, so an empty XDG_CONFIG_HOME falls back to the folder
// under HOME.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// With home "/h", "~/x" becomes "/h/x"; "~name/x" comes back unchanged.
std::string expand_home(const std::string& path, const std::optional<std::string>& home) {
  if (!home) return path;
  if (path == "~") return *home;
  if (path.rfind("~/", 0) == 0) return join(*home, path.substr(2));
  return path;
}

bool exists_nofollow(const std::string& path, struct stat* st) {
  return ::lstat(path.c_str(), st) == 0;
}

}  // namespace

std::optional<std::string> common_git_dir(const std::string& dir) {
  std::string dot_git = join(dir, ".git");
  struct stat st;
  if (!exists_nofollow(dot_git, &st)) return std::nullopt;
  if (S_ISDIR(st.st_mode)) return dot_git;
  // The type comes from lstat, so a symbolic link named ".git" ends here too.
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  // A linked worktree: ".git" is a file naming the real git folder, whose
  // "commondir" names the main repository's.
  auto content = read_regular_file(dot_git);
  if (!content) return std::nullopt;
  std::string_view line = trim(std::string_view(*content).substr(0, content->find('\n')));
  if (line.rfind("gitdir:", 0) != 0) return std::nullopt;
  std::string gitdir(trim(line.substr(7)));
  if (gitdir.empty()) return std::nullopt;
  // A relative name counts from the folder that holds the ".git" file, while a relative
  // "commondir" counts from gitdir. The parts are only joined: "../.." under /r/.git/worktrees/w
  // stays in the path for the system to resolve.
  if (gitdir[0] != '/') gitdir = join(dir, gitdir);
  auto common = read_regular_file(join(gitdir, "commondir"));
  if (!common) return gitdir;
  std::string c(trim(std::string_view(*common).substr(0, common->find('\n'))));
  if (c.empty()) return gitdir;
  return c[0] == '/' ? c : join(gitdir, c);
}

std::optional<std::string> config_excludes_file(std::string_view config) {
  std::optional<std::string> found;
  bool in_core = false;
  while (!config.empty()) {
    size_t nl = config.find('\n');
    std::string_view line = trim(config.substr(0, nl));
    config = nl == std::string_view::npos ? std::string_view() : config.substr(nl + 1);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      size_t close = line.find(']');
      // A header without "]" yields an empty name, which isn't "core", so the lines after it are
      // passed over until the next header.
      std::string_view header =
          trim(line.substr(1, close == std::string_view::npos ? 0 : close - 1));
      in_core = text::ascii_lower(header) == "core";
      if (close == std::string_view::npos) continue;
      // A setting may share the header's line, as in "[core] excludesFile = x".
      line = trim(line.substr(close + 1));
      if (line.empty()) continue;
    }
    if (!in_core) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (text::ascii_lower(trim(line.substr(0, eq))) != "excludesfile") continue;
    found = config_value(line.substr(eq + 1));
  }
  return found;
}

std::optional<std::string> global_excludes_path(const std::optional<std::string>& repo_config) {
  auto home = env("HOME");
  auto xdg = env("XDG_CONFIG_HOME");
  std::optional<std::string> config_dir =
      xdg    ? std::optional<std::string>(join(*xdg, "git"))
      : home ? std::optional<std::string>(join(*home, ".config/git"))
             : std::nullopt;
  std::vector<std::string> configs;
  if (config_dir) configs.push_back(join(*config_dir, "config"));
  if (home) configs.push_back(join(*home, ".gitconfig"));
  if (repo_config) configs.push_back(*repo_config);
  std::optional<std::string> chosen;
  // The order of the list is the precedence: a value from a later file replaces an earlier one, so
  // the repository's own configuration wins.
  for (const auto& file : configs) {
    auto text = read_regular_file(file);
    if (!text) continue;
    if (auto v = config_excludes_file(*text)) chosen = *v;
  }
  if (chosen && !chosen->empty()) return expand_home(*chosen, home);
  if (config_dir) return join(*config_dir, "ignore");
  return std::nullopt;
}

// Leaves parent_ and global_ unset: the caller must fill them in before handing the level out as
// const. A negative dir_fd means the folder is looked at by its path.
std::shared_ptr<IgnoreStack> IgnoreStack::make_level(const std::string& dir, int dir_fd) {
  // The constructor is private, so std::make_shared couldn't reach it.
  std::shared_ptr<IgnoreStack> s(new IgnoreStack());
  s->dir_ = dir;
  s->gitignore_ = IgnoreRules(dir);
  if (dir_fd < 0) {
    s->gitignore_.add_file(join(dir, ".gitignore"));
  } else if (auto content = read_regular_file_at(dir_fd, ".gitignore")) {
    s->gitignore_.add_content(*content);
  }
  struct stat st;
  bool dot_git = dir_fd < 0 ? exists_nofollow(join(dir, ".git"), &st)
                            : ::fstatat(dir_fd, ".git", &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!dot_git) return s;
  if (auto common = common_git_dir(dir)) {
    s->has_git_ = true;
    IgnoreRules ex(dir);
    ex.add_file(join(*common, "info/exclude"));
    s->exclude_ = std::move(ex);
  } else {
    // A ".git" that leads to no git folder still marks a repository's top: ignored stops climbing
    // here, there are just no exclude rules to ask.
    s->has_git_ = true;
  }
  return s;
}

std::shared_ptr<const IgnoreStack> IgnoreStack::for_root(const std::string& root) {
  // The levels from root up to the repository's top (or "/"); rules above
  // the repository's top never apply inside it.
  std::vector<std::string> dirs;
  std::string cur = root;
  std::optional<std::string> top;
  while (true) {
    dirs.push_back(cur);
    struct stat st;
    if (exists_nofollow(join(cur, ".git"), &st)) {
      top = cur;
      break;
    }
    // root must be absolute: each turn cuts one name, "/a/b" to "/a" to "/", and a path without a
    // slash would never get shorter.
    if (cur == "/" || cur.empty()) break;
    size_t slash = cur.rfind('/');
    cur = slash == 0 ? "/" : cur.substr(0, slash);
  }
  std::optional<std::string> repo_config;
  if (top) {
    if (auto common = common_git_dir(*top)) repo_config = join(*common, "config");
  }
  // Global patterns are anchored at the repository's top, or at root when there is none.
  auto global = std::make_shared<IgnoreRules>(top.value_or(root));
  if (auto path = global_excludes_path(repo_config)) global->add_file(*path);

  std::shared_ptr<const IgnoreStack> stack;
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
    auto level = make_level(*it);
    level->parent_ = stack;
    level->global_ = global;
    stack = std::move(level);
  }
  return stack;
}

std::shared_ptr<const IgnoreStack> IgnoreStack::descend(const std::string& dir) const {
  return descend_at(-1, dir);
}

std::shared_ptr<const IgnoreStack> IgnoreStack::descend_at(int dir_fd,
                                                           const std::string& dir) const {
  auto level = make_level(dir, dir_fd);
  // shared_from_this needs this level to be owned by a shared_ptr already, which make_level
  // ensures; the child then keeps its parents alive.
  level->parent_ = shared_from_this();
  level->global_ = global_;
  return level;
}

bool IgnoreStack::ignored(std::string_view path, bool is_dir) const {
  IgnoreMatch gi = IgnoreMatch::None;
  IgnoreMatch ex = IgnoreMatch::None;
  for (const IgnoreStack* s = this; s != nullptr; s = s->parent_.get()) {
    // The nearest level with a match decides, and a negated pattern is a match too: "!keep.log" in
    // sub/.gitignore beats "*.log" in the folder above.
    if (gi == IgnoreMatch::None) gi = s->gitignore_.match_absolute(path, is_dir);
    if (ex == IgnoreMatch::None && s->exclude_) ex = s->exclude_->match_absolute(path, is_dir);
    // Checked after this level's own rules, so the top folder's rules still count but nothing
    // above them does.
    if (s->has_git_) break;
  }
  if (gi != IgnoreMatch::None) return gi == IgnoreMatch::Ignore;
  if (ex != IgnoreMatch::None) return ex == IgnoreMatch::Ignore;
  return global_ && global_->match_absolute(path, is_dir) == IgnoreMatch::Ignore;
}

}  // namespace korvat::files
