/*
 * Resolves a path against a workspace root and refuses one that leads out of it. check_path judges
 * the text alone, resolves the root, cuts an absolute path down to what follows the root, and has
 * walk_remainder resolve that name by name on disk. check_entry_path does so for the parent folder
 * and keeps the last name as written. Paths are compared by components rather than characters, so
 * "/ws2" doesn't lie under "/ws".
 */
#include "core/files/paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "core/files/unicode.h"
#include "core/text/utf8.h"

namespace korvat::files {
namespace {

using Kind = Component::Kind;

// Characters that read as a dot or a slash but are not one.
constexpr char32_t kLookAlikes[] = {0x0000, 0x2024, 0x2044, 0x2215, 0x2216, 0x29F8,
                                    0x3002, 0xFE52, 0xFF0E, 0xFF0F, 0xFF3C, 0xFF61};

// The escapes are refused, not decoded; lowering the text first lets "%2F" and "%2f" match the
// same entry.
bool has_encoded_separator(std::string_view lossy) {
  std::string low(lossy);
  for (char& c : low) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view bad : {"%2e", "%2f", "%5c"}) {
    if (low.find(bad) != std::string::npos) return true;
  }
  return false;
}

bool has_look_alike(std::string_view lossy) {
  for (size_t i = 0; i < lossy.size();) {
    // next_code_point moves i forward, which is why the loop has no step of its own.
    char32_t cp = text::next_code_point(lossy, i);
    for (char32_t bad : kLookAlikes) {
      if (cp == bad) return true;
    }
  }
  return false;
}

bool compatibility_trick(std::string_view lossy) {
  std::string k = nfkc(lossy);
  // Text that compatibility mapping leaves alone passes, so the plain dot in "a.txt" is fine.
  // U+2026, a single character, turns into "..." and is refused.
  if (k == nfc(lossy)) return false;
  return k.find_first_of("./\\") != std::string::npos;
}

// Steps that look only at the text of the path.
bool refused_text(const std::string& path) {
  std::string lossy = text::decode_lossy(path);
  return has_encoded_separator(lossy) || has_look_alike(lossy) || compatibility_trick(lossy);
}

// A name of dots and spaces only, with at least one dot ("...", ". .").
bool dots_and_spaces(std::string_view name) {
  std::string lossy = text::decode_lossy(name);
  bool dot = false;
  for (char c : lossy) {
    if (c == '.') {
      dot = true;
    } else if (c != ' ') {
      return false;
    }
  }
  return dot;
}

// Both lists must hold at least n components; the callers compare sizes first.
bool same_components(const std::vector<Component>& a, const std::vector<Component>& b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (a[i].kind != b[i].kind || a[i].name != b[i].name) return false;
  }
  return true;
}

// The path without its last component; nullopt for "/" and "".
std::optional<std::string> parent_of(const std::string& path) {
  auto comps = components(path);
  if (comps.empty() || comps.back().kind == Kind::Root) return std::nullopt;
  // A lone name such as "a" leaves this empty, so the result is "" and not nullopt.
  std::string out;
  for (size_t i = 0; i + 1 < comps.size(); ++i) {
    const Component& c = comps[i];
    if (c.kind == Kind::Root) {
      out.assign(1, '/');
      continue;
    }
    std::string_view part = c.kind == Kind::Normal      ? c.name
                            : c.kind == Kind::ParentDir ? std::string_view("..")
                                                        : std::string_view(".");
    out = out.empty() ? std::string(part) : join(out, part);
  }
  return out;
}

// Keeps cur at or beneath croot after each component, so a path that leaves the root is refused
// even if later names would bring it back. Names that don't exist yet are appended as they stand,
// which lets a path be checked before it is created.
tl::expected<std::string, PathError> walk_remainder(const std::string& croot,
                                                    std::string_view remainder) {
  std::string cur = croot;
  for (const Component& c : components(remainder)) {
    switch (c.kind) {
      case Kind::Root:
        return tl::unexpected(PathError::outside());
      case Kind::CurDir:
        break;
      case Kind::ParentDir: {
        if (same_path(cur, croot)) return tl::unexpected(PathError::outside());
        // Existing links in cur are already resolved, so dropping the last name matches the disk:
        // if "l" links to x/y inside the root, "l/.." gives x.
        auto up = parent_of(cur);
        if (!up || !lies_under(*up, croot)) return tl::unexpected(PathError::outside());
        cur = *up;
        break;
      }
      case Kind::Normal: {
        if (dots_and_spaces(c.name)) return tl::unexpected(PathError::look_alike());
        std::string joined = join(cur, c.name);
        struct stat st;
        // lstat also finds a link whose target is missing. Such a link goes on to canonicalize,
        // fails there and is refused, instead of passing as a name yet to be created.
        if (::lstat(joined.c_str(), &st) != 0) {
          cur = std::move(joined);
          break;
        }
        auto canon = canonicalize(joined);
        if (!canon) return tl::unexpected(PathError::io(io_kind_text(canon.error())));
        if (!lies_under(*canon, croot)) return tl::unexpected(PathError::outside());
        cur = std::move(*canon);
        break;
      }
    }
  }
  return cur;
}

std::string join_components(const std::vector<Component>& comps, size_t from) {
  std::string out;
  for (size_t i = from; i < comps.size(); ++i) {
    std::string_view part = comps[i].kind == Kind::Normal      ? comps[i].name
                            : comps[i].kind == Kind::ParentDir ? std::string_view("..")
                            : comps[i].kind == Kind::CurDir    ? std::string_view(".")
                                                               : std::string_view("");
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

}  // namespace

// Splits without touching the disk: empty parts and "." are dropped, except a "." that starts a
// relative path, and ".." is kept. "./a//b/" gives CurDir, "a", "b". The names are views into
// path, so its text must outlive the result.
std::vector<Component> components(std::string_view path) {
  std::vector<Component> out;
  size_t i = 0;
  if (!path.empty() && path[0] == '/') {
    out.push_back({Kind::Root, {}});
    i = 1;
  }
  bool first = true;
  // i may equal the size, which yields one last empty part; the step past it ends the loop.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part == ".") {
      if (first && out.empty()) out.push_back({Kind::CurDir, {}});
    } else if (part == "..") {
      out.push_back({Kind::ParentDir, {}});
    } else if (!part.empty()) {
      out.push_back({Kind::Normal, part});
    }
    if (!part.empty()) first = false;
    i = j + 1;
  }
  return out;
}

// Goes by the text alone and doesn't resolve "..": "/ws/../etc" lies under "/ws" here, so the
// caller still has to walk what follows.
bool lies_under(std::string_view path, std::string_view base) {
  auto p = components(path);
  auto b = components(base);
  return p.size() >= b.size() && same_components(p, b, b.size());
}

bool same_path(std::string_view a, std::string_view b) {
  auto x = components(a);
  auto y = components(b);
  return x.size() == y.size() && same_components(x, y, x.size());
}

sys::IoResult<std::string> canonicalize(const std::string& path) {
  // The system would stop reading the path at a NUL and resolve a shorter one.
  if (path.find('\0') != std::string::npos) {
    return tl::unexpected(sys::IoError::custom(sys::IoKind::InvalidInput,
                                               "file name contained an unexpected NUL byte"));
  }
  // Given a null buffer, realpath allocates the result, which must be freed. It fails unless the
  // whole path exists.
  char* r = ::realpath(path.c_str(), nullptr);
  if (r == nullptr) return tl::unexpected(sys::IoError::last());
  std::string out(r);
  std::free(r);
  return out;
}

// Cuts names off the end until the rest resolves, then puts them back: with /link leading to /ws
// and no "new" in it, "/link/new/f" becomes "/ws/new/f". Gives up when the part to cut is not a
// plain name, such as "..".
std::optional<std::string> canonical_prefix(const std::string& path) {
  std::vector<std::string> kept;
  std::string cur = path;
  while (true) {
    if (auto canon = canonicalize(cur)) {
      std::string out = *canon;
      // The names were collected last first, so they are added back in reverse.
      for (auto it = kept.rbegin(); it != kept.rend(); ++it) out = join(out, *it);
      return out;
    }
    auto comps = components(cur);
    if (comps.empty() || comps.back().kind != Kind::Normal) return std::nullopt;
    kept.emplace_back(comps.back().name);
    auto up = parent_of(cur);
    if (!up) return std::nullopt;
    cur = *up;
  }
}

tl::expected<std::string, PathError> check_path(const std::string& root, const std::string& path) {
  if (refused_text(path)) return tl::unexpected(PathError::look_alike());
  auto croot = canonicalize(root);
  if (!croot) return tl::unexpected(PathError::missing_folder());
  // No path this long can be opened; refusing it up front also keeps the
  // step-by-step resolution below from running for minutes on a huge text.
  if (path.size() >= PATH_MAX) {
    return tl::unexpected(PathError::io(io_kind_text(sys::IoError::from_errno(ENAMETOOLONG))));
  }

  std::string remainder = path;
  if (!path.empty() && path[0] == '/') {
    std::optional<std::string> taken =
        lies_under(path, *croot) ? std::optional<std::string>(path) : canonical_prefix(path);
    // A path that already starts with the root's components is taken unresolved: "/ws/../etc" gets
    // through here as "../etc", and walk_remainder refuses its "..".
    if (!taken || !lies_under(*taken, *croot)) return tl::unexpected(PathError::outside());
    remainder = join_components(components(*taken), components(*croot).size());
  }
  auto cur = walk_remainder(*croot, remainder);
  if (!cur) return cur;
  if (!lies_under(*cur, *croot)) return tl::unexpected(PathError::outside());
  return cur;
}

tl::expected<std::string, PathError> check_entry_path(const std::string& root,
                                                      const std::string& path) {
  if (refused_text(path)) return tl::unexpected(PathError::look_alike());
  auto comps = components(path);
  // "", "/" and paths ending in ".." have no last name to keep apart, so the whole path is
  // resolved.
  if (comps.empty() || comps.back().kind != Kind::Normal) return check_path(root, path);
  std::string_view name = comps.back().name;
  if (dots_and_spaces(name)) return tl::unexpected(PathError::look_alike());
  // name points into path, so the difference is its offset: "a/b" gives the parent "a/", and "b"
  // gives "", the root itself.
  std::string parent = path.substr(0, static_cast<size_t>(name.data() - path.data()));
  auto folder = check_path(root, parent);
  if (!folder) {
    // The root itself named from outside ("/ws" for the root /ws): report it
    // as the root, which the callers refuse with their own message.
    auto whole = check_path(root, path);
    auto croot = canonicalize(root);
    if (whole && croot && same_path(*whole, *croot)) return whole;
    return folder;
  }
  // The last name is not resolved, so a link is named itself and not its target.
  return join(*folder, name);
}

// Drops the root and the dots without resolving them, so "/a/../b" gives "a/b".
std::string relative_components(std::string_view path) {
  std::string out;
  for (const Component& c : components(path)) {
    if (c.kind != Kind::Normal) continue;
    if (!out.empty()) out += '/';
    out += text::decode_lossy(c.name);
  }
  return out;
}

std::string relative_path(std::string_view root, std::string_view path) {
  auto p = components(path);
  auto r = components(root);
  // A path outside the root is returned whole; the root itself gives "".
  if (p.size() < r.size() || !same_components(p, r, r.size())) return text::decode_lossy(path);
  std::string out;
  for (size_t i = r.size(); i < p.size(); ++i) {
    if (p[i].kind != Kind::Normal) continue;
    if (!out.empty()) out += '/';
    out += text::decode_lossy(p[i].name);
  }
  return out;
}

std::string display_name(std::string_view path) {
  auto comps = components(path);
  if (!comps.empty() && comps.back().kind == Kind::Normal) {
    return text::decode_lossy(comps.back().name);
  }
  // "/" and ".." have no last name, so the path is shown in full.
  return text::decode_lossy(path);
}

// An empty dir gives the name alone, with no slash before it, so a relative path stays relative.
// An empty name leaves a closing slash: "/ws" and "" give "/ws/".
std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty()) return std::string(name);
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

}  // namespace korvat::files
