/*
 * Computes SHA-256 digests and HMACs through OpenSSL and draws random bytes from it. The base
 * functions return raw bytes in a std::string, and the hex variants pass those through
 * text::to_hex. Files are hashed in chunks, so memory use doesn't grow with file size; their I/O
 * errors come back as values, while a failed random draw throws.
 */
#include "core/crypto/sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <stdexcept>

#include "core/sys/fd.h"
#include "core/text/hex.h"

namespace korvat::crypto {

std::string sha256(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
  // The explicit length matters because a raw digest may contain zero bytes; SHA-256 sets it to
  // 32, which becomes 64 hex digits.
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string sha256_hex(std::string_view data) { return text::to_hex(sha256(data)); }

// Open and read failures both return the errno of the failing call. A directory, for example,
// opens read-only but fails at the first read.
sys::IoResult<std::string> sha256_file_hex(const std::string& path) {
  sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return tl::unexpected(sys::IoError::last());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so the digest state is unchanged
      // and the read can be repeated.
      if (errno == EINTR) continue;
      return tl::unexpected(sys::IoError::last());
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(n));
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), out, &len);
  return text::to_hex(std::string_view(reinterpret_cast<char*>(out), len));
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // HMAC() refuses a null key pointer even with length 0.
  static const unsigned char kEmpty = 0;
  const void* k = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
  HMAC(EVP_sha256(), k, static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string hmac_sha256_hex(std::string_view key, std::string_view data) {
  return text::to_hex(hmac_sha256(key, data));
}

std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  // Zero bytes asked for gives an empty string without calling OpenSSL. On failure it throws, so a
  // caller never receives the zero-filled buffer as if it were random.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    throw std::runtime_error("no random bytes");
  }
  return out;
}

}  // namespace korvat::crypto
