#pragma once
// The settings store as the stored application settings (dalvo/application.h) see it. The store
// sits above configuration, so the settings library installs the provider when it makes its first
// store; while there is no provider or no store, every stored setting reads as its built-in
// default and writes go nowhere.

#include <functional>
#include <list>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace google::protobuf {
class Message;
}

namespace kelv::protocol::application {
class PermissionsBackup;
}

namespace kelv::configuration {

// The operations of the process's settings store that the stored application settings use; each
// does what the store's operation of that name does.
class stored_settings {
 public:
  virtual ~stored_settings() = default;

  virtual bool bool_value(const std::string& key, bool default_value) = 0;
  virtual std::string string_value(const std::string& key, const std::string& default_value) = 0;
  virtual std::list<std::string> string_list_value(const std::string& key,
                                                   const std::list<std::string>& default_value) = 0;
  virtual kelv::protocol::application::PermissionsBackup permissions_backup_value(
      const std::string& key, const kelv::protocol::application::PermissionsBackup& fallback) = 0;
  virtual nlohmann::json json_value(const std::string& key) = 0;
  virtual bool is_key_present(const std::string& key) = 0;

  virtual void set_value(const std::string& key, bool value) = 0;
  virtual void set_value(const std::string& key, const std::string& value) = 0;
  virtual void set_value(const std::string& key, const std::list<std::string>& value) = 0;
  virtual void set_value(const std::string& key, const google::protobuf::Message& value) = 0;
  virtual void set(const nlohmann::json& values) = 0;

  virtual bool get_loaded_from_backup() = 0;
  virtual bool get_low_disk_space_warning() = 0;
  virtual void reset_loaded_from_backup() = 0;
  virtual void reset_low_disk_space_warning() = 0;
};

// Gives the process's store, or null while there is none.
using stored_settings_provider = std::function<std::shared_ptr<stored_settings>()>;

// Installs the provider for the whole process (empty: none); safe on any thread.
void set_stored_settings_provider(stored_settings_provider provider);

// The process's store through the installed provider, or null.
std::shared_ptr<stored_settings> current_stored_settings();

}  // namespace kelv::configuration
