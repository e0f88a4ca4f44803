#pragma once
// The leaf signing certificate of a file, as an OpenSSL certificate. Internal to the checks of
// code_signature.h; tests use it directly.

#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kelv::api {

struct X509Deleter {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

// Parses DER bytes. Throws kelv::compat::utilkit::Exception: code 22 for empty bytes, the OpenSSL
// error text for bytes that do not parse.
X509Ptr ParseCertificate(const std::vector<std::uint8_t>& der);

// The leaf certificate of the file's valid signature; null, with an error record, when the file
// is not validly signed. Lets the errors of ParseCertificate through.
X509Ptr CheckFileSignatureAndReturnSigningCertificate(const std::string& path);

}  // namespace kelv::api
