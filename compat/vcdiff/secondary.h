#pragma once
// LZMA-compressed delta sections as xdelta3 writes them: the varint of the decoded size, then the
// next piece of one .xz stream per kind of section (data, instructions, addresses). The first
// compressed section of a kind opens the stream (stream and block header); later windows continue
// its block with flushed LZMA2 chunks. The stream never ends: no end marker, index or footer.

#include <lzma.h>

#include <cstdint>
#include <span>

#include "compat/vcdiff/decoder.h"
#include "compat/vcdiff/detail.h"

namespace kelv::compat::vcdiff::detail {

class lzma_section_decoder {
 public:
  lzma_section_decoder() = default;
  ~lzma_section_decoder();
  lzma_section_decoder(const lzma_section_decoder&) = delete;
  lzma_section_decoder& operator=(const lzma_section_decoder&) = delete;

  // Decodes the next section of this kind from `raw` into `out` (resized to the decoded size).
  // The decoded size must not exceed `limit`; it is checked before anything is allocated.
  // Throws decode_failure; the stream is unusable afterwards.
  void decode(std::span<const std::uint8_t> raw, std::uint64_t limit, const char* name,
              byte_buffer& out);

 private:
  lzma_stream stream_ = LZMA_STREAM_INIT;
  bool initialised_ = false;
};

}  // namespace kelv::compat::vcdiff::detail
