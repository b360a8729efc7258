// Claims on paths: the path rules, claims.json, eviction and overlaps.
#include "tasks/store/claims.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <nlohmann/json.hpp>
#include <tuple>
#include <unordered_map>

#include "core/json/write.h"
#include "core/sys/io.h"
#include "core/text/utf8.h"
#include "tasks/store/codec.h"
#include "tasks/store/internal.h"
#include "tasks/store/util.h"

namespace korvat::claims {
namespace {

using store::Claim;
using store::ClaimScope;
using store::Overlap;
using store::StoreError;
using store::StoreResult;

constexpr const char* kEmptyPathText = "A path is empty.";
constexpr const char* kControlText = "A path has a control character.";
constexpr const char* kPatternText =
    "Claim files or a folder, not a pattern: `*` and `?` aren't allowed.";
constexpr const char* kOutsideText = "That path is outside your working tree.";
constexpr const char* kDotDotText =
    "Paths can't use `..`: give a file outside your folder by its absolute path.";
constexpr const char* kWholeTreeText = "Claim files or folders, not the whole working tree.";

// The limit texts are built from the constants, so a changed limit can't leave a stale number in
// its message.
std::string path_limit_text() {
  return "Paths are at most " + std::to_string(kMaxPathChars) + " characters.";
}
std::string claim_count_text() {
  return "Claim 1–" + std::to_string(kMaxClaimPaths) + " paths at a time.";
}
std::string release_count_text() {
  return "Release at most " + std::to_string(kMaxReleasePaths) + " paths at a time.";
}
std::string intent_text() {
  return "The intent is at most " + std::to_string(kMaxIntent) + " characters.";
}

StoreError invalid(std::string text) { return StoreError::invalid(std::move(text)); }

// The result is a view into the caller's text, which must outlive it. A text of slashes alone
// becomes empty.
std::string_view strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Later steps split on "/" only, so backslashes have to be turned before any name is compared.
std::string slashes(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// Empty names and "." vanish, so "./src//lib.rs" gives "src" and "lib.rs". ".." is kept, so that
// callers can refuse it.
std::vector<std::string> split_names(std::string_view s) {
  std::vector<std::string> names;
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = s.find('/', i);
    if (j == std::string_view::npos) j = s.size();
    std::string_view name = s.substr(i, j - i);
    if (!name.empty() && name != ".") names.emplace_back(name);
    i = j + 1;
  }
  return names;
}

std::string join(const std::vector<std::string>& names, size_t from) {
  std::string out;
  for (size_t i = from; i < names.size(); ++i) {
    if (!out.empty()) out += '/';
    out += names[i];
  }
  return out;
}

// A letter and a colon are enough, so "C:x" counts as absolute even without a slash after it.
bool is_absolute(std::string_view p) {
  if (!p.empty() && p[0] == '/') return true;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  return p.size() >= 2 && alpha(p[0]) && p[1] == ':';
}

bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

// Whether `inner` (trailing "/" removed) is `outer` or lies under it; empty
// texts lie nowhere.
bool under(std::string_view outer, std::string_view inner) {
  // Both texts must come without a final slash: with outer "src/", the character tested after the
  // match would be the one past that slash, and "src/a" would fail.
  if (outer.empty() || outer.size() > inner.size()) return false;
  if (inner.substr(0, outer.size()) != outer) return false;
  // The match must end at a name boundary, or "src" would contain "srcx".
  return inner.size() == outer.size() || inner[outer.size()] == '/';
}

StoreResult<std::vector<Claim>> read_if_present(const store::TaskFile& file) {
  // Only a missing file means no claims; one that can't be examined is an
  // error, never a reason to write an empty list over it.
  if (!store::file_exists(file)) return std::vector<Claim>();
  return read_claims(file);
}

// Drops the oldest claims of `folder` (inferred ones first) down to the limit.
void evict(std::vector<Claim>& claims, const std::string& folder) {
  // Holds positions in `claims`, not copies, so sorting them for eviction leaves the order of the
  // list itself alone.
  std::vector<size_t> tree;
  for (size_t i = 0; i < claims.size(); ++i) {
    if (claims[i].folder == folder) tree.push_back(i);
  }
  if (tree.size() <= kMaxClaimsPerTree) return;
  // Puts the claims to drop first: inferred before explicit, then by age. Equal times keep their
  // file order, so the result is repeatable.
  std::stable_sort(tree.begin(), tree.end(), [&](size_t a, size_t b) {
    if (claims[a].inferred != claims[b].inferred) return claims[a].inferred;
    return claims[a].at < claims[b].at;
  });
  std::vector<bool> drop(claims.size(), false);
  // With 502 claims in the tree and a limit of 500, the first two sorted positions are dropped.
  for (size_t k = 0; k < tree.size() - kMaxClaimsPerTree; ++k) drop[tree[k]] = true;
  std::vector<Claim> kept;
  kept.reserve(claims.size());
  for (size_t i = 0; i < claims.size(); ++i) {
    if (!drop[i]) kept.push_back(std::move(claims[i]));
  }
  claims = std::move(kept);
}

}  // namespace

// Falls back to the folder as given when there is no usable last name, as with "/" or "/w/..".
std::string agent_name(std::string_view folder) {
  auto names = split_names(folder);
  if (names.empty() || names.back() == "..") return std::string(folder);
  return names.back();
}

bool path_within(std::string_view outer, std::string_view inner) {
  return under(strip_trailing_slashes(outer), strip_trailing_slashes(inner));
}

// Expects forward slashes. "//?/C:/work" splits into "?", "C:" and "work", and the marker is
// removed so that it equals "C:/work". Dropping "UNC" as well makes "//?/UNC/host/share" equal
// "//host/share".
std::vector<std::string> normalize_segments(std::string_view path) {
  auto names = split_names(path);
  if (path.substr(0, 4) == "//?/" && !names.empty() && names[0] == "?") {
    names.erase(names.begin());
    if (!names.empty() && names[0] == "UNC") names.erase(names.begin());
  }
  return names;
}

// Has to run before resolve_claim_path, which relies on its forward slashes. Trimming comes first,
// so a tab at either end is removed while one inside the path is refused.
StoreResult<std::string> check_path_text(std::string_view path) {
  std::string t = store::util::trimmed(path);
  if (t.empty()) return tl::unexpected(invalid(kEmptyPathText));
  if (store::util::chars(t) > kMaxPathChars) return tl::unexpected(invalid(path_limit_text()));
  for (size_t i = 0; i < t.size();) {
    // next_code_point moves `i` forward, which is why the loop has no step of its own. Decoding
    // whole code points catches U+0085, which takes two bytes in UTF-8.
    if (is_control(text::next_code_point(t, i))) return tl::unexpected(invalid(kControlText));
  }
  return slashes(t);
}

// Turns checked text into a path relative to the working tree's root. Relative input is placed
// below the scope's prefix; absolute input must lie in the scope's folder and loses that folder's
// names, without the prefix playing a part.
StoreResult<std::string> resolve_claim_path(std::string_view checked, const ClaimScope& scope) {
  std::string_view rest = checked;
  // The "//?/" marker holds a "?" itself, so it is set aside before the pattern test.
  if (rest.substr(0, 4) == "//?/") rest.remove_prefix(4);
  if (rest.find_first_of("*?") != std::string_view::npos) {
    return tl::unexpected(invalid(kPatternText));
  }
  std::string candidate;
  if (!is_absolute(checked)) {
    // The prefix hasn't been through check_path_text here, so its separators and outer slashes are
    // evened out first: "\web/app/" with "index.ts" gives "web/app/index.ts".
    std::string prefix = slashes(scope.prefix);
    std::string_view p = prefix;
    while (!p.empty() && p.front() == '/') p.remove_prefix(1);
    p = strip_trailing_slashes(p);
    candidate = p.empty() ? std::string(checked) : std::string(p) + "/" + std::string(checked);
  } else {
    auto root = normalize_segments(slashes(scope.folder));
    auto names = normalize_segments(checked);
    // Compares whole names, so "/work/treeX/a" isn't inside "/work/tree". Letter case counts, also
    // in a drive name, and an empty root contains nothing.
    bool inside = !root.empty() && names.size() >= root.size() &&
                  std::equal(root.begin(), root.end(), names.begin());
    if (!inside) return tl::unexpected(invalid(kOutsideText));
    candidate = join(names, root.size());
  }
  auto names = split_names(candidate);
  for (const auto& n : names) {
    // ".." is refused rather than resolved. "/work/tree/../x" passes the folder test above, so
    // this is what keeps it from naming something outside the tree.
    if (n == "..") return tl::unexpected(invalid(kDotDotText));
  }
  // No names left means the root of the tree. With a prefix, "." still names the prefix folder and
  // is accepted.
  if (names.empty()) return tl::unexpected(invalid(kWholeTreeText));
  std::string out = join(names, 0);
  // Counted again because the prefix can lengthen the path: 300 characters below a prefix of 300
  // make 601.
  if (store::util::chars(out) > kMaxPathChars) return tl::unexpected(invalid(path_limit_text()));
  return out;
}

// Stops at the first path that fails and returns its error, so callers get either the complete
// list, in input order with repeats, or nothing.
StoreResult<std::vector<std::string>> check_claim_paths(const std::vector<std::string>& paths,
                                                        const ClaimScope& scope) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    auto t = check_path_text(p);
    if (!t) return tl::unexpected(t.error());
    auto r = resolve_claim_path(*t, scope);
    if (!r) return tl::unexpected(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

// Releases follow the claim rules, so patterns and paths outside the tree are errors here too, not
// simply paths without a match.
StoreResult<std::vector<std::string>> check_release_paths(const std::vector<std::string>& paths,
                                                          const ClaimScope& scope) {
  auto r = check_claim_paths(paths, scope);
  if (!r) return r;
  for (auto& p : *r) p = std::string(strip_trailing_slashes(p));
  return r;
}

std::vector<Overlap> overlaps(const std::vector<Claim>& claims) {
  // The sorted maps give the promised order: repositories here, then the folder pair in `found`.
  std::map<std::string, std::vector<const Claim*>> groups;
  for (const auto& c : claims) groups[c.repo].push_back(&c);
  using Key = std::tuple<std::string, std::string, std::string>;
  std::map<Key, Overlap> found;
  for (const auto& [repo, group] : groups) {
    for (size_t i = 0; i < group.size(); ++i) {
      for (size_t j = i + 1; j < group.size(); ++j) {
        const Claim& a = *group[i];
        const Claim& b = *group[j];
        if (a.folder == b.folder) continue;
        std::string_view pa = strip_trailing_slashes(a.path), pb = strip_trailing_slashes(b.path);
        const std::string* path = nullptr;
        // Records the deeper of the two paths, the part both trees really share: "src" against
        // "src/a.rs" gives "src/a.rs". For equal paths the earlier claim's spelling is used.
        if (pa == pb || under(pb, pa)) {
          path = &a.path;
        } else if (under(pa, pb)) {
          path = &b.path;
        } else {
          continue;
        }
        // Ordering the two folders gives a pair one key, whichever of its claims comes first in
        // the list.
        bool a_low = a.folder < b.folder;
        const Claim& low = a_low ? a : b;
        const Claim& high = a_low ? b : a;
        // try_emplace finds the pair's existing entry or adds a blank one; only a blank one gets
        // its names filled in, so paths already collected stay.
        auto [it, fresh] = found.try_emplace(Key{repo, low.folder, high.folder});
        if (fresh) it->second = Overlap{repo, low.folder, high.folder, low.agent, high.agent, {}};
        it->second.paths.push_back(*path);
      }
    }
  }
  std::vector<Overlap> out;
  for (auto& [key, o] : found) {
    // Sorting without the final slash puts "src/b/" next to "src/b", which the loop below needs,
    // as it compares neighbours only. The stable sort lets the spelling found first survive.
    std::stable_sort(o.paths.begin(), o.paths.end(),
                     [](const std::string& x, const std::string& y) {
                       return strip_trailing_slashes(x) < strip_trailing_slashes(y);
                     });
    std::vector<std::string> unique;
    for (auto& p : o.paths) {
      if (!unique.empty() && strip_trailing_slashes(unique.back()) == strip_trailing_slashes(p)) {
        continue;
      }
      unique.push_back(std::move(p));
    }
    o.paths = std::move(unique);
    out.push_back(std::move(o));
  }
  return out;
}

// ordered_json writes keys in the order they are set, so these lines fix the field order in
// claims.json.
std::string claims_file_text(const std::vector<Claim>& claims) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& c : claims) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["path"] = c.path;
    o["intent"] = c.intent;
    o["repo"] = c.repo;
    o["folder"] = c.folder;
    o["agent"] = c.agent;
    o["connection"] =
        c.connection ? nlohmann::ordered_json(*c.connection) : nlohmann::ordered_json(nullptr);
    o["inferred"] = c.inferred;
    o["at"] = c.at;
    o["main"] = c.main;
    list.push_back(std::move(o));
  }
  return json::to_pretty(list);
}

// A missing file is an error here; callers that take it for an empty list go through
// read_if_present.
StoreResult<std::vector<Claim>> read_claims(const store::TaskFile& file) {
  auto bytes = store::read_whole(file);
  if (!bytes) return tl::unexpected(bytes.error());
  auto r = store::codec::parse_and_decode<std::vector<Claim>>(*bytes, store::codec::decode_claims);
  if (!r) return tl::unexpected(StoreError::corrupt(file.name + ": " + r.error()));
  return std::move(*r);
}

StoreResult<void> write_claims(const store::TaskFile& file, const std::vector<Claim>& claims) {
  std::string text;
  // An exception while the text is being built becomes an error result before the file is touched.
  try {
    text = claims_file_text(claims);
  } catch (const std::exception& e) {
    return tl::unexpected(StoreError::corrupt(e.what()));
  }
  return store::write_whole(file, text);
}

}  // namespace korvat::claims

namespace korvat::store {

// Checks all input first, then reads, changes and writes the list under the claims lock. An error
// at any step returns before a new list is written, so a call takes effect for all its paths or
// none.
StoreResult<std::vector<Overlap>> Store::claim(std::string_view connection,
                                               const std::vector<std::string>& paths,
                                               std::string_view intent) const {
  auto scope = claim_scope(connection);
  if (!scope) return tl::unexpected(scope.error());
  // Counted before trimming, so 500 characters and a final space are refused.
  if (util::chars(intent) > claims::kMaxIntent) {
    return tl::unexpected(StoreError::invalid(claims::intent_text()));
  }
  const std::string trimmed_intent = util::trimmed(intent);
  if (paths.empty() || paths.size() > claims::kMaxClaimPaths) {
    return tl::unexpected(StoreError::invalid(claims::claim_count_text()));
  }
  auto resolved = claims::check_claim_paths(paths, *scope);
  if (!resolved) return tl::unexpected(resolved.error());
  const int64_t at = clock_->now_millis();
  // The lock stays in scope until the return. Reading before taking it would let two sessions
  // start from the same list, and the later write would lose the other's claims.
  auto lock = take_lock(*this, "claims");
  if (!lock) return tl::unexpected(lock.error());
  auto list = claims::read_if_present(claims_path(*this));
  if (!list) return tl::unexpected(list.error());
  std::unordered_map<std::string, size_t> index;
  for (size_t i = 0; i < list->size(); ++i) {
    const Claim& c = (*list)[i];
    // Keys drop the final slash, as resolved paths have none; a stored "src/" is thus found by
    // "src". If the file holds a path twice, the later entry wins and is the one refreshed.
    if (c.folder == scope->folder) index[std::string(claims::strip_trailing_slashes(c.path))] = i;
  }
  const std::optional<std::string> conn(connection);
  for (const auto& path : *resolved) {
    auto it = index.find(path);
    if (it != index.end()) {
      // A refresh keeps the entry's place and stored path but takes over the rest from this call,
      // even an empty intent, and makes an inferred claim explicit.
      Claim& c = (*list)[it->second];
      c.intent = trimmed_intent;
      c.inferred = false;
      c.connection = conn;
      c.at = at;
      c.main = scope->main;
      continue;
    }
    list->push_back(Claim{path, trimmed_intent, scope->repo, scope->folder,
                          claims::agent_name(scope->folder), conn, false, at, scope->main});
    // Lets a path repeated within one call find the entry just added, so {"src", "src"} makes one
    // claim.
    index[path] = list->size() - 1;
  }
  // Runs before the overlaps are worked out, so a dropped claim isn't reported. It shifts
  // positions, so `index` must not be used after it.
  claims::evict(*list, scope->folder);
  std::vector<Overlap> mine;
  for (auto& o : claims::overlaps(*list)) {
    if (o.folder == scope->folder || o.other_folder == scope->folder) mine.push_back(std::move(o));
  }
  if (auto w = claims::write_claims(claims_path(*this), *list); !w)
    return tl::unexpected(w.error());
  return mine;
}

// No `paths` means every claim of the working tree, whichever session made it; an empty list
// matches nothing and releases none.
StoreResult<uint64_t> Store::release(std::string_view connection,
                                     const std::optional<std::vector<std::string>>& paths) const {
  if (paths && paths->size() > claims::kMaxReleasePaths) {
    return tl::unexpected(StoreError::invalid(claims::release_count_text()));
  }
  auto scope = claim_scope(connection);
  if (!scope) return tl::unexpected(scope.error());
  std::optional<std::vector<std::string>> resolved;
  if (paths) {
    auto r = claims::check_release_paths(*paths, *scope);
    if (!r) return tl::unexpected(r.error());
    resolved = std::move(*r);
  }
  auto lock = take_lock(*this, "claims");
  if (!lock) return tl::unexpected(lock.error());
  auto list = claims::read_if_present(claims_path(*this));
  if (!list) return tl::unexpected(list.error());
  auto matches = [&](const Claim& c) {
    if (c.folder != scope->folder) return false;
    if (!resolved) return true;
    std::string_view p = claims::strip_trailing_slashes(c.path);
    for (const auto& r : *resolved) {
      // A released path takes the claims below it along, but not those above: "src" removes
      // "src/a.rs", while "lib/a" leaves "lib".
      if (p == r || (p.size() > r.size() && p.substr(0, r.size()) == r && p[r.size()] == '/')) {
        return true;
      }
    }
    return false;
  };
  const size_t before = list->size();
  list->erase(std::remove_if(list->begin(), list->end(), matches), list->end());
  const uint64_t removed = before - list->size();
  // Without a match nothing is written, so a release never creates claims.json.
  if (removed == 0) return 0;
  if (auto w = claims::write_claims(claims_path(*this), *list); !w)
    return tl::unexpected(w.error());
  return removed;
}

// Takes no claims lock, so the result is a snapshot that another session may already be changing.
StoreResult<std::vector<Claim>> Store::list_claims() const {
  return claims::read_if_present(claims_path(*this));
}

}  // namespace korvat::store
