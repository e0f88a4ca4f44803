// A child process for the validator and cache tests, where a test needs a fresh process: its
// peak memory, a file-size limit, or a kill in the middle of a copy.
//
//   validators_driver digest FILE
//       Prints the file's SHA-256 digest in hex and the process's peak RSS in KiB, one per line.
//   validators_driver add FOLDER HASH [FILE_SIZE_LIMIT]
//       Adds standard input to a cache over FOLDER under HASH, with the file-size limit set (and
//       SIGXFSZ ignored, so a write past it fails) when given. Exits 0 when the entry was added.

#include <signal.h>
#include <sys/resource.h>

#include <boost/filesystem/path.hpp>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "utils/string.h"
#include "validators/cache_manager.h"
#include "validators/depot_verifier.h"

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "digest" && argc == 3) {
    const std::string digest = kelv::pipeline::depot_verifier_rsa::calc_digest(argv[2]);
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("%s\n%ld\n", utils::string::ToHexString(digest).c_str(), usage.ru_maxrss);
    return 0;
  }
  if (command == "add" && (argc == 4 || argc == 5)) {
    if (argc == 5) {
      ::signal(SIGXFSZ, SIG_IGN);
      const rlim_t limit = std::strtoull(argv[4], nullptr, 10);
      const rlimit bytes{limit, limit};
      if (::setrlimit(RLIMIT_FSIZE, &bytes) != 0) return 3;
    }
    kelv::pipeline::simple_cache_manager cache{boost::filesystem::path(argv[2])};
    return cache.add(argv[3], std::cin) ? 0 : 1;
  }
  std::fprintf(stderr, "usage: validators_driver digest FILE | add FOLDER HASH [LIMIT]\n");
  return 2;
}
