#include "compat/core/openssl_handles.h"

#include <gtest/gtest.h>

namespace {

namespace ossl = kelv::compat::openssl;

// Each handle frees what it holds: the address-sanitizer tree's leak check fails this test when a
// deleter frees too little (a stack without its certificates) and crashes it when one frees twice.
TEST(OpenSslHandles, FreeEverythingTheyOwn) {
  ossl::bio_ptr bio(BIO_new(BIO_s_mem()));
  ASSERT_TRUE(bio);
  EXPECT_EQ(BIO_write(bio.get(), "data", 4), 4);
  EXPECT_TRUE(ossl::cms_ptr(CMS_ContentInfo_new()));

  ossl::x509_stack_ptr stack(sk_X509_new_null());
  ASSERT_TRUE(stack);
  for (int i = 0; i < 3; ++i) {
    ossl::x509_ptr certificate(X509_new());
    ASSERT_TRUE(certificate);
    ASSERT_GT(sk_X509_push(stack.get(), certificate.get()), 0);
    certificate.release();  // the stack owns it now
  }
  ossl::x509_store_ptr store(X509_STORE_new());
  ossl::x509_store_ctx_ptr store_context(X509_STORE_CTX_new());
  EXPECT_TRUE(store && store_context);

  ossl::pkey_ctx_ptr key_context(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
  ossl::pkey_ptr key(EVP_PKEY_new());
  EXPECT_TRUE(key_context && key);

  ossl::md_ptr sha256(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  ossl::md_ctx_ptr digest(EVP_MD_CTX_new());
  ASSERT_TRUE(sha256 && digest);
  EXPECT_EQ(EVP_DigestInit_ex(digest.get(), sha256.get(), nullptr), 1);

  ossl::cipher_ptr aes(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
  ossl::cipher_ctx_ptr cipher(EVP_CIPHER_CTX_new());
  EXPECT_TRUE(aes && cipher);

  ossl::kdf_ptr pbkdf2(EVP_KDF_fetch(nullptr, "PBKDF2", nullptr));
  ASSERT_TRUE(pbkdf2);
  EXPECT_TRUE(ossl::kdf_ctx_ptr(EVP_KDF_CTX_new(pbkdf2.get())));
}

}  // namespace
