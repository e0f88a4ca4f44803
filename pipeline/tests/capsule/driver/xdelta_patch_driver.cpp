// Patches one file with xdelta_patcher, for measurements from outside the process (peak RSS).
//   xdelta_patch_driver SOURCE DELTA TARGET
#include <cstdio>
#include <fstream>

#include "capsule/xdelta_patcher.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s SOURCE DELTA TARGET\n", argv[0]);
    return 2;
  }
  std::ifstream source(argv[1], std::ios::binary);
  std::ifstream delta(argv[2], std::ios::binary);
  std::ofstream target(argv[3], std::ios::binary | std::ios::trunc);
  if (!source || !delta || !target) {
    std::fprintf(stderr, "cannot open the files\n");
    return 2;
  }
  try {
    kelv::pipeline::xdelta_patcher().patch(&source, &delta, &target, {});
  } catch (const kelv::pipeline::xdelta_exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  target.close();
  return target ? 0 : 1;
}
