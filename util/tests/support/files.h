#pragma once
// Whole-file reads and writes.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace kelv::testing {

// Writes `content` as the whole file, making missing parent folders first.
inline void write_file(const std::string& path, const std::string& content) {
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
  std::ofstream(path, std::ios::binary) << content;
}

// The whole file, or "" when it cannot be read.
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace kelv::testing
