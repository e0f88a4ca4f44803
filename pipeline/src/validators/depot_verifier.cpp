/*
 * Checks RSA signatures over the SHA-256 digest of a capsule file. Both public checks end in one
 * private routine, which takes a ready digest or hashes the file itself, then gives the digest to
 * OpenSSL as the message to verify. The parsed key is the only state kept between calls, and it
 * has to be set before a check can succeed. Failures become a log line plus false or an empty
 * string, and OpenSSL's per-thread error queue is cleared once a step has used it, so later code
 * does not meet old errors.
 */
#include "validators/depot_verifier.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <utility>
#include <vector>

#include "compat/core/openssl_handles.h"
#include "compat/core/unique_fd.h"
#include "log/log.h"
#include "utils/string.h"
#include "validators/detail/sha256_stream.h"

namespace kelv::pipeline {

namespace {

// Bounds the memory of a digest whatever the file's size: a 2.5 MiB file takes two full reads, one
// half-full read and a last one that returns 0.
constexpr std::size_t read_piece = 1024 * 1024;

// The key of the first "PUBLIC KEY" block of the text when it is an RSA key; null otherwise.
// Reading the block by its label keeps PKCS#1 blocks and certificates out.
compat::openssl::pkey_ptr read_rsa_public_key(const std::string& pem) {
  compat::openssl::bio_ptr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  unsigned char* der = nullptr;
  long length = 0;
  // Blocks with another label are skipped until one matches, so a certificate placed before the
  // key does no harm. On success `der` is allocated by OpenSSL and has to be freed here.
  if (PEM_bytes_read_bio(&der, &length, nullptr, PEM_STRING_PUBLIC, bio.get(), nullptr, nullptr) !=
      1) {
    return nullptr;
  }
  // d2i_PUBKEY moves the pointer it is given past the bytes it parsed, so it gets a copy; `der`
  // must still hold the start for OPENSSL_free.
  const unsigned char* cursor = der;
  compat::openssl::pkey_ptr key(d2i_PUBKEY(nullptr, &cursor, length));
  OPENSSL_free(der);
  // A "PUBLIC KEY" block can also carry other key types, such as EC, which parse well and are
  // turned away only here.
  if (!key || EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) return nullptr;
  return key;
}

}  // namespace

depot_verifier_rsa::depot_verifier_rsa() = default;
depot_verifier_rsa::~depot_verifier_rsa() = default;

bool depot_verifier_rsa::set_public_key(const std::string& pem) {
  compat::openssl::pkey_ptr key = read_rsa_public_key(pem);
  ERR_clear_error();
  if (!key) {
    KELV_LOG_ERROR("Failed to read RSA public key from BIO.");
    return false;
  }
  m_public_key = std::move(key);
  return true;
}

bool depot_verifier_rsa::verify_depot(const std::string& path, const std::string& signature) {
  return verify(path, nullptr, signature);
}

bool depot_verifier_rsa::verify_digest(const std::string& path, const std::string& digest,
                                       const std::string& signature) {
  return verify(path, &digest, signature);
}

bool depot_verifier_rsa::verify(const std::string& path, const std::string* known_digest,
                                const std::string& signature) {
  if (!m_public_key || signature.empty()) {
    KELV_LOG_ERROR("Invalid public key or empty signature provided for verification.");
    return false;
  }
  KELV_LOG_INFO("Verifying depot capsule: %s", path.c_str());
  compat::openssl::md_ctx_ptr context(EVP_MD_CTX_new());
  // No key context is asked for and no padding is set, so RSA stays at its default, PKCS#1 v1.5.
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr,
                                       m_public_key.get()) != 1) {
    ERR_clear_error();
    KELV_LOG_ERROR("Failed to initialize DigestVerify()");
    return false;
  }
  const std::string digest = known_digest ? *known_digest : calc_digest(path);
  KELV_LOG_INFO("Computed digest of depot capsule: %s", utils::string::ToHexString(digest).c_str());
  if (EVP_DigestVerifyUpdate(context.get(), digest.data(), digest.size()) != 1) {
    ERR_clear_error();
    KELV_LOG_ERROR("Failed to update DigestVerify()");
    return false;
  }
  // The result is 1 for a match, 0 for a mismatch and possibly negative for other errors, so it
  // must be compared with 1; used as a truth value, a negative code would pass.
  const int verified = EVP_DigestVerifyFinal(
      context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size());
  ERR_clear_error();
  if (verified != 1) {
    KELV_LOG_ERROR("Digest verification failed. Signature does not match.");
    return false;
  }
  KELV_LOG_INFO("Signature successfully verified for depot capsule.");
  return true;
}

std::string depot_verifier_rsa::calc_digest(const std::string& path) {
  try {
    detail::sha256_stream digest;
    KELV_LOG_TRACE("Calc Digest: Initialized with code: %i", digest.init_code());
    compat::unique_fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    bool read_whole = static_cast<bool>(file);
    std::vector<char> buffer(file ? read_piece : 0);
    while (read_whole) {
      const ssize_t count = ::read(file.get(), buffer.data(), buffer.size());
      // A signal can interrupt the read before it delivers a byte; the same read is then simply
      // repeated.
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) {
        // Zero is the end of the file and keeps the digest; an error drops what was hashed so far,
        // so no digest of a partial file gets out.
        read_whole = count == 0;
        break;
      }
      digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(count)));
    }
    if (!read_whole) {
      KELV_LOG_ERROR("depot_verifier_rsa::calc_digest: File '%s' is empty or error while reading!",
                     path.c_str());
      return {};
    }
    int final_code = 0;
    std::string result = digest.finish(&final_code);
    KELV_LOG_TRACE("Calc Digest: Final_ex with code: %i", final_code);
    return result;
  } catch (const std::exception& error) {
    KELV_LOG_ERROR("Error computing digest for file %s: %s", path.c_str(), error.what());
    return {};
  }
}

}  // namespace kelv::pipeline
