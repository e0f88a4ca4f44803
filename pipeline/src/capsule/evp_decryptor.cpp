/*
 * Decrypts one AES-128-GCM message piece by piece through an OpenSSL context. A call to
 * initialize() sets up the context and stores the tag; the update() forms then share one decrypt
 * routine, and final_update() compares the tag at the end. The cipher state runs on from piece to
 * piece, so pieces must come in message order. Plaintext is handed out before the tag is checked,
 * so a caller must discard it when final_update() throws.
 */
#include "capsule/evp_decryptor.h"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>

#include "capsule/io_exception.h"
#include "compat/core/openssl_handles.h"
#include "utils/string.h"

namespace kelv::pipeline {

namespace {
constexpr std::size_t key_length = 16;
// EVP_DecryptUpdate counts in int: larger inputs go through in slices.
constexpr std::size_t max_slice = std::size_t{1} << 30;
}  // namespace

// Holds the OpenSSL state so that the header needs none of its types. A null context means not
// ready: decrypt() and final_update() throw on it before calling the cipher.
class evp_decryptor::impl {
 public:
  kelv::compat::openssl::cipher_ctx_ptr context;
  std::string key;
  std::string iv;
  std::string tag;

  void decrypt(const unsigned char* in, std::size_t size, unsigned char* out) {
    if (!context) {
      throw evp_exception("Failed to update decryption!");
    }
    std::size_t done = 0;
    while (done < size) {
      // The cast is exact because a slice is at most 2^30, below INT_MAX. An input of 2.5 GiB
      // takes three passes: 1 GiB, 1 GiB and 0.5 GiB. An empty input takes none.
      const int slice = static_cast<int>(std::min(size - done, max_slice));
      int produced = 0;
      // GCM gives one byte out for each byte in, so any other count is a failure; one offset can
      // therefore serve both buffers.
      if (EVP_DecryptUpdate(context.get(), out + done, &produced, in + done, slice) != 1 ||
          produced != slice) {
        throw evp_exception("Failed to update decryption!");
      }
      done += static_cast<std::size_t>(slice);
    }
  }
};

evp_decryptor::evp_decryptor() : m_impl(std::make_unique<impl>()) {}
evp_decryptor::~evp_decryptor() = default;

void evp_decryptor::initialize(const std::string& key, const std::string& iv,
                               const std::string& tag) {
  m_impl->key = key;
  m_impl->iv = iv;
  m_impl->tag = tag;
  m_impl->context.reset(EVP_CIPHER_CTX_new());
  EVP_CIPHER_CTX* context = m_impl->context.get();
  if (context == nullptr) {
    throw evp_exception("Failed to allocate cipher context!");
  }
  // The cipher is chosen first, without key or IV, because the IV length has to be set before the
  // IV is read. Otherwise GCM would assume its default of 12 bytes.
  if (EVP_DecryptInit_ex(context, EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1) {
    throw evp_exception("Failed to initialize AES_GCM module.");
  }
  if (iv.size() > INT_MAX || EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_IVLEN,
                                                 static_cast<int>(iv.size()), nullptr) != 1) {
    throw evp_exception("Failed to set IV length.");
  }
  // The cipher reads exactly 16 key bytes, whatever the string holds.
  if (key.size() != key_length ||
      EVP_DecryptInit_ex(context, nullptr, nullptr,
                         reinterpret_cast<const unsigned char*>(m_impl->key.data()),
                         reinterpret_cast<const unsigned char*>(m_impl->iv.data())) != 1) {
    // Without a context, a later update() or final_update() throws instead of running on a cipher
    // that has no key.
    m_impl->context.reset();
    throw evp_exception("Failed to set KEY and IV.");
  }
}

void evp_decryptor::initialize_from_hex(const std::string& key, const std::string& iv,
                                        const std::string& tag) {
  // All three texts are decoded before initialize() runs, so one that the decoder refuses leaves
  // the earlier context and tag in place. A valid key is 32 hex digits.
  initialize(utils::string::DecodeHex(key), utils::string::DecodeHex(iv),
             utils::string::DecodeHex(tag));
}

std::string evp_decryptor::update(const std::string& cipher) {
  std::string plain(cipher.size(), '\0');
  m_impl->decrypt(reinterpret_cast<const unsigned char*>(cipher.data()), cipher.size(),
                  reinterpret_cast<unsigned char*>(plain.data()));
  return plain;
}

std::vector<std::uint8_t> evp_decryptor::update(const std::vector<std::uint8_t>& cipher) {
  std::vector<std::uint8_t> plain;
  update(cipher, plain);
  return plain;
}

void evp_decryptor::update(const std::vector<std::uint8_t>& cipher,
                           std::vector<std::uint8_t>& plain) {
  plain.resize(cipher.size());
  m_impl->decrypt(cipher.data(), cipher.size(), plain.data());
}

std::string evp_decryptor::final_update() {
  EVP_CIPHER_CTX* context = m_impl->context.get();
  std::string& tag = m_impl->tag;
  // The expected tag must be set before the final call, which does the comparison. An empty one is
  // refused here, so no message finishes without a check.
  if (context == nullptr || tag.empty() || tag.size() > INT_MAX ||
      EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()),
                          tag.data()) != 1) {
    throw evp_exception("Failed to set mac during decryption!");
  }
  std::string rest(EVP_MAX_BLOCK_LENGTH, '\0');
  int produced = 0;
  if (EVP_DecryptFinal_ex(context, reinterpret_cast<unsigned char*>(rest.data()), &produced) != 1) {
    throw evp_exception("Failed to verify decrypted data!");
  }
  rest.resize(static_cast<std::size_t>(produced));
  return rest;
}

}  // namespace kelv::pipeline
