#pragma once
// The machine-wide app-permissions file: the user's choices for ten optional features, kept in
// memory by one process-wide object and stored as JSON in
// kelv::configuration::paths::application_permission_file().
//
//   auto& permissions = kelv::app_permissions::get_app_permissions_readonly();
//   permissions.load_from_disk(false);
//   if (permissions.analytics()) ...
//
// A choice that was never made reads as granted (true): a missing or unreadable file grants
// everything. Setters change memory only; write_to_disk() writes the file (mode 0644 whatever the
// umask, replaced whole, so readers see the old or the new content). Failures are logged and
// reported to crash reporting with the transaction "app_permissions"; only a failing status query
// of the file's path (other than "not found") is thrown, as kelv::filesystem::filesystem_error.
//
// Threads: any thread. Getters and write_to_disk share a lock; setters, load_from_disk and
// on_shut_down take it alone. Writes of one object run one after another.

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "kelv/protocol/app_permissions.pb.h"

namespace kelv::util::file {
class synchronized_file_writer;
}

namespace kelv::app_permissions {

class app_permissions_readonly_interface {
 public:
  virtual ~app_permissions_readonly_interface() = default;

  virtual bool analytics() const = 0;
  virtual bool trevo() const = 0;
  virtual bool sso() const = 0;
  virtual bool backlight() const = 0;
  virtual bool update() const = 0;
  virtual bool cantilo() const = 0;
  virtual bool saywell() const = 0;
  virtual bool device_recommendation() const = 0;
  virtual bool dfu() const = 0;
  virtual bool pivrel() const = 0;

  // Reads the file unless it was read already and `force` is false; whether the choices in memory
  // come from the file. A missing or invalid file leaves every choice unset (granted).
  virtual bool load_from_disk(bool force) = 0;
  // Whether anything exists at the file's path (links followed).
  virtual bool is_permissions_file_exist() const = 0;
  // Forgets that the file was read; the choices in memory stay.
  virtual void on_shut_down() = 0;
};

class app_permissions_readwrite_interface : public app_permissions_readonly_interface {
 public:
  virtual void set_analytics(bool value) = 0;
  virtual void set_trevo(bool value) = 0;
  virtual void set_sso(bool value) = 0;
  virtual void set_update(bool value) = 0;
  virtual void set_dfu(bool value) = 0;
  virtual void set_backlight(bool value) = 0;
  virtual void set_cantilo(bool value) = 0;
  virtual void set_saywell(bool value) = 0;
  virtual void set_device_recommendation(bool value) = 0;
  virtual void set_pivrel(bool value) = 0;

  // Whether the file now holds the choices in memory.
  virtual bool write_to_disk() = 0;
};

class app_permissions_impl : public app_permissions_readwrite_interface {
 public:
  // Created on first use with nothing chosen and nothing read; lives until the process ends.
  static app_permissions_impl& get_instance();

  app_permissions_impl();
  ~app_permissions_impl() override;

  bool analytics() const override;
  bool trevo() const override;
  bool sso() const override;
  bool backlight() const override;
  bool update() const override;
  bool cantilo() const override;
  bool saywell() const override;
  bool device_recommendation() const override;
  bool dfu() const override;
  bool pivrel() const override;

  bool load_from_disk(bool force) override;
  bool is_permissions_file_exist() const override;
  void on_shut_down() override;

  void set_analytics(bool value) override;
  void set_trevo(bool value) override;
  void set_sso(bool value) override;
  void set_update(bool value) override;
  void set_dfu(bool value) override;
  void set_backlight(bool value) override;
  void set_cantilo(bool value) override;
  void set_saywell(bool value) override;
  void set_device_recommendation(bool value) override;
  void set_pivrel(bool value) override;

  bool write_to_disk() override;

 private:
  using field =
      kelv::protocol::util::BoolValue* (kelv::protocol::app_permissions::Permissions::*)();
  using has_field = bool (kelv::protocol::app_permissions::Permissions::*)() const;
  using get_field = const kelv::protocol::util::BoolValue& (
      kelv::protocol::app_permissions::Permissions::*)() const;
  bool get(has_field has, get_field value) const;
  void set(field mutable_field, bool value);

  mutable std::shared_mutex m_lock;
  kelv::protocol::app_permissions::Permissions m_permissions;
  bool m_loaded = false;
  // The writer of the file's path, kept so that this object's writes are serialised (a new one
  // only when the path changes).
  std::shared_ptr<kelv::util::file::synchronized_file_writer> writer_for(const std::string& path);
  std::mutex m_writer_lock;
  std::string m_writer_path;
  std::shared_ptr<kelv::util::file::synchronized_file_writer> m_writer;
};

app_permissions_readonly_interface& get_app_permissions_readonly();
app_permissions_readwrite_interface& get_app_permissions_readwrite();

}  // namespace kelv::app_permissions
