#pragma once
// The exception family of the capsule code. Every type only carries its text.
//
//   io_exception          file layer: open, read and write failures, short length fields
//   capsule_exception     container, filters and depot files: format and content errors
//   evp_exception         AES-GCM decryptor
//   xz_exception          xz decoder
//
// Catching io_exception catches all four.

#include <stdexcept>
#include <string>

namespace kelv::pipeline {

class io_exception : public std::runtime_error {
 public:
  explicit io_exception(const std::string& what) : std::runtime_error(what) {}
};

class capsule_exception : public io_exception {
 public:
  using io_exception::io_exception;
};

class evp_exception : public io_exception {
 public:
  using io_exception::io_exception;
};

class xz_exception : public io_exception {
 public:
  using io_exception::io_exception;
};

}  // namespace kelv::pipeline
