#pragma once
// The capsule code's file layer: a C file handle that throws when it cannot be opened, a reader
// that delivers a file chunk by chunk (the source stage of every filter chain) and reads the
// container's 4-byte little-endian lengths, and a writer.
//
// A reader may follow a file that is still being written (growing_file): at the end of what is
// there it waits for more, and meets the end of the file only once the writer has said it is done.
//
// Errors throw io_exception: "Failed to open file", "Read error:<errno>", "Write error:<errno>",
// "Failed to read_size", and "Read aborted" for a followed file whose writer gave up. An exception
// leaves the file open; the owner's destructor closes it. One object, one thread; a growing_file is
// shared by its writer and its readers.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "capsule/buffered_stream.h"
#include "capsule/io_exception.h"

namespace kelv::pipeline {

// A file that is still being written, by this process or another. The writer says when more bytes
// are there (grew) and when it is done (end) or gave up (abort); a writer that cannot say, such as
// a library downloading into the file, is polled: its readers look again every `poll`.
class growing_file {
 public:
  explicit growing_file(std::chrono::milliseconds poll = std::chrono::milliseconds(0))
      : m_poll(poll) {}

  // Bytes written so far are in the file.
  void grew();
  // No more bytes will come: readers read on to the end of the file.
  void end();
  // Readers waiting or reading later throw io_exception "Read aborted".
  void abort();

  // Whether end() was called; what a reader sees after this returned true is the whole file.
  // Throws once aborted.
  bool ended();
  // Waits until the file grew, ended or aborted, or one poll passed; throws once aborted.
  void wait();

 private:
  // Makes `change` under the lock and wakes the readers.
  template <typename Change>
  void tell(Change change);

  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::chrono::milliseconds m_poll;
  std::uint64_t m_generation = 0;
  bool m_ended = false;
  bool m_aborted = false;
};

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
  // With `growth`, reads follow the file while it is written.
  file_reader(const std::string& path, std::size_t buffer_size,
              std::shared_ptr<growing_file> growth = nullptr);

  // Reads up to n bytes into buffer() (resized to what came). False, reading nothing, once an
  // earlier read met the end of the file; true otherwise, even for 0 bytes. A record cut short by
  // the end of the file therefore ends on the call after the short read.
  bool read(unsigned int n);
  // The same, but a read of a growing file ends as soon as some bytes are there: it waits only
  // while there are none.
  bool read_some(unsigned int n);

  // The next 4 bytes of the file as a little-endian number; the buffer is not touched.
  std::uint32_t read_size();

  // True exactly once after each successful read().
  bool next() override;

 private:
  // Reads up to n bytes to `at`, waiting at the end of a growing file: fewer only at its end, or
  // with `some` once there are any; `at_end` tells whether the end was met.
  std::size_t fill(std::uint8_t* at, std::size_t n, bool some, bool& at_end);
  bool take(unsigned int n, bool some);

  std::shared_ptr<growing_file> m_growth;
  bool m_eof = false;
  bool m_piece = false;
};

class file_writer : public file_handler {
 public:
  // Creates or empties the file.
  explicit file_writer(const std::string& path);

  void write(const std::vector<std::uint8_t>& data);
  // Hands what was written to the file, for its readers.
  void flush();
};

}  // namespace kelv::pipeline
