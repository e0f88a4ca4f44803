#pragma once
// Owning pointers for the OpenSSL objects the suite creates: each frees its object with the
// matching OpenSSL call when it goes out of scope.
//
//   kelv::compat::openssl::bio_ptr bio(BIO_new_mem_buf(data, size));
//   kelv::compat::openssl::x509_ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
//   if (!cert) ...
//
// Only objects the caller owns go in here: never a pointer OpenSSL lends (the "get0" calls, the
// certificates inside a stack). An x509_stack_ptr frees the stack and every certificate in it
// (sk_X509_pop_free), so it must own them, as CMS_get1_certs hands them out. The pointers are as
// thread-safe as the objects they hold. Callers link OpenSSL's libcrypto themselves.

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>

#include "compat/core/free_with.h"

namespace kelv::compat::openssl {

using compat::free_with;

struct x509_stack_free {
  void operator()(STACK_OF(X509) * stack) const { sk_X509_pop_free(stack, X509_free); }
};

using bio_ptr = std::unique_ptr<BIO, free_with<BIO_free>>;
using cms_ptr = std::unique_ptr<CMS_ContentInfo, free_with<CMS_ContentInfo_free>>;

using x509_ptr = std::unique_ptr<X509, free_with<X509_free>>;
using x509_store_ptr = std::unique_ptr<X509_STORE, free_with<X509_STORE_free>>;
using x509_store_ctx_ptr = std::unique_ptr<X509_STORE_CTX, free_with<X509_STORE_CTX_free>>;
using x509_stack_ptr = std::unique_ptr<STACK_OF(X509), x509_stack_free>;

using pkey_ptr = std::unique_ptr<EVP_PKEY, free_with<EVP_PKEY_free>>;
using pkey_ctx_ptr = std::unique_ptr<EVP_PKEY_CTX, free_with<EVP_PKEY_CTX_free>>;

using md_ptr = std::unique_ptr<EVP_MD, free_with<EVP_MD_free>>;
using md_ctx_ptr = std::unique_ptr<EVP_MD_CTX, free_with<EVP_MD_CTX_free>>;

using cipher_ptr = std::unique_ptr<EVP_CIPHER, free_with<EVP_CIPHER_free>>;
using cipher_ctx_ptr = std::unique_ptr<EVP_CIPHER_CTX, free_with<EVP_CIPHER_CTX_free>>;

using kdf_ptr = std::unique_ptr<EVP_KDF, free_with<EVP_KDF_free>>;
using kdf_ctx_ptr = std::unique_ptr<EVP_KDF_CTX, free_with<EVP_KDF_CTX_free>>;

}  // namespace kelv::compat::openssl
