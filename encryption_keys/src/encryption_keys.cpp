/*
 * Looks a namespace up in a fixed table of built-in keys and returns a copy of its current or next
 * text. Both getters walk the same rows and differ only in the columns they read; a name without a
 * row gives an empty string.
 */
#include "encryption_keys/src/encryption_keys.h"

namespace kelv::encryption_keys {
namespace {

// Holds the addresses of the lengths because their values are defined elsewhere; addresses alone
// let the table be filled without code running at startup.
struct key_texts {
  const char* name;
  const unsigned char* current;
  const std::uint32_t* current_len;
  const unsigned char* next;
  const std::uint32_t* next_len;
};

const key_texts kNamespaces[] = {
    {"common_core", common_core::current_public_pem, &common_core::current_public_pem_len,
     common_core::next_public_pem, &common_core::next_public_pem_len},
    {"nimbrel", nimbrel::current_public_pem, &nimbrel::current_public_pem_len,
     nimbrel::next_public_pem, &nimbrel::next_public_pem_len},
    {"pilvex", pilvex::current_public_pem, &pilvex::current_public_pem_len, pilvex::next_public_pem,
     &pilvex::next_public_pem_len},
};

std::string text(const unsigned char* bytes, std::uint32_t length) {
  return std::string(reinterpret_cast<const char*>(bytes), length);
}

}  // namespace

std::string EncryptionKeys::get_current_public(const std::string& key_namespace) {
  for (const auto& keys : kNamespaces) {
    if (key_namespace == keys.name) return text(keys.current, *keys.current_len);
  }
  return {};
}

std::string EncryptionKeys::get_next_public(const std::string& key_namespace) {
  for (const auto& keys : kNamespaces) {
    if (key_namespace == keys.name) return text(keys.next, *keys.next_len);
  }
  return {};
}

}  // namespace kelv::encryption_keys
