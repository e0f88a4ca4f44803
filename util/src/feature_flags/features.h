#pragma once
// The process-wide feature-flag registry: named booleans defined at start-up by the loaders
// (loaders.h) and queried everywhere with a default of the caller's choosing.
//
//   features::create_singleton();
//   kelv::util::feature_flags::list_loader(kelv::util::feature_flags::kDefaultListFile).load();
//   kelv::util::feature_flags::json_loader().load(kelv::configuration::paths::features_cache());
//   if (kelv::util::feature_flags::is_enabled(keys::logging_enabled, false)) ...
//
// Names are case-sensitive. The instance is created and released by start-up and termination
// code on the main thread; while none exists, the free is_enabled answers the caller's default.
// Every member takes the registry's one mutex, so queries may come from any thread, also while a
// loader adds definitions.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "utils/singleton.h"

namespace kelv::util::feature_flags {

class features : public kelv::util::singleton<features> {
 public:
  features() = default;
  ~features() override = default;

  // Counts one use of `name` (defined or not) and gives its defined value, else `default_value`.
  bool is_enabled(const std::string& name, bool default_value);
  // Whether exactly this name is defined; counts no use.
  bool is_defined(const std::string& name);
  std::map<std::string, bool> feature_flags();
  std::map<std::string, std::int32_t> feature_flags_uses();
  // Defines the flag or replaces its earlier value.
  void add_feature_definition(const std::string& name, bool value);

 private:
  std::map<std::string, bool> m_definitions;
  std::map<std::string, std::int32_t> m_uses;
  std::mutex m_lock;
};

// The registry's answer when the instance exists, else `default_value`.
bool is_enabled(const std::string& name, bool default_value);

}  // namespace kelv::util::feature_flags
