#pragma once
// AES-128-GCM decryption over OpenSSL's EVP interface.
//
//   evp_decryptor d;
//   d.initialize(key, iv, tag);        // 16 key bytes; any non-empty IV length
//   auto plain = d.update(cipher);     // as many bytes as went in; call as often as needed
//   d.final_update();                  // checks the tag: only now is the plaintext authenticated
//
// Every failure throws evp_exception (initialize_from_hex: the hex decoder's std::runtime_error
// first). initialize() may be called again; it replaces the cipher context. One thread.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kelv::pipeline {

class evp_decryptor {
 public:
  evp_decryptor();
  ~evp_decryptor();
  evp_decryptor(const evp_decryptor&) = delete;
  evp_decryptor& operator=(const evp_decryptor&) = delete;

  // Byte strings. A key that is not 16 bytes long is refused with "Failed to set KEY and IV.".
  void initialize(const std::string& key, const std::string& iv, const std::string& tag);
  // The same three as hexadecimal text.
  void initialize_from_hex(const std::string& key, const std::string& iv, const std::string& tag);

  std::string update(const std::string& cipher);
  std::vector<std::uint8_t> update(const std::vector<std::uint8_t>& cipher);
  // The same into `plain`, resized to the cipher's length: a buffer passed again and again keeps
  // its memory and is not cleared first.
  void update(const std::vector<std::uint8_t>& cipher, std::vector<std::uint8_t>& plain);

  // Hands the stored tag to the cipher and finishes; the remaining plaintext (empty for GCM).
  std::string final_update();

 private:
  class impl;
  std::unique_ptr<impl> m_impl;
};

}  // namespace kelv::pipeline
