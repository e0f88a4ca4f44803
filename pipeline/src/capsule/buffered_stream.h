#pragma once
// One stage of a pull stream: the file reader, the decryption and the decompression stages are
// chained through shared pointers, each holding the stage before it.
//
// The consumer calls next() on the last stage until it returns false and takes buffer() after
// each true; a true may come with an empty buffer. A stage pulls its upstream only once it has used
// up the upstream's last piece, so the upstream buffer stays untouched while a later stage still
// reads from it. Stages belong to one thread.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelv::pipeline {

class buffered_stream {
 public:
  explicit buffered_stream(std::size_t size) : m_buffer(size, 0) {}
  virtual ~buffered_stream() = default;
  buffered_stream(const buffered_stream&) = delete;
  buffered_stream& operator=(const buffered_stream&) = delete;

  // True when buffer() now holds a new piece; false when the stage has nothing more for now.
  virtual bool next() = 0;

  std::vector<std::uint8_t>& buffer() { return m_buffer; }
  const std::vector<std::uint8_t>& buffer() const { return m_buffer; }

 protected:
  std::vector<std::uint8_t> m_buffer;
};

}  // namespace kelv::pipeline
