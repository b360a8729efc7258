// ASCII-only case handling, for names that protocols define as ASCII
// (HTTP header names, git config keys, program names).
#pragma once

#include <string>
#include <string_view>

namespace korvat::text {

std::string ascii_lower(std::string_view s);
bool ascii_iequal(std::string_view a, std::string_view b);

}  // namespace korvat::text
