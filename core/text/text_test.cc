/*
 * Checks the text helpers against fixed tables of inputs and results, written as raw bytes where
 * the encoding matters. The UTF-8 tests cover faults, replacement, cutting by code point and white
 * space. The base64 tests pair round trips with exact encodings and with inputs that must be
 * refused. No test shares state with another.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/text/ascii.h"
#include "core/text/base64.h"
#include "core/text/hex.h"
#include "core/text/utf8.h"

namespace korvat::text {
namespace {

// `up_to` counts the valid bytes before the fault and `len` the bytes at fault. A `len` of 0 with
// `valid` false means the input ended inside a sequence that more bytes could have completed.
TEST(Utf8, ValidateReportsFirstFault) {
  struct Case {
    std::string in;
    bool valid;
    size_t up_to, len;
  } cases[] = {
      {"", true, 0, 0},
      {"plain ascii", true, 0, 0},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true, 0, 0},
      {"a\x80", false, 1, 1},
      {"ab\xC3", false, 2, 0},  // ends inside a sequence
      {"\xE2\x82", false, 0, 0},
      {"\xED\xA0\x80", false, 0, 1},      // surrogate
      {"\xC0\xAF", false, 0, 1},          // overlong
      {"\xF4\x90\x80\x80", false, 0, 1},  // above U+10FFFF
      {"x\xE2\x28\xA1", false, 1, 1},
      {"\xF0\x9F\x98\x41", false, 0, 3},
  };
  for (const auto& c : cases) {
    auto f = validate_utf8(c.in);
    EXPECT_EQ(!f.has_value(), c.valid) << c.in;
    if (f) {
      EXPECT_EQ(f->valid_up_to, c.up_to) << c.in;
      EXPECT_EQ(f->error_len, c.len) << c.in;
    }
  }
}

TEST(Utf8, LossyDecodeReplacesEachMaximalSubpart) {
  // U+FFFD, the replacement character, in UTF-8.
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"ok", "ok"},
      {"a\x80"
       "b",
       "a" + R + "b"},
      {"\xF0\x9F\x98\x41", R + "A"},  // one replacement for the 3-byte prefix
      {"\xE2\x28\xA1", R + "(" + R},
      {"\xED\xA0\x80", R + R + R},  // surrogates: each byte on its own
      {"x\xF0\x9F", "x" + R},       // truncated at the end
      {"\xC3\xA9\xFF", "\xC3\xA9" + R},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_lossy(c.in), c.out) << c.in;
}

TEST(Utf8, CountsAndCutsOnCodePoints) {
  // Four code points of 1, 2, 4 and 1 bytes, so a cut that counted bytes would give different
  // results.
  std::string s = "a\xC3\xA9\xF0\x9F\x98\x80z";
  EXPECT_EQ(count_code_points(s), 4u);
  EXPECT_EQ(first_code_points(s, 2), "a\xC3\xA9");
  EXPECT_EQ(first_code_points(s, 3), "a\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(first_code_points(s, 10), s);
  EXPECT_EQ(first_code_points(s, 0), "");
  EXPECT_EQ(last_code_points(s, 2), "\xF0\x9F\x98\x80z");
  EXPECT_EQ(last_code_points(s, 3), "\xC3\xA9\xF0\x9F\x98\x80z");
  EXPECT_EQ(last_code_points(s, 10), s);
  EXPECT_EQ(last_code_points(s, 0), "");
}

TEST(Utf8, WhiteSpaceIsTheUnicodeProperty) {
  const char32_t ws[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                         0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                         0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t c : ws) EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<uint32_t>(c);
  // None of these has the White_Space property, though several are invisible or separate text.
  for (char32_t c : {U'a', U'\u200B', U'\uFEFF', U'\u180E', U'\x1C', U'\0'}) {
    EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<uint32_t>(c);
  }
  // An ideographic space goes from the front, a no-break space and a newline from the end; the
  // inner space stays. The zero-width spaces below are kept.
  EXPECT_EQ(trim_white_space("\xE3\x80\x80 hi there\xC2\xA0\n"), "hi there");
  EXPECT_EQ(trim_white_space("\xE2\x80\x8Bzw\xE2\x80\x8B"), "\xE2\x80\x8Bzw\xE2\x80\x8B");
  EXPECT_TRUE(is_blank(" \t\xE2\x80\xA8"));
  EXPECT_FALSE(is_blank(" x "));
}

TEST(Base64, RoundTripsAndRefusesNonCanonicalInput) {
  // The last string is given its length, since its leading zero byte would otherwise end it.
  for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba",
                                                       "foobar", std::string("\0\xff\x10", 3)}) {
    auto enc = base64_encode(s);
    EXPECT_EQ(base64_decode(enc), s);
    EXPECT_EQ(base64url_decode(base64url_encode(s)), s);
  }
  EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
  // The tails leave remainders of 0, 1, 2 and 0 bytes, and the text already in `line` must
  // survive.
  for (const char* tail : {"", "f", "fo", "foo"}) {
    std::string line = "x=";
    base64_append(line, tail);
    EXPECT_EQ(line, "x=" + base64_encode(tail)) << tail;
  }
  std::string every_byte;
  // 7 is odd, so each run of 256 bytes holds every value once; i / 256 shifts the next run by one.
  for (int i = 0; i < 3 * 256; ++i) every_byte.push_back(static_cast<char>(i * 7 + i / 256));
  // Lengths 768, 767 and 766 leave 0, 2 and 1 bytes after the full groups.
  for (size_t cut : {every_byte.size(), every_byte.size() - 1, every_byte.size() - 2}) {
    std::string s = every_byte.substr(0, cut);
    EXPECT_EQ(base64_decode(base64_encode(s)), s) << cut;
    EXPECT_EQ(base64url_decode(base64url_encode(s)), s) << cut;
  }
  // These bits split into 62, 63, 62, 63, the two values where the alphabets differ.
  EXPECT_EQ(base64_encode("\xfb\xff\xbf"), "+/+/");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
  // Covers lengths that are no multiple of four, '=' in the wrong place, a space, URL symbols and
  // non-zero spare bits, as in "Zh==", where h is 33 and its low four bits are 0001.
  for (const char* bad : {"Zm8", "Zm9=", "Zg=", "Zm8==", "Z===", "Zm 8=", "Zm8=Zm8=", "-_8=",
                          "Zh==", "====", "Zm9vYg"}) {
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
  }
  // Here padding and the standard symbols are refused, and a lone symbol holds too few bits for a
  // byte.
  for (const char* bad : {"Zm8=", "+/8", "Zh", "Z"})
    EXPECT_FALSE(base64url_decode(bad).has_value()) << bad;
}

// The explicit length keeps the leading zero byte, which must still give two digits.
TEST(Hex, LowerCase) { EXPECT_EQ(to_hex(std::string("\x00\xAB\x7f", 3)), "00ab7f"); }

}  // namespace
}  // namespace korvat::text

namespace korvat::text {
namespace {

TEST(Ascii, FoldsOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lower("Content-Length: ÉA"), "content-length: Éa");
  EXPECT_TRUE(ascii_iequal("PelMora", "pelmora"));
  EXPECT_FALSE(ascii_iequal("pelmora", "pelmor"));
  // The second bytes differ only by 0x20, just as 'A' and 'a' do, so folding by that bit alone
  // would wrongly match them.
  EXPECT_FALSE(ascii_iequal("\xC3\x89", "\xC3\xA9"));  // É and é stay apart
}

}  // namespace
}  // namespace korvat::text
