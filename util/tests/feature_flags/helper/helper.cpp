// Loads the "features.cfg" files from the executable's folder upward and prints each definition
// as "name=0|1", one a line.

#include <cstdio>

#include "feature_flags/features.h"
#include "feature_flags/loaders.h"

int main() {
  namespace ff = kelv::util::feature_flags;
  ff::features::create_singleton();
  ff::list_loader(ff::kDefaultListFile).load();
  for (const auto& [name, value] : ff::features::s_instance->feature_flags()) {
    std::printf("%s=%d\n", name.c_str(), value ? 1 : 0);
  }
  return 0;
}
