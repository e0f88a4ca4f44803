#pragma once
// What the install road prepares around the installed depots: the machine-wide analytics storage
// folder, the one-time move of the voice application's settings into its own store, and the
// console user's launch agents (installer::create_quellan_storage_directory,
// installer::_migrate_voice_settings_if_needed, installer::assert_autolaunch in engine.h).
//
// The voice settings live in the console user's storage folder, which that user controls. Root
// reaches it only by descriptors from the user's home, each folder opened without following a
// link and owned by that user or root; each database must be a regular file or absent. Anything
// else is one error line and no migration.
//
// A launch agent is bootstrapped only when its property list and the program it names are
// regular files owned by root that neither group nor others may write, in folders owned by root
// that neither group nor others may write (up to the host root), and the program carries the
// running program's own signer.

#include <functional>
#include <set>
#include <string>

namespace kelv::installer {

// The settings keys that belong to the voice application.
extern const std::set<std::string> s_voice_settings_keys;

// For tests: called with the analytics folder's path right after its ownership repair and before
// its emptiness is checked again. An empty function removes it. Not for concurrent use.
void set_after_analytics_repair_hook_for_testing(std::function<void(const std::string&)> hook);

}  // namespace kelv::installer
