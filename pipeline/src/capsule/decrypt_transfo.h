#pragma once
// The decryption stage of a capsule record: AES-128-GCM with an access key, the initialisation
// vector derived from the record's text ("header-sha", "file-sha" or an entry's "sha") by
// PBKDF2-HMAC-SHA-512 (salt: the key's name, 1000 rounds, 32 bytes).
//
// A capsule record carries no tag: the stage decrypts and never authenticates; the capsule's
// digest and signatures vouch for it. Every piece of the record goes through one cipher context,
// so the chunking does not matter.
//
// The constructor throws capsule_exception ("Unsupported key version", "Failed hmac", the Base64
// decoder's text, "Access key is not 16 bytes long") or evp_exception; next() throws what the
// upstream or the cipher throws. One thread.

#include <memory>
#include <string>

#include "capsule/buffered_stream.h"
#include "capsule/evp_decryptor.h"

namespace kelv::protocol::updates {
class Key;
}

namespace kelv::pipeline {

class decrypt_transfo : public buffered_stream {
 public:
  decrypt_transfo(const kelv::protocol::updates::Key& key, const std::string& iv_text,
                  std::shared_ptr<buffered_stream> upstream);

  bool next() override;

 private:
  evp_decryptor m_decryptor;
  std::shared_ptr<buffered_stream> m_upstream;
};

}  // namespace kelv::pipeline
