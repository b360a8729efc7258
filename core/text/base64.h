// Strict base64: RFC 4648 alphabets, canonical padding, zero trailing bits.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvat::text {

std::string base64_encode(std::string_view bytes);  // standard alphabet, "=" padding
// Appends the standard encoding of `bytes` to `out`.
void base64_append(std::string& out, std::string_view bytes);
// nullopt unless the input is canonical standard base64 with padding.
std::optional<std::string> base64_decode(std::string_view text);

std::string base64url_encode(std::string_view bytes);  // URL alphabet, no padding
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace korvat::text
