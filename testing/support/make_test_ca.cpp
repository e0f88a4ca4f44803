// kelv_make_test_ca <folder>: makes the test authority that ctest shares with every test of a run
// (support/test_ca.h) into <folder>: the root, the intermediate, the TLS server certificate and the
// code-signing leaves that many test programs ask for by the same name and common name.
#include <cstdio>
#include <exception>

#include "support/test_ca.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  try {
    kelv::testing::test_ca ca;
    ca.server();
    ca.leaf("installer", "Kelv Installer Signer");
    ca.leaf("stranger", "Kelv Other Signer");
    ca.share(argv[1]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
    return 1;
  }
  return 0;
}
