// Sets OpenSSL up as a program's main does ("init"), or with the configuration file loaded
// ("config"), then prints what the tests look at, one "name=value" a line.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>

#include <cstring>
#include <string>

#include "compat/utilkit/openssl_init.h"

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "init";
  if (mode == "init") {
    kelv::compat::utilkit::OpenSSLInit init;
  } else if (OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) != 1) {
    return 3;
  }
  const char* dir = getenv("OPENSSLDIR");
  printf("own=%s\n", dir ? dir : "(unset)");
  fflush(stdout);
  if (FILE* env = popen("env", "r")) {
    char line[4096];
    while (fgets(line, sizeof line, env)) {
      if (std::strncmp(line, "OPENSSLDIR=", 11) == 0) printf("child:%s", line);
    }
    pclose(env);
  }
  printf("secure_heap=%d\n", CRYPTO_secure_malloc_initialized());
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  printf("sha256=%d\n", md != nullptr);
  EVP_MD_free(md);
  return 0;
}
