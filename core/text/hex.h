#pragma once

#include <string>
#include <string_view>

namespace korvat::text {

// Two lower-case hexadecimal digits per byte.
std::string to_hex(std::string_view bytes);

}  // namespace korvat::text
