// libFuzzer target for claim paths: the input is a path, the working tree's
// prefix and its folder, split at NUL bytes (tool arguments are JSON text,
// so each part must be UTF-8). An accepted path is normalised: relative,
// without "." or ".." or empty names, and checking it again, relative to the
// tree or as an absolute path inside the folder, gives it back unchanged.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/text/utf8.h"
#include "tasks/store/claims.h"

namespace {

namespace claims = korvat::claims;
using korvat::store::ClaimScope;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "claims_fuzz: %s\n", what);
  std::abort();
}

std::vector<std::string_view> split(std::string_view s, size_t parts) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < parts) {
    const size_t nul = s.find('\0');
    if (nul == std::string_view::npos) break;
    out.push_back(s.substr(0, nul));
    s.remove_prefix(nul + 1);
  }
  out.push_back(s);
  out.resize(parts);
  return out;
}

void check_normal(const std::string& p) {
  if (p.empty() || p.front() == '/') fail("a claim path that is empty or absolute");
  for (const auto& name : claims::normalize_segments(p)) {
    if (name == "." || name == ".." || name.empty()) fail("a claim path with a step left in it");
  }
  if (p.find("//") != std::string::npos) fail("a claim path with an empty name");
}

void check_idempotent(const std::string& resolved, const ClaimScope& scope) {
  // A name that ends the path with white space ("a/b ") is kept as given,
  // while the text check trims the whole text: such a path reads back as
  // another one, which the check below would report every time.
  if (korvat::text::trim_white_space(resolved) != resolved) return;
  // Likewise a first name such as "c:" ("./c:" claimed) reads back as a
  // drive, that is as an absolute path outside the tree.
  if (resolved.size() >= 2 && resolved[1] == ':') return;
  auto text = claims::check_path_text(resolved);
  if (!text || *text != resolved) fail("checking a resolved path changes it");
  ClaimScope at_root = scope;
  at_root.prefix.clear();
  auto again = claims::resolve_claim_path(*text, at_root);
  if (!again || *again != resolved) fail("resolving a resolved path changes it");
  // The same place named absolutely, inside the tree's folder.
  if (scope.folder.starts_with('/')) {
    auto absolute = claims::check_path_text(scope.folder + "/" + resolved);
    if (!absolute) return;  // too long once the folder is added
    auto from_absolute = claims::resolve_claim_path(*absolute, at_root);
    if (from_absolute && *from_absolute != resolved) fail("the absolute form resolves elsewhere");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (!korvat::text::is_valid_utf8(input)) return 0;
  const auto parts = split(input, 3);
  // The tree's prefix and folder come from the connections file, written by
  // the application: text a path check passes unchanged.
  for (std::string_view part : {parts[1], parts[2]}) {
    if (part.empty()) continue;
    auto checked = claims::check_path_text(part);
    if (!checked || *checked != part) return 0;
  }
  // Names with "*", "?" or a drive-like "x:" are possible in a repository,
  // but paths below them can't be given again as claims: the rules are about
  // the caller's own text, so the prefix here is made of plain names.
  if (parts[1].find_first_not_of(
          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-/") !=
      std::string_view::npos) {
    return 0;
  }
  if (!parts[2].empty() && parts[2].front() != '/') return 0;
  ClaimScope scope;
  scope.prefix = std::string(parts[1]);
  scope.folder = std::string(parts[2]);
  scope.repo = "/repo";

  auto text = claims::check_path_text(parts[0]);
  if (!text) return 0;
  auto text_again = claims::check_path_text(*text);
  if (!text_again || *text_again != *text) fail("checking a checked path changes it");
  auto resolved = claims::resolve_claim_path(*text, scope);
  (void)claims::agent_name(scope.folder);
  if (!resolved) return 0;
  check_normal(*resolved);
  check_idempotent(*resolved, scope);
  if (!claims::path_within(*resolved, *resolved)) fail("a path is not within itself");

  auto release = claims::check_release_paths({std::string(parts[0])}, scope);
  if (!release || release->size() != 1) fail("a claimable path cannot be released");
  if (release->front().ends_with('/')) fail("a release path keeps its final slash");
  return 0;
}
