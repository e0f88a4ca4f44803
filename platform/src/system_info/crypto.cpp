/*
 * Forwards each digest call unchanged to kelv::util::crypto, so callers of either get the same
 * result for the same input.
 */
#include "system_info/crypto.h"

#include "digest/crypto.h"

namespace kelv::platform::crypto {

std::string Sha256FromFile(const std::string& path) {
  return kelv::util::crypto::sha256FromFile(path);
}

std::string Sha256(const std::string& text) { return kelv::util::crypto::sha256(text); }

std::string ToHash(const std::string& text) { return kelv::util::crypto::to_hash(text); }

}  // namespace kelv::platform::crypto
