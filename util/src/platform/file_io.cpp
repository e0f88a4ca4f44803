/*
 * Reads a whole file through the filesystem facade, turning an absent result into an empty string.
 */
#include "platform/file_io.h"

namespace kelv::util::platform {

std::string bin_read(const std::string& path) {
  auto content = kelv::filesystem::bin_read(kelv::filesystem::path(path));
  return content ? std::move(*content) : std::string();
}

}  // namespace kelv::util::platform
