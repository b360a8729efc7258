// UTF-8 and the Unicode White_Space property.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvat::text {

struct Utf8Fault {
  size_t valid_up_to;  // bytes before the first fault
  size_t error_len;    // length of the ill-formed subpart; 0 when the input ends inside a sequence
};

// nullopt when the bytes are valid UTF-8.
std::optional<Utf8Fault> validate_utf8(std::string_view bytes);
inline bool is_valid_utf8(std::string_view bytes) { return !validate_utf8(bytes); }

// The length of the well-formed sequence starting at bytes[i] (1 for ASCII),
// or 0 when none starts there.
size_t utf8_sequence_length(std::string_view bytes, size_t i);

// Valid UTF-8, with one U+FFFD for each maximal ill-formed subpart.
std::string decode_lossy(std::string_view bytes);

// Decodes the code point starting at bytes[i] of valid UTF-8 and advances i.
char32_t next_code_point(std::string_view valid, size_t& i);
void append_utf8(std::string& out, char32_t cp);

size_t count_code_points(std::string_view valid);
// The longest prefix holding at most `max` code points.
std::string_view first_code_points(std::string_view valid, size_t max);
// The longest suffix holding at most `max` code points.
std::string_view last_code_points(std::string_view valid, size_t max);

// The 25 code points of the Unicode White_Space property.
bool is_white_space(char32_t cp);
std::string_view trim_white_space(std::string_view valid);
// True when the text is empty or only White_Space.
bool is_blank(std::string_view valid);

}  // namespace korvat::text
