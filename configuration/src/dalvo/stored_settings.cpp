#include "dalvo/stored_settings.h"

#include <mutex>
#include <utility>

namespace kelv::configuration {
namespace {

std::mutex& provider_lock() {
  static std::mutex lock;
  return lock;
}

stored_settings_provider& installed_provider() {
  static stored_settings_provider provider;
  return provider;
}

}  // namespace

void set_stored_settings_provider(stored_settings_provider provider) {
  std::lock_guard<std::mutex> guard(provider_lock());
  installed_provider() = std::move(provider);
}

std::shared_ptr<stored_settings> current_stored_settings() {
  stored_settings_provider provider;
  {
    std::lock_guard<std::mutex> guard(provider_lock());
    provider = installed_provider();
  }
  return provider ? provider() : nullptr;
}

}  // namespace kelv::configuration
