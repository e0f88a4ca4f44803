// The process's settings store as the stored application settings of configuration see it.
#include <memory>
#include <nlohmann/json.hpp>

#include "dalvo/stored_settings.h"
#include "kelv/protocol/application.pb.h"
#include "settings/settings.h"
#include "settings/settings_impl.h"

namespace kelv {
namespace {

// Forwards every call to the store and keeps no values of its own, so two views of one store see
// the same settings. Locking happens inside the store for each call; a read followed by a write
// through the view is not one atomic step.
class store_view final : public kelv::configuration::stored_settings {
 public:
  explicit store_view(settings& store) : m_store(store) {}

  bool bool_value(const std::string& key, bool default_value) override {
    return m_store.bool_value(key, default_value);
  }
  std::string string_value(const std::string& key, const std::string& default_value) override {
    return m_store.string_value(key, default_value);
  }
  std::list<std::string> string_list_value(const std::string& key,
                                           const std::list<std::string>& default_value) override {
    return m_store.string_list_value(key, default_value);
  }
  kelv::protocol::application::PermissionsBackup permissions_backup_value(
      const std::string& key,
      const kelv::protocol::application::PermissionsBackup& fallback) override {
    return m_store.message_value(key, fallback);
  }
  nlohmann::json json_value(const std::string& key) override { return m_store.json_value(key); }
  bool is_key_present(const std::string& key) override { return m_store.is_key_present(key); }

  // Among these overloads a string literal would pick bool, since pointer to bool is a standard
  // conversion and std::string needs a user-defined one; text has to arrive as std::string.
  void set_value(const std::string& key, bool value) override { m_store.set_value(key, value); }
  void set_value(const std::string& key, const std::string& value) override {
    m_store.set_value(key, value);
  }
  void set_value(const std::string& key, const std::list<std::string>& value) override {
    m_store.set_value(key, value);
  }
  void set_value(const std::string& key, const google::protobuf::Message& value) override {
    m_store.set_value(key, value);
  }
  void set(const nlohmann::json& values) override { m_store.set(values); }

  bool get_loaded_from_backup() override { return m_store.get_loaded_from_backup(); }
  bool get_low_disk_space_warning() override { return m_store.get_low_disk_space_warning(); }
  void reset_loaded_from_backup() override { m_store.reset_loaded_from_backup(); }
  void reset_low_disk_space_warning() override { m_store.reset_low_disk_space_warning(); }

 private:
  // Not owned: the shared_ptr handed out keeps the view alive, not the store, so a view must not
  // be used after the store is gone.
  settings& m_store;
};

// The process's store (the singleton's instance), or null while there is none.
std::shared_ptr<kelv::configuration::stored_settings> current_store_view() {
  // Looked up on each call, so a settings object that is not the singleton's instance is never
  // what the view shows.
  settings* store = settings::s_instance.get();
  if (!store) return nullptr;
  return std::make_shared<store_view>(*store);
}

}  // namespace

// Registers the function rather than a view, so it can run inside the settings constructor, and a
// second store merely installs the same function again.
void install_stored_application_settings() {
  kelv::configuration::set_stored_settings_provider(current_store_view);
}

}  // namespace kelv
