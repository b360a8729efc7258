// Lane names: the short ASCII name (slug) a lane's folder and branch carry,
// made from free text such as a task title.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>

namespace korvat::slug {

inline constexpr size_t kMaxSlugBytes = 40;
// The slug of a text that holds no ASCII letter or digit.
inline constexpr std::string_view kFallbackSlug = "session";

using TakenSet = std::unordered_set<std::string>;

// Lower-case ASCII letters, digits and single inner "-", at most 40 bytes.
// Accented Latin letters are spelled with plain ones; every other character
// separates words. Invalid UTF-8 is read lossily. Never fails.
std::string slugify(std::string_view text);

// `slug` itself when it is free, else the first free "<stem>-<n>" for
// n = 2, 3, ..., each at most 40 bytes with no "-" left dangling at the
// joint. Cuts respect UTF-8 character boundaries.
std::string unique_slug(std::string_view slug, const TakenSet& taken);

}  // namespace korvat::slug
