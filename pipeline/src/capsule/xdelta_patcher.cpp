/*
 * Applies a VCDIFF delta by feeding a decoder from one stream and draining it into another. The
 * outer loop hands over a chunk of delta; the inner loop then runs the decoder until it asks for
 * more input, writing out whatever it produces. Source data takes a separate path: stream_source
 * seeks in the source stream when a block is requested. Decode and write failures are logged, then
 * thrown as xdelta_exception.
 */
#include "capsule/xdelta_patcher.h"

#include <array>
#include <cstdint>
#include <istream>
#include <ostream>
#include <string>

#include "compat/vcdiff/decoder.h"
#include "log/log.h"

namespace kelv::pipeline {

namespace {

namespace vcdiff = kelv::compat::vcdiff;

constexpr std::size_t chunk_size = 16384;
// The decoder is built with this size and stream_source multiplies block numbers by it, so both
// must use the same value.
constexpr std::size_t block_size = 16384;

// The source file as the decoder reads it: block by block, at the block's offset.
class stream_source : public vcdiff::source {
 public:
  explicit stream_source(std::istream& in) : in_(in) {}

  std::size_t read_block(std::uint64_t number, std::span<std::uint8_t> out) override {
    // A read that reached the end of the source leaves eof set; clear it so that seeking works.
    in_.clear();
    // Block 3, for example, starts at byte 49152.
    in_.seekg(static_cast<std::streamoff>(number * block_size));
    if (!in_) {
      return 0;
    }
    in_.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
    // The last block of the source may be short, so the count tells how many bytes of out were
    // filled.
    return static_cast<std::size_t>(in_.gcount());
  }

 private:
  std::istream& in_;
};

}  // namespace

class xdelta_patcher::impl {};

xdelta_patcher::xdelta_patcher() : impl_(std::make_unique<impl>()) {}

// Defined here because unique_ptr needs the complete impl to delete it.
xdelta_patcher::~xdelta_patcher() = default;

void xdelta_patcher::patch(std::istream* source, std::istream* patch, std::ostream* target,
                           std::function<void(unsigned long)> progress) {
  vcdiff::decoder decoder(block_size);
  std::unique_ptr<stream_source> blocks;
  if (source != nullptr) {
    blocks = std::make_unique<stream_source>(*source);
  }
  if (!decoder.set_source(blocks.get())) {
    throw xdelta_exception("Failed to initialize XDelta3");
  }

  std::array<char, chunk_size> chunk;
  unsigned long total = 0;
  for (;;) {
    patch->read(chunk.data(), chunk.size());
    const auto got = static_cast<std::size_t>(patch->gcount());
    // A delta of exactly 32768 bytes takes a third, empty read to end, so progress then receives
    // 32768 twice.
    const bool last = got < chunk.size();  // the delta ends with this chunk
    total += got;
    if (progress) {
      progress(total);
    }
    decoder.set_input(reinterpret_cast<const std::uint8_t*>(chunk.data()), got, last);
    // The chunk buffer is refilled only after the decoder has asked for more input.
    for (bool more = true; more;) {
      switch (decoder.decode()) {
        case vcdiff::status::need_input:
          more = false;
          break;
        case vcdiff::status::output_ready: {
          const auto out = decoder.output();
          target->write(reinterpret_cast<const char*>(out.data()),
                        static_cast<std::streamsize>(out.size()));
          if (!*target) {
            KELV_LOG_ERROR("XDelta3 target write failed after %lu delta bytes\n", total);
            throw xdelta_exception("Failed to write XDelta3 output");
          }
          decoder.consume_output();
          break;
        }
        case vcdiff::status::error: {
          const std::string& message = decoder.error_message();
          const int code = static_cast<int>(decoder.error());
          KELV_LOG_ERROR("XDelta3 stream decode error %s %d\n", message.c_str(), code);
          throw xdelta_exception(
              ("XDelta library error " + message + " " + std::to_string(code)).c_str());
        }
      }
    }
    if (last) {
      return;
    }
  }
}

}  // namespace kelv::pipeline
