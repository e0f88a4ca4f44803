#pragma once
// The one process-wide instance of a class of the `kelv` family, held in a static owning pointer.
//
//   class registry : public kelv::util::singleton<registry> { ... };
//   registry::create_singleton();                     // or create_singleton<derived>(args...)
//   if (registry::s_instance) registry::s_instance->...;
//   registry::s_instance.reset();                     // destroys it
//
// Not locked: creation and destruction belong to one thread at a time, and reading `s_instance`
// while another thread resets it is not allowed. The hooks are the owner's to call.

#include <memory>
#include <utility>

#include "utils/non_copyable.h"

namespace kelv::util {

template <typename T>
class singleton : public non_copyable {
 public:
  virtual ~singleton() = default;

  // Creates the instance as a U (T or a class derived from it) unless one exists; a second call
  // does nothing and keeps the first instance. Does not call the hooks.
  template <typename U = T, typename... Args>
  static void create_singleton(Args&&... args) {
    if (s_instance) return;
    s_instance.reset(new U(std::forward<Args>(args)...));
  }

  virtual void perform_startup() {}
  virtual void perform_shutdown() {}

  static inline std::unique_ptr<T> s_instance;
};

}  // namespace kelv::util
