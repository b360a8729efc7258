#pragma once

#include <string>
#include <string_view>

#include "core/sys/error.h"

namespace korvat::crypto {

std::string sha256(std::string_view data);      // 32 raw bytes
std::string sha256_hex(std::string_view data);  // 64 lower-case hex digits
sys::IoResult<std::string> sha256_file_hex(const std::string& path);

std::string hmac_sha256(std::string_view key, std::string_view data);      // 32 raw bytes
std::string hmac_sha256_hex(std::string_view key, std::string_view data);  // 64 hex digits

// Cryptographically random bytes.
std::string random_bytes(size_t n);

}  // namespace korvat::crypto
