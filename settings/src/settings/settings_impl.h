#pragma once
// The implementation object of the process's settings store: the legacy settings files are the
// ".json" and ".backup" files beside the per-user settings database, the transfer marker is
// "settings_transferred". See "settings/settings_base_impl.h".

#include <chrono>

#include "settings/settings_base_impl.h"

namespace kelv {

class settings_impl : public settings_base::impl {
 public:
  // `run_transfer` false opens the storage without importing the legacy files.
  settings_impl(kelv::settings_storage::storage_base* storage,
                std::chrono::milliseconds flush_delay, bool run_transfer = true);
};

// Lets the stored application settings of configuration (dalvo/application.h) read and write the
// process's store; every store installs it, and it stays for the rest of the process.
void install_stored_application_settings();

}  // namespace kelv
