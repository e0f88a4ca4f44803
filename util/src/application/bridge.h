#pragma once
// One process-wide instance of an implementation class behind a set of free functions.
//
// instance() makes it with a plain `new T` on the first call, exactly once even when several
// threads call at the same time, and it lives until the process exits.

#include <memory>
#include <mutex>

#include "utils/non_copyable.h"

namespace kelv::util {

template <typename T>
class bridge : public non_copyable {
 public:
  static T& instance() {
    std::call_once(s_once, [] { s_instance.reset(new T); });
    return *s_instance;
  }

 private:
  static inline std::once_flag s_once;
  static inline std::unique_ptr<T> s_instance;
};

}  // namespace kelv::util
