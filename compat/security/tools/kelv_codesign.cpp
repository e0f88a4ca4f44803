// kelv-codesign --cert C --key K [--chain I] PATH
//
// Signs a file ("PATH.sig") or a bundle (its code directory under Contents/_CodeSignature/) with
// the certificate C and key K (PEM), carrying the intermediates of I. For fixtures and the demo.

#include <cstdio>
#include <cstring>
#include <string>

#include "compat/security/static_code.h"

int main(int argc, char** argv) {
  std::string cert, key, chain, path;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    bool ok = true;
    if (arg == "--cert") {
      ok = value(cert);
    } else if (arg == "--key") {
      ok = value(key);
    } else if (arg == "--chain") {
      ok = value(chain);
    } else if (path.empty() && !arg.empty() && arg[0] != '-') {
      path = arg;
    } else {
      ok = false;
    }
    if (!ok) {
      path.clear();
      break;
    }
  }
  if (cert.empty() || key.empty() || path.empty()) {
    std::fprintf(stderr, "usage: kelv-codesign --cert C --key K [--chain I] PATH\n");
    return 2;
  }
  std::string error = kelv::compat::security::sign_path(path, cert, key, chain);
  if (!error.empty()) {
    std::fprintf(stderr, "kelv-codesign: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
