/*
 * Pins digests and keyed hashes to fixed hex strings, and checks the file hash against the
 * in-memory one. Random bytes have no expected value, so only their length and their difference
 * between calls are tested.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "core/crypto/sha256.h"
#include "core/text/hex.h"

namespace korvat::crypto {
namespace {

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, OfAFileMatchesOfItsBytes) {
  std::string path = "/tmp/kvt-sha-" + std::to_string(::getpid());
  // Larger than the 65,536-byte read buffer, so hashing the file takes several updates: three full
  // buffers make 196,608 bytes and 3,392 remain.
  std::string data(200000, 'x');
  // The temporary stream closes at the end of this statement, which flushes the data before the
  // file is hashed.
  std::ofstream(path, std::ios::binary) << data;
  EXPECT_EQ(sha256_file_hex(path).value(), sha256_hex(data));
  ::unlink(path.c_str());
  auto missing = sha256_file_hex(path);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");
}

// RFC 4231 test cases 1, 2 and 6 (a key longer than the block), plus an empty key.
TEST(Hmac, KnownVectors) {
  EXPECT_EQ(hmac_sha256_hex(std::string(20, '\x0b'), "Hi There"),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(hmac_sha256_hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(hmac_sha256_hex(std::string(131, '\xaa'),
                            "Test Using Larger Than Block-Size Key - Hash Key First"),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  EXPECT_EQ(hmac_sha256_hex("", ""),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(Random, GivesFreshBytes) {
  EXPECT_EQ(random_bytes(16).size(), 16u);
  // Two equal draws of 128 random bits are too unlikely to make this flaky.
  EXPECT_NE(random_bytes(16), random_bytes(16));
}

}  // namespace
}  // namespace korvat::crypto
