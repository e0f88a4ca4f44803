#pragma once
// A running SHA-256 digest fed piece by piece, for files too large to hold whole.
//
// Throws std::runtime_error when OpenSSL cannot start, feed or finish the digest; `finish` ends
// the digest and gives the 32 raw bytes, after which the object must not be fed again. One thread
// at a time.

#include <string>
#include <string_view>

#include "compat/core/openssl_handles.h"

namespace kelv::pipeline::detail {

class sha256_stream {
 public:
  sha256_stream();
  ~sha256_stream();
  sha256_stream(const sha256_stream&) = delete;
  sha256_stream& operator=(const sha256_stream&) = delete;

  // OpenSSL's result code of the start (1 on success), for the callers' trace lines.
  int init_code() const { return m_init_code; }
  void update(std::string_view bytes);
  // The 32 digest bytes; `final_code` receives OpenSSL's result code of the finish when given.
  std::string finish(int* final_code = nullptr);

 private:
  compat::openssl::md_ctx_ptr m_ctx;
  int m_init_code = 0;
};

}  // namespace kelv::pipeline::detail
