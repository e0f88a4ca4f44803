#pragma once
// The deleter of the handle owners (openssl_handles.h, curl_handles.h): a std::unique_ptr that
// frees its object with the C library's own clean-up call.
//
//   using bio_ptr = std::unique_ptr<BIO, kelv::compat::free_with<BIO_free>>;

namespace kelv::compat {

// Frees with `Free`, the clean-up function of the object's type.
template <auto Free>
struct free_with {
  template <typename T>
  void operator()(T* object) const {
    Free(object);
  }
};

}  // namespace kelv::compat
