#include "capsule/file_io.h"

#include <cerrno>

#include "filesystem/file_io.h"

namespace kelv::pipeline {

file_handler::file_handler(const std::string& path, const char* mode)
    : m_file(kelv::filesystem::fopen(path, mode)) {
  if (m_file == nullptr) {
    throw io_exception("Failed to open file");
  }
}

file_handler::~file_handler() {
  if (m_file != nullptr) {
    std::fclose(m_file);
  }
}

file_reader::file_reader(const std::string& path, std::size_t buffer_size)
    : file_handler(path, "rb"), buffered_stream(buffer_size) {}

bool file_reader::read(unsigned int n) {
  if (m_eof) {
    m_piece = false;
    return false;
  }
  m_buffer.resize(n);
  const std::size_t got = n == 0 ? 0 : std::fread(m_buffer.data(), 1, n, m_file);
  if (got < n && std::ferror(m_file)) {
    const int error = errno;
    m_buffer.resize(got);
    throw io_exception("Read error:" + std::to_string(error));
  }
  m_buffer.resize(got);
  if (got < n && std::feof(m_file)) {
    m_eof = true;
  }
  m_piece = true;
  return true;
}

std::uint32_t file_reader::read_size() {
  unsigned char bytes[4];
  if (std::fread(bytes, 1, sizeof bytes, m_file) != sizeof bytes) {
    if (std::ferror(m_file)) {
      throw io_exception("Read error:" + std::to_string(errno));
    }
    throw io_exception("Failed to read_size");
  }
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

bool file_reader::next() {
  const bool piece = m_piece;
  m_piece = false;
  return piece;
}

file_writer::file_writer(const std::string& path) : file_handler(path, "wb") {}

void file_writer::write(const std::vector<std::uint8_t>& data) {
  if (data.empty()) {
    return;
  }
  const std::size_t written = std::fwrite(data.data(), 1, data.size(), m_file);
  if (written != data.size() || std::ferror(m_file)) {
    throw io_exception("Write error:" + std::to_string(errno));
  }
}

}  // namespace kelv::pipeline
