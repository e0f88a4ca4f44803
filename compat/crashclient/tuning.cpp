#include "compat/crashclient/tuning.h"

#include <mutex>

namespace kelv::compat::crashclient {
namespace {

std::mutex g_mutex;
tuning g_values;

}  // namespace

tuning current_tuning() {
  std::lock_guard lock(g_mutex);
  return g_values;
}

tuning set_tuning(const tuning& values) {
  std::lock_guard lock(g_mutex);
  const tuning previous = g_values;
  g_values = values;
  return previous;
}

}  // namespace kelv::compat::crashclient
