/*
 * Decodes the LZMA sections of a delta, one per call, through an lzma_stream that lives as long as
 * its object. A call reads the decoded size, checks it against the limit and only then sizes the
 * output, so a claim over the limit costs no memory. The stream's dictionary and position carry
 * over between calls, so sections of one kind must pass through the same object in delta order.
 * Failures leave through fail() as a decode_failure.
 */
#include "compat/vcdiff/secondary.h"

#include "compat/vcdiff/detail.h"

namespace kelv::compat::vcdiff::detail {

namespace {
// xdelta3's LZMA dictionaries are far smaller; this bounds what a hostile block header can ask for.
constexpr std::uint64_t lzma_memory_limit = 32u << 20;
}  // namespace

lzma_section_decoder::~lzma_section_decoder() {
  if (initialised_) {
    lzma_end(&stream_);
  }
}

void lzma_section_decoder::decode(std::span<const std::uint8_t> raw, std::uint64_t limit,
                                  const char* name, byte_buffer& out) {
  std::size_t pos = 0;
  std::uint64_t size = 0;
  if (read_varint(raw, pos, size) != varint_result::ok) {
    fail(error_code::secondary_failed, std::string("LZMA ") + name + " section without its size");
  }
  if (size > limit) {
    fail(error_code::section_too_large, std::string("LZMA ") + name + " section of " +
                                            std::to_string(size) + " bytes over the limit of " +
                                            std::to_string(limit));
  }
  out.reset(static_cast<std::size_t>(size));
  // An empty section returns before the stream is opened or fed, so a later section may be the one
  // that opens it.
  if (size == 0) {
    return;
  }
  lzma_ret ret = LZMA_OK;
  if (!initialised_) {
    ret = lzma_stream_decoder(&stream_, lzma_memory_limit, 0);
    // Set before the result is checked, so that the destructor calls lzma_end after a failed setup
    // too.
    initialised_ = true;
    if (ret != LZMA_OK) {
      fail(error_code::secondary_failed,
           std::string("LZMA decoder setup failed (") + std::to_string(ret) + ")");
    }
  }
  stream_.next_in = raw.data() + pos;
  stream_.avail_in = raw.size() - pos;
  stream_.next_out = out.data();
  stream_.avail_out = out.size();
  // The stream carries no end: stop as soon as the promised size is there.
  while (stream_.avail_out > 0) {
    const std::size_t in_before = stream_.avail_in;
    const std::size_t out_before = stream_.avail_out;
    ret = lzma_code(&stream_, LZMA_RUN);
    if (stream_.avail_out == 0) {
      break;
    }
    const bool stalled = stream_.avail_in == in_before && stream_.avail_out == out_before;
    // LZMA_OK without progress also means the input ran out: liblzma reports LZMA_BUF_ERROR only
    // from the second fruitless call on.
    if (ret == LZMA_STREAM_END || ret == LZMA_BUF_ERROR || (ret == LZMA_OK && stalled)) {
      fail(error_code::secondary_size_mismatch, std::string("LZMA ") + name +
                                                    " section decodes to " +
                                                    std::to_string(size - stream_.avail_out) +
                                                    " bytes instead of " + std::to_string(size));
    }
    if (ret != LZMA_OK) {
      fail(error_code::secondary_failed,
           std::string("LZMA ") + name + " section does not decode (" + std::to_string(ret) + ")");
    }
  }
  // The section's chunks end with its decoded bytes: one more byte, or input left over, means
  // the section holds more than it claims.
  std::uint8_t extra = 0;
  stream_.next_out = &extra;
  stream_.avail_out = 1;
  ret = lzma_code(&stream_, LZMA_RUN);
  if (stream_.avail_out == 0 || stream_.avail_in > 0) {
    fail(error_code::secondary_size_mismatch, std::string("LZMA ") + name +
                                                  " section holds more than its " +
                                                  std::to_string(size) + " bytes");
  }
  // After a complete section the probe finds nothing to do, which liblzma reports as LZMA_OK or
  // LZMA_BUF_ERROR; neither spoils the stream for the next section.
  if (ret != LZMA_OK && ret != LZMA_BUF_ERROR) {
    fail(error_code::secondary_failed,
         std::string("LZMA ") + name + " section does not decode (" + std::to_string(ret) + ")");
  }
}

}  // namespace kelv::compat::vcdiff::detail
