#include "capsule/decrypt_transfo.h"

#include <openssl/evp.h>

#include "capsule/io_exception.h"
#include "kelv/common_protocol/updates.pb.h"
#include "utils/base64.h"

namespace kelv::pipeline {

namespace {
constexpr int iv_length = 32;
constexpr int pbkdf2_rounds = 1000;
constexpr std::size_t aes128_key_length = 16;

std::string derive_iv(const std::string& text, const std::string& salt) {
  std::string iv(iv_length, '\0');
  if (PKCS5_PBKDF2_HMAC(text.data(), static_cast<int>(text.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), pbkdf2_rounds, EVP_sha512(), iv_length,
                        reinterpret_cast<unsigned char*>(iv.data())) != 1) {
    throw capsule_exception("Failed hmac");
  }
  return iv;
}
}  // namespace

// The piece buffer starts empty: it is replaced by the first decrypted piece before anyone
// reads it.
decrypt_transfo::decrypt_transfo(const kelv::protocol::updates::Key& key,
                                 const std::string& iv_text,
                                 std::shared_ptr<buffered_stream> upstream)
    : buffered_stream(0), m_upstream(std::move(upstream)) {
  if (key.version() != 1) {
    throw capsule_exception("Unsupported key version");
  }
  if (iv_text.size() > INT_MAX || key.name().size() > INT_MAX) {
    throw capsule_exception("Failed hmac");
  }
  const std::string iv = derive_iv(iv_text, key.name());
  const auto decoded = utils::encoding::base64::Decode(key.key());
  if (!decoded.HasValue()) {
    throw capsule_exception(utils::encoding::base64::DecodeErrorMessage(decoded.GetError()));
  }
  const std::vector<std::uint8_t> bytes = decoded.Value();
  if (bytes.size() != aes128_key_length) {
    throw capsule_exception("Access key is not 16 bytes long");
  }
  m_decryptor.initialize(std::string(bytes.begin(), bytes.end()), iv, std::string());
}

bool decrypt_transfo::next() {
  if (!m_upstream->next()) {
    return false;
  }
  // The buffer of the previous piece is reused.
  m_decryptor.update(m_upstream->buffer(), m_buffer);
  return true;
}

}  // namespace kelv::pipeline
