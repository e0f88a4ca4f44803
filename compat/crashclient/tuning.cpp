/*
 * Keeps one process-wide set of limits behind a mutex, so a reader copies a whole set, never a mix
 * of two updates.
 */
#include "compat/crashclient/tuning.h"

#include <mutex>

namespace kelv::compat::crashclient {
namespace {

std::mutex g_tuning_mutex;
tuning g_tuning;

}  // namespace

tuning current_tuning() {
  std::lock_guard lock(g_tuning_mutex);
  return g_tuning;
}

tuning set_tuning(const tuning& values) {
  std::lock_guard lock(g_tuning_mutex);
  const tuning previous = g_tuning;
  g_tuning = values;
  return previous;
}

}  // namespace kelv::compat::crashclient
