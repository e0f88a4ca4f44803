#pragma once
// Whole-file reads and writes.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace kelv::testing {

// Makes the folder and its missing parents; an existing folder is fine.
inline void make_folders(const std::string& path) {
  std::error_code ignored;
  std::filesystem::create_directories(path, ignored);
}

// Writes `content` as the whole file, making missing parent folders first.
inline void write_file(const std::string& path, const std::string& content) {
  make_folders(std::filesystem::path(path).parent_path().string());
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
