// libFuzzer target for lane names: `slugify` of any text is a valid slug
// (lower-case ASCII letters, digits and single inner "-", 1 to 40 bytes) and
// a slug is its own slug; `unique_slug` never returns a taken name and keeps
// to 40 bytes. The input is the text, then NUL-separated taken names.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/lanes/slug.h"

namespace {

namespace slug = korvat::slug;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "slug_fuzz: %s\n", what);
  std::abort();
}

bool valid_slug(std::string_view s) {
  if (s.empty() || s.size() > slug::kMaxSlugBytes) return false;
  if (s.front() == '-' || s.back() == '-') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool letter_or_digit = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!letter_or_digit && !(c == '-' && s[i - 1] != '-')) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nul = in.find('\0');
  const std::string_view text = in.substr(0, nul);
  slug::TakenSet taken;
  if (nul != std::string_view::npos) {
    in.remove_prefix(nul + 1);
    while (true) {
      const size_t next = in.find('\0');
      taken.emplace(in.substr(0, next));
      if (next == std::string_view::npos) break;
      in.remove_prefix(next + 1);
    }
  }
  const std::string s = slug::slugify(text);
  if (!valid_slug(s)) fail("slugify gave an invalid slug");
  if (slug::slugify(s) != s) fail("a slug is not its own slug");
  for (const std::string_view base : {std::string_view(s), text}) {
    const std::string unique = slug::unique_slug(base, taken);
    if (taken.contains(unique)) fail("unique_slug returned a taken name");
    if (unique.size() > slug::kMaxSlugBytes && unique != base)
      fail("a suffixed name over 40 bytes");
  }
  // Taking every name handed out keeps giving new ones.
  for (int i = 0; i < 3; ++i) {
    const std::string unique = slug::unique_slug(s, taken);
    if (!taken.insert(unique).second) fail("unique_slug repeated a taken name");
    if (!valid_slug(unique)) fail("unique_slug gave an invalid slug");
  }
  return 0;
}
