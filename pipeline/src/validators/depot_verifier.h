#pragma once
// RSA signature check of a depot capsule file.
//
// A depot signature is RSASSA-PKCS1-v1_5 with SHA-256 over the 32-byte SHA-256 digest of the
// capsule file, so it covers SHA-256(SHA-256(file)); a signature over the file's bytes themselves
// does not verify.
//
//   kelv::pipeline::depot_verifier_rsa verifier;
//   if (verifier.set_public_key(pem) && verifier.verify_depot(path, raw_signature)) ...
//
// Nothing here throws: every failure is logged and answered with false or an empty digest. The
// file is opened once per digest, without following a symbolic link, and read in pieces; the
// caller keeps it where no other user can swap it between this check and its use (the private
// temporary folder or the depot cache). A verifier holds one key and is used by one thread at a
// time.

#include <string>

#include "compat/core/openssl_handles.h"

namespace kelv::pipeline {

class depot_verifier_rsa {
 public:
  // A verifier without key: every verification fails until set_public_key succeeds.
  depot_verifier_rsa();
  ~depot_verifier_rsa();
  depot_verifier_rsa(const depot_verifier_rsa&) = delete;
  depot_verifier_rsa& operator=(const depot_verifier_rsa&) = delete;

  // Takes the RSA public key of a PEM "PUBLIC KEY" (SubjectPublicKeyInfo) block. False, with the
  // previous key kept, for anything else: a certificate, a PKCS#1 "RSA PUBLIC KEY" block, a key of
  // another type, garbage.
  bool set_public_key(const std::string& pem);

  // Whether `signature` (raw bytes) signs the SHA-256 digest of the file at `path`.
  bool verify_depot(const std::string& path, const std::string& signature);

  // The same against a digest already computed with calc_digest; `path` only names the file in the
  // log. Lets a caller try several signatures while reading the file once.
  bool verify_digest(const std::string& path, const std::string& digest,
                     const std::string& signature);

  // The 32-byte SHA-256 digest of the file; empty when it cannot be opened or read to its end.
  static std::string calc_digest(const std::string& path);

 private:
  // Checks `signature` against `known_digest`, or against the file's digest when that is null.
  bool verify(const std::string& path, const std::string* known_digest,
              const std::string& signature);

  compat::openssl::pkey_ptr m_public_key;
};

}  // namespace kelv::pipeline
