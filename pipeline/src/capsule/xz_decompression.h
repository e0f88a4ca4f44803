#pragma once
// liblzma's .xz decoder as a pull-stream stage, and a whole-file decompression with progress.
//
// Several .xz streams one after the other decode as one; the integrity checks stored in the
// blocks are not verified (the caller checks a digest of the whole output). The decoder refuses
// to use more than 256 MiB of memory ("LZMA Decompressor: Memory usage limit reached!").
//
// Stage use: decompress(input) makes `input` the pending input, read in place (keep it alive and
// unchanged until next() has used it up); next() runs one decoding step into buffer() (at most
// 256 KiB) and reports true for a piece, which may be empty. Once all input has been given,
// finalize() says so: further steps then drain the decoder and a stream that was cut short throws
// "LZMA Decompressor: File data is truncated/incomplete!" instead of ending quietly.
//
// Every failure throws xz_exception. One thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "capsule/buffered_stream.h"

namespace kelv::pipeline {

class xz_decompression : public buffered_stream {
 public:
  xz_decompression();
  ~xz_decompression() override;

  void decompress(const std::vector<std::uint8_t>& input);
  bool next() override;
  bool finished() const;
  // No more input will come. A second call throws "Invalid state 3".
  void finalize();
  std::uint64_t decompressed_size() const;
  // Starts a new stream on the same decoder, dropping what is left of the last one; the memory
  // the decoder took (its dictionary above all) is kept for the new stream when it fits.
  void restart();

  // Decompresses the .xz file `source` into `target` (created or replaced) and returns the number
  // of bytes written. `progress` (may be empty) gets the count written so far, including the
  // piece about to be written, before each write, on the calling thread. Throws io_exception for
  // file errors and xz_exception for bad data; `target` may then hold partial output.
  static std::uint64_t decompress(const std::string& source, const std::string& target,
                                  std::function<void(unsigned long)> progress);
  // Whether the file `file` ends where an .xz stream ends: its last 12 bytes are a stream footer
  // (its CRC32 good) whose flags are those of the stream header at its start. A download cut short
  // ends elsewhere; nothing of the data between is read or checked. False for a file that cannot
  // be read.
  static bool ends_a_stream(const std::string& file);

 protected:
  // Whether input given to decompress() is still waiting to be decoded.
  bool has_pending_input() const;

 private:
  class impl;
  std::unique_ptr<impl> m_impl;
};

}  // namespace kelv::pipeline
