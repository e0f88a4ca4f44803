// kelv-fdesetup: answers "status" as the Mac's disk-encryption tool does.

#include <cstdio>
#include <cstring>

#include "compat/fdesetup/fdesetup.h"

// The count must be exactly 2, so arguments after "status" are refused too. An unencrypted root
// still exits 0, since only the text differs.
int main(int argc, char** argv) {
  if (argc != 2 || std::strcmp(argv[1], "status") != 0) {
    std::fputs("Usage: fdesetup status\n", stderr);
    return 1;
  }
  std::fputs(kelv::compat::fdesetup::root_on_encrypted_mapping() ? "FileVault is On.\n"
                                                                 : "FileVault is Off.\n",
             stdout);
  return 0;
}
