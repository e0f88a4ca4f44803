#pragma once
// Rebuilds a depot capsule from the installed version's capsule and a VCDIFF delta.
//
// patch() reads the delta in 16 KiB chunks, reads the source block by block as the delta's copies
// ask (the source is never read whole) and writes each decoded window to the target. All state
// lives in the one call. It throws xdelta_exception when the delta cannot be decoded; the target
// then holds partial output, which the caller discards before falling back to the whole capsule.
// The result still needs its digest check: window checksums in the delta are not verified.

#include <functional>
#include <iosfwd>
#include <memory>
#include <stdexcept>

namespace kelv::pipeline {

// A delta that cannot be decoded or applied. Deliberately outside the io_exception family.
class xdelta_exception : public std::runtime_error {
 public:
  explicit xdelta_exception(const char* what) : std::runtime_error(what) {}
};

class xdelta_patcher {
 public:
  xdelta_patcher();
  ~xdelta_patcher();
  xdelta_patcher(const xdelta_patcher&) = delete;
  xdelta_patcher& operator=(const xdelta_patcher&) = delete;

  // Decodes the delta read from `patch` against `source` and writes the result to `target`. The
  // streams stay the caller's, opened in binary mode; `source` must allow seeking. `progress`
  // (may be empty) receives the number of delta bytes read so far, once per chunk, on the
  // calling thread. Throws xdelta_exception.
  void patch(std::istream* source, std::istream* patch, std::ostream* target,
             std::function<void(unsigned long)> progress);

 private:
  class impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace kelv::pipeline
