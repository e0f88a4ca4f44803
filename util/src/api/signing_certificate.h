#pragma once
// The leaf signing certificate of a file, as an OpenSSL certificate. Internal to the checks of
// code_signature.h; tests use it directly.

#include <cstdint>
#include <string>
#include <vector>

#include "compat/core/openssl_handles.h"

namespace kelv::api {

using X509Ptr = kelv::compat::openssl::x509_ptr;

// Parses DER bytes. Throws kelv::compat::utilkit::Exception: code 22 for empty bytes, the OpenSSL
// error text for bytes that do not parse.
X509Ptr ParseCertificate(const std::vector<std::uint8_t>& der);

// The leaf certificate of the file's valid signature; null, with an error record, when the file
// is not validly signed. Lets the errors of ParseCertificate through.
X509Ptr CheckFileSignatureAndReturnSigningCertificate(const std::string& path);

}  // namespace kelv::api
