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

// Changes the byte at `offset` of an existing file in place to its bitwise inverse, so the file
// differs whatever the byte was (a fixed letter written over random or encrypted bytes is already
// there one time in 256). False when the file is shorter or cannot be written.
inline bool change_byte(const std::string& path, std::streamoff offset) {
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  char byte = 0;
  if (!file.seekg(offset) || !file.get(byte)) return false;
  byte = static_cast<char>(~byte);
  return static_cast<bool>(file.seekp(offset)) && static_cast<bool>(file.put(byte).flush());
}

}  // namespace kelv::testing
