/*
 * Computes hex digests of strings, byte ranges and files through OpenSSL, and a short
 * non-cryptographic hash for text. The digest functions share one closing step and return an empty
 * string when a step they check fails, so callers must test for that. The text hash has no failure
 * result.
 */
#include "digest/crypto.h"

#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <memory>

#include "compat/core/openssl_handles.h"
#include "compat/core/random_hex.h"

namespace kelv::util::crypto {
namespace {

using MdContext = kelv::compat::openssl::md_ctx_ptr;

// unique_ptr calls this only for a non-null file, so a failed open never reaches fclose, and every
// return path closes an opened one.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

std::string to_hex(const unsigned char* bytes, size_t size) {
  return kelv::compat::hex_text(bytes, size);
}

std::string finish(EVP_MD_CTX* context) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // OpenSSL sets the size to the real digest length, 32 for SHA-256 and 16 for MD5, so only the
  // filled part of the buffer is converted.
  if (EVP_DigestFinal_ex(context, digest, &size) != 1) return {};
  return to_hex(digest, size);
}

std::string digest_of(const EVP_MD* type, const void* data, size_t size) {
  MdContext context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), type, nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), data, size) != 1) {
    return {};
  }
  return finish(context.get());
}

}  // namespace

std::string sha256FromFile(std::string path) {
  MdContext context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return {};
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rbe"));
  if (!file) return {};
  // A larger stdio buffer keeps the number of read calls low; the digest is fed in 2 KiB blocks.
  std::setvbuf(file.get(), nullptr, _IOFBF, 1 << 16);
  unsigned char block[2048];
  for (;;) {
    const size_t got = std::fread(block, 1, sizeof block, file.get());
    if (got == 0) break;
    if (EVP_DigestUpdate(context.get(), block, got) != 1) return {};
  }
  return finish(context.get());
}

std::string sha256(const std::string& text) {
  return digest_of(EVP_sha256(), text.data(), text.size());
}

std::string md5(std::string_view bytes) { return digest_of(EVP_md5(), bytes.data(), bytes.size()); }

// Multiplies by 33 and XORs in each byte, wrapping modulo 2^64. Empty text keeps the seed 5381 and
// gives "1505"; "a" gives 177573 XOR 97 = 177604, or "2b5c4".
std::string to_hash(const std::string& text) {
  uint64_t hash = 5381;
  for (const char c : text) {
    // Bytes 0x80-0xFF enter as negative numbers, widened with their sign.
    hash = (hash * 33) ^ static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(c)));
  }
  // The all-ones value is folded onto "0", the same text a hash of zero gets.
  if (hash == UINT64_MAX) return "0";
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text_form;
  // The test comes last so that zero still yields one digit. Digits are put in front, lowest four
  // bits first, and the result has no leading zeros, so its length varies from 1 to 16.
  do {
    text_form.insert(text_form.begin(), kDigits[hash & 0x0F]);
    hash >>= 4;
  } while (hash != 0);
  return text_form;
}

}  // namespace kelv::util::crypto
