#pragma once
// The xz decompression stage of a capsule record, pulling its input from the stage before it.
//
// The constructor throws capsule_exception "Unsupported compression" for any name but "xz" and
// xz_exception when the decoder cannot be set up. After the record's last byte has been pulled,
// the reader calls finalize() and drains the stage once more, so a cut xz stream throws. One
// thread.

#include <memory>
#include <string>

#include "capsule/xz_decompression.h"

namespace kelv::pipeline {

class decompression_transfo : public xz_decompression {
 public:
  decompression_transfo(const std::string& compression, std::shared_ptr<buffered_stream> upstream);

  bool next() override;
  // Decodes a new record from `upstream` with the same decoder.
  void restart(std::shared_ptr<buffered_stream> upstream);

 private:
  std::shared_ptr<buffered_stream> m_upstream;
};

}  // namespace kelv::pipeline
