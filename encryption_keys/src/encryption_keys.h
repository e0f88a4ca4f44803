#pragma once
// The public keys built into the program, by key namespace: "common_core", "nimbrel" and
// "pilvex" (this suite), each with a current key and the next key meant to follow it.
//
// Each key is the PEM text of an RSA SubjectPublicKeyInfo with LF line endings: 451 bytes in 9
// lines for the 2048-bit keys of "common_core" and "pilvex", 800 bytes in 14 lines for the
// 4096-bit key of "nimbrel". The texts come from the build's key set (a development set made in
// the build tree unless one is given at configure time); no private key is part of the program.
// Constant data: any thread, nothing throws except on exhausted memory.

#include <cstdint>
#include <string>

namespace kelv::encryption_keys {

class EncryptionKeys {
 public:
  // The current key text of the namespace; "" for any other text (the comparison is exact and
  // case-sensitive).
  static std::string get_current_public(const std::string& key_namespace);
  // The same for the next key.
  static std::string get_next_public(const std::string& key_namespace);
};

// The key texts, not NUL-terminated: only the bytes the length counts belong to the text.
#define KELV_ENCRYPTION_KEY_NAMESPACE(name)          \
  namespace name {                                   \
  extern const unsigned char current_public_pem[];   \
  extern const std::uint32_t current_public_pem_len; \
  extern const unsigned char next_public_pem[];      \
  extern const std::uint32_t next_public_pem_len;    \
  }
KELV_ENCRYPTION_KEY_NAMESPACE(common_core)
KELV_ENCRYPTION_KEY_NAMESPACE(nimbrel)
KELV_ENCRYPTION_KEY_NAMESPACE(pilvex)
#undef KELV_ENCRYPTION_KEY_NAMESPACE

}  // namespace kelv::encryption_keys
