#pragma once
// A process-wide place for a callback that a higher layer installs into a lower one, so that the
// lower layer can ask without depending on it (the message router installs crash reporting's
// consent query, for instance). Installing replaces what was there; an empty callback clears it.
// Safe on any thread: a caller takes a copy under the lock and runs it without the lock.
//
//   kelv::util::callback_slot<std::function<void()>>& slot() {
//     static kelv::util::callback_slot<std::function<void()>> installed;
//     return installed;
//   }
//   if (auto callback = slot().get()) callback();

#include <mutex>
#include <utility>

#include "utils/non_copyable.h"

namespace kelv::util {

template <class Callback>
class callback_slot : private non_copyable {
 public:
  void set(Callback callback) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_callback = std::move(callback);
  }

  Callback get() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_callback;
  }

 private:
  mutable std::mutex m_lock;
  Callback m_callback;
};

}  // namespace kelv::util
