// Unicode forms used by the path checks and the listing sort, from ICU with
// the root locale (never the process locale).
#pragma once

#include <string>
#include <string_view>

namespace korvat::files {

// The input must be valid UTF-8.
std::string nfc(std::string_view valid);
std::string nfkc(std::string_view valid);
// Full lower-case mapping (one code point may become several).
std::string lower(std::string_view valid);

}  // namespace korvat::files
