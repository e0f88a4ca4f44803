/*
 * Moves whole files between disk and memory or a stream, opening and closing the file within the
 * call, except for fopen, which hands the open stream to its caller.
 */
#include "filesystem/file_io.h"

#include <fstream>
#include <istream>
#include <vector>

#include "compat/core/memory.h"
#include "filesystem/operations.h"

namespace kelv::filesystem {

std::optional<std::string> bin_read(const path& p) {
  std::FILE* file = std::fopen(p.native().c_str(), "rb");
  if (!file) return std::nullopt;
  if (std::fseek(file, 0, SEEK_END) != 0) {
    std::fclose(file);
    return std::string();
  }
  const long size = std::ftell(file);
  if (size < 0 || std::fseek(file, 0, SEEK_SET) != 0) {
    std::fclose(file);
    return std::string();
  }
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(size));
  // Placed between reserve and resize because resize writes zeros and so touches the pages first;
  // the hint has to come before that.
  compat::prefer_large_pages(bytes.data(), bytes.capacity());
  bytes.resize(static_cast<std::size_t>(size));
  const std::size_t read = std::fread(bytes.data(), 1, bytes.size(), file);
  std::fclose(file);
  // Fewer bytes than measured, as when the file shrinks meanwhile, count as a failure rather than
  // as a shorter file.
  if (read < bytes.size()) return std::nullopt;
  return bytes;
}

std::FILE* fopen(const path& p, const std::string& mode) {
  return std::fopen(p.native().c_str(), mode.c_str());
}

bool bin_write(const path& p, const std::string& bytes) {
  std::error_code ec;
  create_directories(p.parent_path(), ec);
  if (ec) return false;
  std::FILE* file = std::fopen(p.native().c_str(), "wb");
  if (!file) return false;
  const std::size_t written = std::fwrite(bytes.data(), 1, bytes.size(), file);
  const bool closed = std::fclose(file) == 0;
  return closed && written == bytes.size();
}

bool bin_write(const path& p, std::istream& in) {
  std::error_code ec;
  create_directories(p.parent_path(), ec);
  if (ec) return false;
  std::ofstream out(p.native(), std::ios::binary | std::ios::out | std::ios::trunc);
  if (!out.is_open()) return false;
  std::vector<char> buffer(0x20000);
  while (in.good()) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // gcount covers the short last piece: 300000 bytes go out as 131072, 131072 and 37856.
    out.write(buffer.data(), in.gcount());
  }
  out.close();
  // eof tells a finished input from one that broke off with a read error.
  return in.eof() && !out.fail();
}

}  // namespace kelv::filesystem
