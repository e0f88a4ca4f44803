/*
 * Holds one process-wide provider of the settings store and asks it for the store at each request.
 */
#include "dalvo/stored_settings.h"

#include <utility>

#include "utils/callback_slot.h"

namespace kelv::configuration {
namespace {

kelv::util::callback_slot<stored_settings_provider>& installed_provider() {
  static kelv::util::callback_slot<stored_settings_provider> provider;
  return provider;
}

}  // namespace

void set_stored_settings_provider(stored_settings_provider provider) {
  installed_provider().set(std::move(provider));
}

std::shared_ptr<stored_settings> current_stored_settings() {
  // The local copy stays callable even if another provider is installed while it runs.
  const stored_settings_provider provider = installed_provider().get();
  return provider ? provider() : nullptr;
}

}  // namespace kelv::configuration
