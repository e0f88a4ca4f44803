/*
 * Keeps a thread's full name in thread-local storage and hands a shortened copy to the kernel,
 * which is asked for a name only while none has been set here.
 */
#include "compat/core/thread_name.h"

#include <pthread.h>

namespace kelv::compat {
namespace {

constexpr std::size_t kKernelNameLength = 15;

thread_local std::string t_name;
// Tells a thread named with the empty string from one never named.
thread_local bool t_named = false;

}  // namespace

bool set_thread_name(std::string_view name) noexcept {
  if (name.size() > kMaxThreadNameLength) return false;
  try {
    t_name.assign(name);
    t_named = true;
  } catch (...) {
    return false;
  }
  // Zero-filled and one byte longer than the limit, because copy() adds no terminator.
  char kernel_name[kKernelNameLength + 1] = {};
  name.substr(0, kKernelNameLength).copy(kernel_name, kKernelNameLength);
  // The kernel's copy is informational only; a failure there never fails the naming.
  (void)pthread_setname_np(pthread_self(), kernel_name);
  return true;
}

std::string thread_name() {
  if (t_named) return t_name;
  char buffer[64] = {};
  if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) != 0) return {};
  return buffer;
}

}  // namespace kelv::compat
