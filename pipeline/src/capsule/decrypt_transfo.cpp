#include "capsule/decrypt_transfo.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <iterator>

#include "capsule/io_exception.h"
#include "compat/core/openssl_handles.h"
#include "kelv/common_protocol/updates.pb.h"
#include "utils/base64.h"

namespace kelv::pipeline {

namespace {
constexpr int iv_length = 32;
constexpr int pbkdf2_rounds = 1000;
constexpr std::size_t aes128_key_length = 16;

constexpr std::size_t sha512_block = 128;
constexpr std::size_t sha512_length = 64;
static_assert(iv_length <= static_cast<int>(sha512_length), "one PBKDF2 block gives the vector");

// PBKDF2 with HMAC-SHA512, as PKCS5_PBKDF2_HMAC computes it, for the one block the vector takes.
// The HMAC's inner and outer states after their key blocks are made once and copied for each
// round: the generic function sets up and frees an HMAC for every round, which costs more than
// the round's two SHA-512 blocks, and a capsule derives one vector for each of its files.
std::string derive_iv(const std::string& text, const std::string& salt) {
  const EVP_MD* sha512 = EVP_sha512();
  const compat::openssl::md_ctx_ptr inner(EVP_MD_CTX_new());
  const compat::openssl::md_ctx_ptr outer(EVP_MD_CTX_new());
  const compat::openssl::md_ctx_ptr round(EVP_MD_CTX_new());
  const auto fail = [] { throw capsule_exception("Failed hmac"); };
  if (!sha512 || !inner || !outer || !round) fail();

  unsigned char key[sha512_block] = {};
  unsigned int length = 0;
  if (text.size() > sha512_block) {
    if (EVP_Digest(text.data(), text.size(), key, &length, sha512, nullptr) != 1) fail();
  } else {
    std::copy(text.begin(), text.end(), key);
  }
  unsigned char inner_pad[sha512_block];
  unsigned char outer_pad[sha512_block];
  for (std::size_t i = 0; i < sha512_block; ++i) {
    inner_pad[i] = key[i] ^ 0x36;
    outer_pad[i] = key[i] ^ 0x5c;
  }
  OPENSSL_cleanse(key, sizeof key);
  if (EVP_DigestInit_ex(inner.get(), sha512, nullptr) != 1 ||
      EVP_DigestUpdate(inner.get(), inner_pad, sizeof inner_pad) != 1 ||
      EVP_DigestInit_ex(outer.get(), sha512, nullptr) != 1 ||
      EVP_DigestUpdate(outer.get(), outer_pad, sizeof outer_pad) != 1) {
    fail();
  }
  OPENSSL_cleanse(inner_pad, sizeof inner_pad);
  OPENSSL_cleanse(outer_pad, sizeof outer_pad);

  unsigned char u[sha512_length];
  unsigned char t[sha512_length];
  const unsigned char first_block[4] = {0, 0, 0, 1};
  // U1 = HMAC(text, salt || INT(1)), Ui = HMAC(text, Ui-1); the block is their XOR.
  const auto hmac = [&](const unsigned char* data, std::size_t size, const unsigned char* more,
                        std::size_t more_size) {
    if (EVP_MD_CTX_copy_ex(round.get(), inner.get()) != 1 ||
        EVP_DigestUpdate(round.get(), data, size) != 1 ||
        (more_size != 0 && EVP_DigestUpdate(round.get(), more, more_size) != 1) ||
        EVP_DigestFinal_ex(round.get(), u, &length) != 1 ||
        EVP_MD_CTX_copy_ex(round.get(), outer.get()) != 1 ||
        EVP_DigestUpdate(round.get(), u, sizeof u) != 1 ||
        EVP_DigestFinal_ex(round.get(), u, &length) != 1) {
      fail();
    }
  };
  hmac(reinterpret_cast<const unsigned char*>(salt.data()), salt.size(), first_block,
       sizeof first_block);
  std::copy(std::begin(u), std::end(u), t);
  for (int at = 1; at < pbkdf2_rounds; ++at) {
    hmac(u, sizeof u, nullptr, 0);
    for (std::size_t i = 0; i < sha512_length; ++i) t[i] ^= u[i];
  }
  std::string iv(reinterpret_cast<const char*>(t), static_cast<std::size_t>(iv_length));
  OPENSSL_cleanse(t, sizeof t);
  OPENSSL_cleanse(u, sizeof u);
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
