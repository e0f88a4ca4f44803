// Prints the folder that holds this program's bundle, for tests that place copies of it.
#include <iostream>

#include "dalvo/paths.h"

int main() {
  std::cout << kelv::configuration::paths::current_bundle_parent_directory() << "\n";
  return 0;
}
