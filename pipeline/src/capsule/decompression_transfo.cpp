/*
 * Feeds the xz decoder from the stage before it, one piece at a time, and uses up the input
 * pending in the decoder before pulling more.
 */
#include "capsule/decompression_transfo.h"

#include "capsule/io_exception.h"

namespace kelv::pipeline {

decompression_transfo::decompression_transfo(const std::string& compression,
                                             std::shared_ptr<buffered_stream> upstream)
    : m_upstream(std::move(upstream)) {
  if (compression != "xz") {
    throw capsule_exception("Unsupported compression");
  }
}

void decompression_transfo::restart(std::shared_ptr<buffered_stream> upstream) {
  xz_decompression::restart();
  m_upstream = std::move(upstream);
}

bool decompression_transfo::next() {
  if (has_pending_input() || finished()) {
    return xz_decompression::next();
  }
  // An upstream piece may be empty, so pulling goes on until the decoder has input to work on.
  while (m_upstream->next()) {
    decompress(m_upstream->buffer());
    if (has_pending_input()) {
      return xz_decompression::next();
    }
  }
  // Upstream exhausted: once finalized, steps drain the decoder.
  return xz_decompression::next();
}

}  // namespace kelv::pipeline
