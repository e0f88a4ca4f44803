#pragma once
// The capsule code's file layer: a C file handle that throws when it cannot be opened, a reader
// that delivers a file chunk by chunk (the source stage of every filter chain) and reads the
// container's 4-byte little-endian lengths, and a writer.
//
// Errors throw io_exception: "Failed to open file", "Read error:<errno>", "Write error:<errno>",
// "Failed to read_size". An exception leaves the file open; the owner's destructor closes it.
// One object, one thread.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "capsule/buffered_stream.h"
#include "capsule/io_exception.h"

namespace kelv::pipeline {

class file_handler {
 public:
  // Opens `path` with the C mode text `mode` ("rb", "wb").
  file_handler(const std::string& path, const char* mode);
  virtual ~file_handler();
  file_handler(const file_handler&) = delete;
  file_handler& operator=(const file_handler&) = delete;

 protected:
  std::FILE* m_file = nullptr;
};

class file_reader : public file_handler, public buffered_stream {
 public:
  file_reader(const std::string& path, std::size_t buffer_size);

  // Reads up to n bytes into buffer() (resized to what came). False, reading nothing, once an
  // earlier read met the end of the file; true otherwise, even for 0 bytes. A record cut short by
  // the end of the file therefore ends on the call after the short read.
  bool read(unsigned int n);

  // The next 4 bytes of the file as a little-endian number; the buffer is not touched.
  std::uint32_t read_size();

  // True exactly once after each successful read().
  bool next() override;

 private:
  bool m_eof = false;
  bool m_piece = false;
};

class file_writer : public file_handler {
 public:
  // Creates or empties the file.
  explicit file_writer(const std::string& path);

  void write(const std::vector<std::uint8_t>& data);
};

}  // namespace kelv::pipeline
