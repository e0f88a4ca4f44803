/*
 * Prepares OpenSSL for the whole process in its constructor: library initialisation, random seed,
 * secure heap, then the environment. A failure of the first two throws and leaves the later steps
 * undone, while a secure heap problem is only logged.
 */
#include "compat/utilkit/openssl_init.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <stdlib.h>

#include <string>

#include "compat/utilkit/exception.h"
#include "log/log.h"

namespace kelv::compat::utilkit {
namespace {

// Asking for twice the required minimum lets a short read pass as long as it yields 512 bytes.
constexpr long kSeedBytes = 1024;
constexpr int kMinimumSeedBytes = 512;
constexpr std::size_t kSecureHeapBytes = 1048576;
constexpr std::size_t kSecureHeapMinimumBlock = 16;

}  // namespace

OpenSSLInit::OpenSSLInit() {
  constexpr std::uint64_t crypto_options =
      OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_LOAD_CRYPTO_STRINGS |
      OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS;
  if (OPENSSL_init_crypto(crypto_options, nullptr) != 1 ||
      OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_LOAD_SSL_STRINGS, nullptr) != 1) {
    throw Exception("OpenSSL could not be initialised");
  }
  const int seeded = RAND_load_file("/dev/urandom", kSeedBytes);
  // RAND_load_file reports an error as a negative number, which also falls below the minimum and
  // throws.
  if (seeded < kMinimumSeedBytes) {
    throw Exception("Random generator seeded with " + std::to_string(seeded) +
                    " bytes of /dev/urandom, fewer than " + std::to_string(kMinimumSeedBytes));
  }
  // 1 means the heap is ready, 2 that it works but is not locked in memory; anything else means
  // there is no heap.
  switch (CRYPTO_secure_malloc_init(kSecureHeapBytes, kSecureHeapMinimumBlock)) {
    case 1:
      break;
    case 2:
      KELV_LOG_INFO("OpenSSL secure heap is not locked in memory\n");
      break;
    default:
      KELV_LOG_ERROR("OpenSSL secure heap could not be set up\n");
      break;
  }
  ::setenv("OPENSSLDIR", "", 1);
}

OpenSSLInit::~OpenSSLInit() = default;

}  // namespace kelv::compat::utilkit
