/*
 * Wraps an OpenSSL digest context so that start, feed and finish each turn a failing result code
 * into an exception.
 */
#include "validators/detail/sha256_stream.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace kelv::pipeline::detail {

sha256_stream::sha256_stream() : m_ctx(EVP_MD_CTX_new()) {
  if (!m_ctx) throw std::runtime_error("Cannot allocate a SHA-256 digest context");
  // The code is stored before it is tested, but a failing one throws, so init_code() gives 1 on
  // every object that was constructed.
  m_init_code = EVP_DigestInit_ex(m_ctx.get(), EVP_sha256(), nullptr);
  if (m_init_code != 1) throw std::runtime_error("Cannot start a SHA-256 digest");
}

sha256_stream::~sha256_stream() = default;

void sha256_stream::update(std::string_view bytes) {
  if (EVP_DigestUpdate(m_ctx.get(), bytes.data(), bytes.size()) != 1) {
    throw std::runtime_error("Cannot update a SHA-256 digest");
  }
}

std::string sha256_stream::finish(int* final_code) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const int code = EVP_DigestFinal_ex(m_ctx.get(), digest, &length);
  // Handed out before the throw, so the caller's variable holds the failing code too.
  if (final_code) *final_code = code;
  if (code != 1) throw std::runtime_error("Cannot finish a SHA-256 digest");
  return std::string(reinterpret_cast<const char*>(digest), length);
}

}  // namespace kelv::pipeline::detail
