/*
 * Writes files to a scratch folder, reads them back with read_file and checks the kind, content,
 * hash and flags. Many cases sit on a limit: the 5, 10 and 20 MiB sizes, a character split by the
 * cap, a name that is all extension. Expected hashes are worked out apart from the read, from the
 * written bytes for fully hashed files and from stat for those identified by size and time. The
 * hex preview and the time conversion are also called directly with literal values.
 */
#include "core/files/read.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/crypto/sha256.h"
#include "core/files/test_fixture.h"
#include "core/text/base64.h"

namespace korvat::files {
namespace {

using testing::Scratch;

// Rebuilds the size-and-time hash from the file on disk, so the file must not change between the
// read and this call.
std::string meta(const Scratch& s, const std::string& rel) {
  struct stat st;
  ::stat((s / rel).c_str(), &st);
  return "meta:" + std::to_string(st.st_size) + ":" + std::to_string(mtime_millis(st));
}

TEST(ReadFile, SmallFilesByKind) {
  Scratch s;
  struct Case {
    std::string name, bytes;
    ContentKind kind;
    std::optional<std::string> text;
  };
  // The length of 6 keeps the zero bytes, which would otherwise end the string early.
  std::string utf16("\xFF\xFEh\0i\0", 6);
  // The only dot in ".png" is its first character, so it has no extension, and "jpe" is not in the
  // image table: both are judged by their bytes.
  std::vector<Case> cases = {
      {"empty.txt", "", ContentKind::Text, ""},
      {"bom.txt", "\xEF\xBB\xBF", ContentKind::Text, ""},
      {"bom2.txt", "\xEF\xBB\xBFhi\n", ContentKind::Text, "hi\n"},
      {"plain.md", "a\r\nb\n", ContentKind::Text, "a\r\nb\n"},
      {"utf16.txt", utf16, ContentKind::Binary, std::nullopt},
      {"latin1.txt", "caf\xE9\n", ContentKind::Binary, std::nullopt},
      {"cut.txt", "ab\xE2\x82", ContentKind::Binary, std::nullopt},  // whole file read: binary
      {".png", "not an image", ContentKind::Text, "not an image"},
      {"x.jpe", "jpe", ContentKind::Text, "jpe"},
  };
  for (const auto& c : cases) {
    s.file(c.name, c.bytes);
    auto r = read_file(s / c.name);
    ASSERT_TRUE(r) << c.name << ": " << r.error().display();
    EXPECT_EQ(r->kind, c.kind) << c.name;
    EXPECT_EQ(r->text, c.text) << c.name;
    // The hash covers the stored bytes, byte-order mark included: for bom2.txt the text has 3
    // bytes but 6 are hashed.
    EXPECT_EQ(r->hash, crypto::sha256_hex(c.bytes)) << c.name;
    EXPECT_EQ(r->size, c.bytes.size());
    EXPECT_FALSE(r->truncated);
    EXPECT_FALSE(r->large);
    EXPECT_TRUE(r->writable);
    EXPECT_FALSE(r->data_url);
    EXPECT_EQ(r->hex.has_value(), c.kind == ContentKind::Binary) << c.name;
  }
}

TEST(ReadFile, HexPreviewOfBinaryData) {
  EXPECT_EQ(hex_preview(""), "");
  EXPECT_EQ(hex_preview(std::string("AB\0", 3)),
            "00000000  41 42 00                                          |AB.|\n");
  std::string bytes;
  // Seventeen bytes spill one onto a second line, whose offset is hexadecimal 10 and whose missing
  // bytes are padded to keep the text column aligned.
  for (int i = 0; i < 17; ++i) bytes += static_cast<char>(0x30 + i);
  EXPECT_EQ(hex_preview(bytes),
            "00000000  30 31 32 33 34 35 36 37  38 39 3a 3b 3c 3d 3e 3f  |0123456789:;<=>?|\n"
            "00000010  40                                                |@|\n");

  Scratch s;
  std::string utf16;
  for (int i = 0; i < 300; ++i) utf16 += std::string("a\0", 2);
  s.file("u16.txt", utf16);
  auto r = read_file(s / "u16.txt").value();
  EXPECT_EQ(r.kind, ContentKind::Binary);
  EXPECT_EQ(r.hex, hex_preview(utf16.substr(0, 256)));
  // The file has 600 bytes, but the preview takes 256, which makes 16 lines of 16.
  EXPECT_EQ(std::count(r.hex->begin(), r.hex->end(), '\n'), 16);
}

TEST(ReadFile, ImagesAsDataUrlsUpToTenMiB) {
  Scratch s;
  std::string png = "\x89PNG\r\n\x1a\n" + std::string(2 << 20, 'p');
  // The upper-case extension is lowered before the lookup. The kind comes from the name alone, so
  // the filler bytes needn't form a real picture.
  s.file("pic.PNG", png);
  auto r = read_file(s / "pic.PNG").value();
  EXPECT_EQ(r.kind, ContentKind::Image);
  EXPECT_EQ(r.data_url, "data:image/png;base64," + text::base64_encode(png));
  EXPECT_EQ(r.hash, crypto::sha256_hex(png));
  EXPECT_FALSE(r.text);
  EXPECT_FALSE(r.hex);

  s.file("exact.gif", std::string(kTenMiB, 'g'));
  EXPECT_TRUE(read_file(s / "exact.gif").value().data_url);

  // One byte over the limit keeps the image kind but skips reading the content, so there is no
  // data URL and the hash falls back to size and time.
  s.file("big.webp", std::string(kTenMiB + 1, 'w'));
  auto big = read_file(s / "big.webp").value();
  EXPECT_EQ(big.kind, ContentKind::Image);
  EXPECT_FALSE(big.data_url);
  EXPECT_TRUE(big.large);
  EXPECT_EQ(big.hash, meta(s, "big.webp"));
}

TEST(ReadFile, FiveMiBBoundaryAndTwentyMiBCap) {
  Scratch s;
  std::string five(kFiveMiB, 'a');
  s.file("five.txt", five);
  auto r = read_file(s / "five.txt").value();
  EXPECT_EQ(r.hash, crypto::sha256_hex(five));
  EXPECT_FALSE(r.large);
  EXPECT_FALSE(r.truncated);

  // One byte past 5 MiB switches the hash to size and time and raises the read cap to 20 MiB, so
  // the text is still whole.
  s.file("five1.txt", five + "b");
  r = read_file(s / "five1.txt").value();
  EXPECT_TRUE(r.large);
  EXPECT_EQ(r.hash, meta(s, "five1.txt"));
  EXPECT_EQ(r.text->size(), kFiveMiB + 1);
  EXPECT_FALSE(r.truncated);

  // 30 MiB of lines: cut after the last line feed within the first 20 MiB.
  std::string line = std::string(99, 'x') + "\n";
  std::string big;
  while (big.size() < 30 * (1 << 20)) big += line;
  s.file("big.log", big);
  r = read_file(s / "big.log").value();
  EXPECT_EQ(r.kind, ContentKind::Text);
  EXPECT_TRUE(r.truncated);
  EXPECT_TRUE(r.large);
  // The cap is 20971520 bytes and a line is 100, so the last full line ends at 20971500 and the 20
  // bytes after it are dropped.
  size_t expect_len = big.rfind('\n', kTwentyMiB - 1) + 1;
  EXPECT_EQ(r.text->size(), expect_len);
  EXPECT_EQ(r.text->back(), '\n');
  EXPECT_EQ(r.size, big.size());
}

TEST(ReadFile, CapInsideACharacterStaysText) {
  Scratch s;
  // Two-byte characters placed so the 20 MiB cap splits one; no line feeds,
  // so the text stays whole up to the cut character.
  std::string big = "a" + std::string();
  while (big.size() < kTwentyMiB + 10) big += "\xC3\xA9";
  s.file("accents.txt", big);
  auto r = read_file(s / "accents.txt").value();
  EXPECT_EQ(r.kind, ContentKind::Text);
  EXPECT_TRUE(r.truncated);
  // After the single "a", each character starts at an odd offset. The last byte read, at 20971519,
  // is the first half of one, and only that byte is dropped.
  EXPECT_EQ(r.text->size(), kTwentyMiB - 1);
}

TEST(ReadFile, Refusals) {
  Scratch s;
  s.dir("d");
  EXPECT_EQ(read_file(s / "missing").error().kind, FilesError::Kind::NotFound);
  auto folder = read_file(s / "d").error();
  EXPECT_EQ(folder.display(), "That's a folder");
  ASSERT_EQ(::mkfifo((s / "pipe").c_str(), 0644), 0);
  auto pipe = read_file(s / "pipe");  // must not hang waiting for a writer
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error().display(), "That isn't a regular file");
  // Root bypasses permission bits, so these refusals can't be seen when running as root.
  if (::geteuid() != 0) {
    s.file("secret", "x");
    ::chmod((s / "secret").c_str(), 0200);
    // The first lookup needs no read permission on the file, so the error comes from the later
    // open and is an Io error, not NotFound.
    auto e = read_file(s / "secret").error();
    EXPECT_EQ(e.kind, FilesError::Kind::Io);
    EXPECT_EQ(io_kind_text(e.io), "permission denied");
    s.file("ro.txt", "x");
    ::chmod((s / "ro.txt").c_str(), 0444);
    auto ro = read_file(s / "ro.txt").value();
    EXPECT_FALSE(ro.writable);
    EXPECT_EQ(ro.text, "x");
  }
}

TEST(ReadFile, TimesInMilliseconds) {
  // The part below a millisecond is cut off, not rounded: 1000 + 999 gives 1999.
  EXPECT_EQ(mtime_millis(1, 999999999), 1999);
  EXPECT_EQ(mtime_millis(-1, 0), 0);
  EXPECT_EQ(mtime_millis(5, 1000000000), 0);
  // Multiplying by 1000 would overflow, so the result stops at the largest value.
  EXPECT_EQ(mtime_millis(INT64_MAX, 0), INT64_MAX);
}

}  // namespace
}  // namespace korvat::files
